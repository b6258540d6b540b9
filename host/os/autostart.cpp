/*
 * Writes the desktop entry that starts the running program at log-on. write_autostart_entry runs
 * the whole path: it finds the executable, works out the entry's place from the environment, and
 * replaces the entry with freshly built text. Failures come back as text, and nullopt means the
 * entry is in place.
 */
#include "autostart.hpp"

#include <fstream>
#include <system_error>

#include "tarvo/store/paths.hpp"

namespace tarvo::os {

namespace fs = std::filesystem;

std::string quote_exec_argument(std::string_view argument) {
    // Quoting rule of the Exec key.
    std::string quoted = "\"";
    for (char c : store::valid_utf8(argument)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The string escapes of the file format are undone before the quoting, so they are
    // applied after it; '%' would start a field code.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            // The quoting has already doubled a backslash of the argument, so one becomes four
            // here, and a '$' ends up behind two.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '%': out += "%%"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string autostart_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarvo Sync\n"
           "Exec=" + quote_exec_argument(executable.native()) + " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// The folder stays empty when no source names one. autostart_entry_path is then relative, which
// write_autostart_entry refuses.
fs::path config_folder(const store::Environment& env) {
    fs::path config;
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        config = *xdg;
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        config = fs::path(*home) / ".config";
    } else if (auto user_home = env.user_home ? env.user_home() : std::nullopt) {
        config = fs::path(*user_home) / ".config";
    }
    return config;
}

fs::path autostart_entry_path(const store::Environment& env) {
    return config_folder(env) / "autostart" / "tarvo-sync.desktop";
}

std::optional<fs::path> running_executable() {
#ifdef _WIN32
    // Without a path, write_autostart_entry stops before it touches any folder.
    return std::nullopt;
#else
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
#endif
}

std::optional<std::string> write_autostart_entry(const store::Environment& env) {
    const auto executable = running_executable();
    if (!executable) return "The path of the running program is not known";
    const fs::path entry = autostart_entry_path(env);
    if (!entry.is_absolute()) return "No configuration folder";
    if (auto error = store::ensure_folder(entry.parent_path())) return store::os_error_text(error);
    // Written beside and renamed over, so a reader never sees half an entry.
    const fs::path temp = entry.parent_path() / ".tarvo-sync.desktop.new";
    {
        // The block closes the stream before the rename. The temporary file lies in the entry's
        // own folder, so the rename stays within one file system and replaces the old entry in one
        // step.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << autostart_entry(*executable);
        // Flushing here brings out a failed write, such as on a full disk; the destructor would
        // swallow it.
        if (!out.flush()) return "Could not write " + store::path_text(temp);
    }
    std::error_code error;
    fs::rename(temp, entry, error);
    if (error) {
        fs::remove(temp, error);
        return store::os_error_text(error);
    }
    return std::nullopt;
}

}  // namespace tarvo::os
