#pragma once
// The sync folder tree, the guards on names that come from the UI layer (and through it from
// peers), free file names, folder creation and the text form of OS errors.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "tarvo/store/environment.hpp"

namespace tarvo::store {

namespace fs = std::filesystem;

// Either a value or the plain error text a command answers with.
template <class T>
class Result {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }

    bool ok() const { return state_.index() == 0; }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const std::string& error() const { return std::get<1>(state_); }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
    std::variant<T, std::string> state_;
};

inline constexpr std::string_view kSyncRootName = "TarvoSync";
inline constexpr std::string_view kTempFolderName = ".temp";
inline constexpr std::string_view kSharedGroupName = "SharedGroup";
inline constexpr std::string_view kUpdatesName = "Updates";
// At the top of a device folder: the patterns of the files that stay home. The scan lists it
// although its name is hidden, so that it syncs like any other file.
inline constexpr std::string_view kIgnoreFileName = ".tarvoignore";
// Inside a device folder: the copies that an arriving edit replaced.
inline constexpr std::string_view kVersionsFolderName = ".versions";
// The longest file or folder name the system takes, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else the home folder
// followed by Downloads.
fs::path downloads_folder(const Environment& env = Environment::process());

// The sync root, created with its parents when missing. Creation failures are silent: the
// caller's next file operation reports its own error.
fs::path sync_root(const Environment& env = Environment::process());

// The folder of temporary files inside the sync root, created like the root.
fs::path temp_folder(const Environment& env = Environment::process());

// A device folder argument: an absolute path is used as it is; a relative one must be made
// of ordinary folder names and lies under the sync root. Never creates the folder.
Result<fs::path> resolve_device_folder(std::string_view device_folder,
                                       const Environment& env = Environment::process());

// nullopt when `name` is one plain file name, else the error text naming it.
std::optional<std::string> check_file_name(std::string_view name);

// The longest relative path a file may have inside a device folder, in bytes and in levels.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathLevels = 64;

// nullopt when `path` is a file's place inside a device folder: one plain name, or plain names
// joined by "/" (none empty, ".", ".." or one of the program's own folders, each within
// kMaxNameBytes, the whole within kMaxPathBytes and kMaxPathLevels). Else the error text.
std::optional<std::string> check_relative_path(std::string_view path);

// A relative path split at its last "/": the folders ("" at the top) and the file name.
std::pair<std::string_view, std::string_view> split_folder(std::string_view path);

// The first path in `folder` for `file_name` at which nothing exists: the name itself, then
// "stem (2).ext", "stem (3).ext" and so on (the stem cut where a numbered name would be too
// long).
fs::path free_file_path(const fs::path& folder, std::string_view file_name);

// A name split at its last dot: "archive.tar" + ".gz"; ".env" and "notes" are all stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view file_name);

// `stem` followed by `tail`, the stem cut on a UTF-8 character boundary where the whole would
// be longer than a name may be.
std::string fit_name(std::string_view stem, std::string_view tail);

// Creates `folder` and every missing parent, each allowing group and others what its parent
// allows them (with `owner_only`, `folder` itself allows them nothing), within the umask. A
// folder that appears meanwhile counts as made. Never throws: every failure comes back as the
// error.
std::error_code ensure_folder(const fs::path& folder, bool owner_only = false);

// "{system message} (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

// A path as UTF-8 text for the UI layer; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// Replaces each invalid UTF-8 sequence of `bytes` with U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace tarvo::store
