/*
 * Gives each test a private home folder that is removed afterwards, and two ways to point code at
 * a home: ScratchHome hands out an injected Environment, while HomeOverride changes the variables
 * of the process itself.
 */
#pragma once
// A scratch home folder per test and an environment that points the store at it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tarvo/store/environment.hpp"

namespace tarvo::test {

class ScratchHome {
public:
    ScratchHome() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("tarvo-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        vars_["HOME"] = root_.string();
    }
    ~ScratchHome() {
        // The error_code overloads keep this destructor from throwing. Owner rights are added back
        // first, since a test may have taken them from the root and removal needs them.
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the same folder a second time.
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::map<std::string, std::string>& vars() { return vars_; }

    // Both functions capture this, so the Environment must not outlive the ScratchHome. They look
    // values up when called, so later changes through vars() or set_user_home() are seen.
    store::Environment env() const {
        return store::Environment{
            [this](const std::string& name) -> std::optional<std::string> {
                auto it = vars_.find(name);
                if (it == vars_.end()) return std::nullopt;
                return it->second;
            },
            [this]() -> std::optional<std::string> { return user_home_; },
        };
    }
    void set_user_home(std::optional<std::string> home) { user_home_ = std::move(home); }

    static void write(const std::filesystem::path& file, const std::string& content) {
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on file
        // before a caller sets its time.
        std::ofstream(file, std::ios::binary) << content;
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::string> vars_;
    std::optional<std::string> user_home_;
};

// Points the process's HOME at `home` (and drops XDG_CONFIG_HOME) while it lives, for code that
// reads the real environment.
class HomeOverride {
public:
    explicit HomeOverride(const std::filesystem::path& home) {
        const char* old = std::getenv("HOME");
        // Copied before setenv, which may invalidate the pointer from getenv.
        old_ = old ? old : "";
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    ~HomeOverride() { setenv("HOME", old_.c_str(), 1); }
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    std::string old_;
};

}  // namespace tarvo::test
