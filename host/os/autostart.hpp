#pragma once
// The autostart entry that starts the program hidden at log-on: on Linux the XDG autostart
// entry "$XDG_CONFIG_HOME/autostart/tarvo-sync.desktop" (default ~/.config). No Qt here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/store/environment.hpp"

namespace tarvo::os {

// One argument of a desktop entry's Exec line, quoted so that the desktop hands it to the
// program unchanged: in double quotes with '"', '`', '$' and '\' escaped by a backslash, then
// the string escapes of the file format ('\' as "\\", line breaks and tabs as \n, \r, \t),
// and '%' doubled so it is no field code. Bytes that are not UTF-8 become U+FFFD.
std::string quote_exec_argument(std::string_view argument);

// The whole entry for the executable at `executable`, started with --minimized.
std::string autostart_entry(const std::filesystem::path& executable);

// The user's configuration folder: XDG_CONFIG_HOME when it is absolute, else ~/.config.
std::filesystem::path config_folder(const store::Environment& env = store::Environment::process());

// Where the entry lives.
std::filesystem::path autostart_entry_path(const store::Environment& env = store::Environment::process());

// The path of the running executable, if the system tells it.
std::optional<std::filesystem::path> running_executable();

// Writes the entry for the running executable, replacing what was there; the error text on
// failure (the caller ignores it).
std::optional<std::string> write_autostart_entry(const store::Environment& env = store::Environment::process());

}  // namespace tarvo::os
