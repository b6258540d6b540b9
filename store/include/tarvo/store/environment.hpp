#pragma once
// Where the store reads the process environment and the user database. Tests hand in
// their own lookup so that no global state has to be changed.
#include <functional>
#include <optional>
#include <string>

namespace tarvo::store {

struct Environment {
    // Value of an environment variable; nullopt when it is not set.
    std::function<std::optional<std::string>(const std::string&)> get;
    // Home folder of the current user from the user database (used when HOME is unset).
    std::function<std::optional<std::string>()> user_home;

    static const Environment& process();
};

}  // namespace tarvo::store
