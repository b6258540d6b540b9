/*
 * Decides where received files go, checks names that come from outside and turns paths and errors
 * into printable text. The folder functions build on each other: the home folder leads to the
 * downloads folder, then the sync root, then the temp folder, and asking for either of the last
 * two also tries to create it. The name checks return an error message, or nothing when the name
 * is acceptable, and quote the rejected name through valid_utf8 so that the message is valid text
 * whatever bytes came in.
 */
#include "tarvo/store/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "posix_file.hpp"

namespace tarvo::store {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A variable that is set but empty counts as unset, so the next fallback is tried.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

fs::path home_folder(const Environment& env) {
    if (auto home = non_empty(env.get("HOME"))) return fs::path(*home);
    // user_home is optional and is called only when HOME gives nothing.
    if (env.user_home) {
        if (auto home = non_empty(env.user_home())) return fs::path(*home);
    }
    return fs::path("/");
}

// Reads XDG_DOWNLOAD_DIR="..." from user-dirs.dirs. The file allows only "$HOME/..." or an
// absolute path inside the quotes.
std::optional<fs::path> download_dir_from_user_dirs(const Environment& env, const fs::path& home) {
    fs::path config = home / ".config";
    if (auto xdg = non_empty(env.get("XDG_CONFIG_HOME"))) config = fs::path(*xdg);
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The last usable line wins. A missing file ends the loop at once and gives no result, which
    // sends downloads_folder to its next choice.
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const auto end = line.find('"', key.size());
        if (end == std::string::npos) continue;
        std::string value = line.substr(key.size(), end - key.size());
        if (value.rfind("$HOME", 0) == 0) {
            // Leading slashes have to go because joining an absolute path would replace home
            // altogether. "$HOME/Files" leaves "/Files", then "Files", and gives home / "Files";
            // "$HOME" alone gives home.
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            found = rest.empty() ? home : home / rest;
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    return found;
}

}  // namespace

// The user's config file comes before the environment variable, which counts only if it is
// absolute. The last resort is "Downloads" in the home folder.
fs::path downloads_folder(const Environment& env) {
    const fs::path home = home_folder(env);
    if (auto dir = download_dir_from_user_dirs(env, home)) return *dir;
    if (auto dir = non_empty(env.get("XDG_DOWNLOAD_DIR")); dir && dir->front() == '/') return *dir;
    return home / "Downloads";
}

fs::path sync_root(const Environment& env) {
    fs::path root = downloads_folder(env) / kSyncRootName;
    // Made for this user alone; what lands inside follows what the root allows.
    ensure_folder(root, true);
    return root;
}

fs::path temp_folder(const Environment& env) {
    // sync_root has to run first: it creates the root with owner-only rights, while the plain
    // ensure_folder below would give a missing root the rights of its parent.
    fs::path folder = sync_root(env) / kTempFolderName;
    ensure_folder(folder);
    return folder;
}

// A path with a leading slash is returned unchanged; the others end up below the sync root.
// sync_root is reached only after all parts pass, so a refused relative name creates no folder.
Result<fs::path> resolve_device_folder(std::string_view device_folder, const Environment& env) {
    using R = Result<fs::path>;
    const auto invalid = [&] { return R::failure("Invalid device folder: \"" + valid_utf8(device_folder) + "\""); };
    // A NUL byte would cut the path short at the system call.
    if (device_folder.find('\0') != std::string_view::npos) return invalid();
    if (!device_folder.empty() && device_folder.front() == '/') return R::success(fs::path(device_folder));

    if (device_folder.empty() || is_separator(device_folder.front()) ||
        device_folder.find(':') != std::string_view::npos) {
        return invalid();
    }
    // Both separators are accepted; the parts are joined with "/" so that a name that a
    // peer or another platform wrote with backslashes lands in the same folder.
    fs::path relative;
    std::size_t start = 0;
    // Empty parts are skipped, so "a\\b//c/" with any mix or run of separators gives a/b/c. After
    // the last part start becomes size + 1, which ends the loop.
    while (start <= device_folder.size()) {
        std::size_t end = start;
        while (end < device_folder.size() && !is_separator(device_folder[end])) ++end;
        const std::string_view part = device_folder.substr(start, end - start);
        if (part == "." || part == "..") return invalid();
        if (!part.empty()) relative /= std::string(part);
        start = end + 1;
    }
    if (relative.empty()) return invalid();
    return R::success(sync_root(env) / relative);
}

std::optional<std::string> check_file_name(std::string_view name) {
    // The length 4 makes the NUL byte part of the set; without it the view would end before it.
    const bool bad = name.empty() || name == "." || name == ".." ||
                     name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
    if (!bad) return std::nullopt;
    return "Invalid file name: \"" + valid_utf8(name) + "\"";
}

std::optional<std::string> check_relative_path(std::string_view path) {
    if (path.find('/') == std::string_view::npos) return check_file_name(path);
    const auto invalid = [&] { return "Invalid file name: \"" + valid_utf8(path) + "\""; };
    if (path.size() > kMaxPathBytes) return invalid();
    std::size_t levels = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash the part runs to the end of the path. A leading, trailing or
        // doubled slash yields an empty part, which check_file_name refuses.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        // The count is raised before the comparison, so exactly kMaxPathLevels parts are still
        // accepted. The reserved folder names are refused at each level, not just the first.
        if (++levels > kMaxPathLevels || part.size() > kMaxNameBytes || check_file_name(part) ||
            part == kTempFolderName || part == kVersionsFolderName) {
            return invalid();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// "a/b/c.txt" gives "a/b" and "c.txt"; without a slash the folder is empty. Both are views into
// the argument, which must outlive them.
std::pair<std::string_view, std::string_view> split_folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The extension keeps its dot, so the two parts joined give the name back. "x.tar.gz" splits into
// "x.tar" and ".gz", while ".profile" is all stem because its only dot comes first.
std::pair<std::string_view, std::string_view> split_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {file_name, {}};
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string fit_name(std::string_view stem, std::string_view tail) {
    if (stem.size() + tail.size() > kMaxNameBytes) {
        // Only the stem is shortened; the tail with the number and extension stays whole. If the
        // limit were 10, a tail of 4 bytes would leave 6 for the stem, or 5 if the cut fell inside
        // a two-byte character starting at index 5.
        std::size_t keep = tail.size() < kMaxNameBytes ? kMaxNameBytes - tail.size() : 0;
        keep = std::min(keep, stem.size());
        // Back up over continuation bytes so that no character is cut in two.
        while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem = stem.substr(0, keep);
    }
    std::string name(stem);
    name.append(tail);
    return name;
}

fs::path free_file_path(const fs::path& folder, std::string_view file_name) {
    const auto taken = [](const fs::path& candidate) {
        std::error_code ignored;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // taken.
        return fs::exists(fs::symlink_status(candidate, ignored));
    };
    fs::path candidate = folder / std::string(file_name);
    if (!taken(candidate)) return candidate;

    const auto [stem, extension] = split_extension(file_name);
    // Numbering starts at 2, the existing file being the first: "a.txt" is followed by "a (2).txt"
    // and "a (3).txt". Nothing is reserved, so another writer can still take the name before the
    // caller creates it.
    for (unsigned long long n = 2;; ++n) {
        candidate = folder / fit_name(stem, " (" + std::to_string(n) + ")" + std::string(extension));
        if (!taken(candidate)) return candidate;
    }
}

std::error_code ensure_folder(const fs::path& folder, bool owner_only) {
    std::error_code error;
    if (fs::exists(folder, error)) return {};
    const fs::path parent = folder.parent_path();
    // The recursion ends at an existing folder, at the root, which is its own parent, or at a
    // relative name without a parent. owner_only applies to the last folder alone.
    if (!parent.empty() && parent != folder) {
        if (auto failed = ensure_folder(parent)) return failed;
    }
    // Owner-only also remains the mode when the parent cannot be opened. Otherwise the group and
    // other bits follow the parent, so 0750 above asks for 0750 here, which mkdir still limits by
    // the umask.
    mode_t mode = 0700;
    if (!owner_only) {
        const detail::Fd held(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (held) mode = detail::inner_folder_mode(held.get());
    }
    if (::mkdir(folder.c_str(), mode) == 0) return {};
    // Saved at once, because the calls after it may change errno.
    const int failed = errno;
    std::error_code ignored;
    // Another process may have made the folder since the check above, which is as good as making
    // it here.
    if (failed == EEXIST && fs::is_directory(folder, ignored)) return {};
    return {failed, std::generic_category()};
}

std::string os_error_text(int errnum) {
    return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

std::string path_text(const fs::path& path) { return valid_utf8(path.native()); }

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned lower = 0x80, upper = 0xBF;  // allowed range of the second byte
        // Bytes that cannot start a character, 0x80 to 0xC1 and 0xF5 to 0xFF, match no branch and
        // leave length at 0.
        if (b0 < 0x80) length = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) lower = 0xA0;   // no overlong forms
            if (b0 == 0xED) upper = 0x9F;   // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) lower = 0x90;
            if (b0 == 0xF4) upper = 0x8F;   // nothing above U+10FFFF
        }
        std::size_t good = length == 0 ? 0 : 1;
        while (good < length && i + good < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + good]);
            // Only the second byte has a narrowed range; later ones take any continuation byte.
            const unsigned lo = good == 1 ? lower : 0x80, hi = good == 1 ? upper : 0xBF;
            if (b < lo || b > hi) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // U+FFFD stands for each error. E2 82 41 has two good bytes of three, so it gives one
            // U+FFFD and then "A", which is read afresh. A lone bad byte grows to three, so the
            // output can be longer than the input.
            out.append("\xEF\xBF\xBD");
            i += good == 0 ? 1 : good;  // skip the longest valid prefix as one error
        }
    }
    return out;
}

}  // namespace tarvo::store
