/*
 * Builds one Environment on first use and hands out that same object from then on. Its two lambdas
 * look up an environment variable and the current user's home folder, with nullopt for a missing
 * value.
 */
#include "tarvo/store/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvo::store {

const Environment& Environment::process() {
    static const Environment env{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        []() -> std::optional<std::string> {
            const passwd* entry = getpwuid(getuid());
            if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
            return std::string(entry->pw_dir);
        },
    };
    return env;
}

}  // namespace tarvo::store
