// Single-step file operations on the device folders. Showing a folder, opening a file and
// dragging one out are done by the host; these functions only find the path for it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "posix_file.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::store {
namespace {

constexpr std::string_view kFileMissing = "الملف غير موجود";
constexpr std::string_view kSourceMissing = "الملف المصدر غير موجود: ";
constexpr std::string_view kFolderNotCreated = "Failed to create final directory: ";
constexpr std::string_view kCopyFailed = "Failed to copy file: ";
// Shared by move_file and set_aside: the file on disk is not the one the caller knew, so it stays
// where it is.
constexpr std::string_view kChangedSince = "Not the copy last exchanged: ";

// True when something is at `path`, following links.
bool exists_at(const fs::path& path) {
    // A link whose target is gone counts as nothing there, and so does a path that cannot be
    // reached, because each failure of stat gives the same answer.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A path text from the UI layer as a path; nullopt when it cannot name anything.
std::optional<fs::path> path_argument(std::string_view text) {
    // A NUL would end the path early in a system call, which would then act on a shorter path than
    // the text says.
    if (text.empty() || detail::has_nul(text)) return std::nullopt;
    return fs::path(text);
}

// True when `inner` is `outer` or lies below it, compared part by part.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // Whole parts are compared, not characters: "/data/ab" does not lie within "/data/a", though
    // its text begins the same way.
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;  // a trailing separator adds an empty last part
        if (in == inner.end() || *in != *out) return false;
    }
    return true;
}

// The device folder and the path of `file_name` in it, after both guards.
Result<fs::path> file_in_device_folder(std::string_view device_folder, std::string_view file_name,
                                       const Environment& env) {
    // The name is checked before it is joined to the folder, so a refused name never becomes part
    // of a path.
    if (auto invalid = check_relative_path(file_name)) return Result<fs::path>::failure(std::move(*invalid));
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return folder;
    return Result<fs::path>::success(folder.value() / std::string(file_name));
}

// Removes the folders of `subfolders` ("a/b"), deepest first, while each is empty; `chain`
// holds the device folder and then each of them open.
void remove_emptied_folders(const std::vector<detail::Fd>& chain, std::string_view subfolders) {
    std::string_view rest = subfolders;
    // With "a/b" the chain is the device folder, a, b: level 2 removes "b" through the descriptor
    // of a, then level 1 removes "a" through the device folder. Level 0 is never reached, so the
    // device folder itself stays. The chain must hold at least that one entry, or the unsigned
    // start value would wrap around.
    for (std::size_t level = chain.size() - 1; level > 0; --level) {
        const auto [parents, name] = split_folder(rest);
        // AT_REMOVEDIR refuses a folder that still holds something. Its parents then hold at least
        // that folder, so the walk can end at the first refusal.
        if (::unlinkat(chain[level - 1].get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return;
        rest = parents;
    }
}

}  // namespace

// A file that is already gone counts as deleted, so the same deletion can be repeated without an
// error. A name without subfolders is unlinked by its path; one in subfolders is reached through
// folders held open, which are then removed as far as they are empty.
Result<Done> delete_file(std::string_view device_folder, std::string_view file_name, const Environment& env) {
    using R = Result<Done>;
    if (auto invalid = check_relative_path(file_name)) return R::failure(std::move(*invalid));
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    const auto [subfolders, name] = split_folder(file_name);
    if (subfolders.empty()) {
        // A plain unlink removes read-only files too (that is the folder's permission) and
        // refuses folders.
        const fs::path path = folder.value() / std::string(name);
        if (::unlink(path.c_str()) != 0 && !detail::is_missing(errno)) return R::failure(os_error_text(errno));
        return R::success({});
    }
    std::vector<detail::Fd> chain;
    // Opened without creating: a missing folder means the file is gone too, and deleting must not
    // leave new folders behind.
    if (auto error = detail::open_folder_chain(folder.value(), subfolders, false, chain)) {
        if (detail::is_missing(error->errnum)) return R::success({});
        return R::failure(error->text());
    }
    // Without AT_REMOVEDIR this refuses a folder, just as the plain unlink above does.
    if (::unlinkat(chain.back().get(), std::string(name).c_str(), 0) != 0) {
        if (!detail::is_missing(errno)) return R::failure(os_error_text(errno));
        // Nothing was there: empty folders a person keeps are not this deletion's to remove.
        return R::success({});
    }
    remove_emptied_folders(chain, subfolders);
    return R::success({});
}

// Renames a file within one device folder, but only while it still has the size and time in
// `expected`. Both ends are reached through folders held open, and the answer is the new path as
// the user knows it.
Result<std::string> move_file(std::string_view device_folder, std::string_view from, std::string_view to,
                              const FileStamp& expected, const Environment& env) {
    using R = Result<std::string>;
    if (auto invalid = check_relative_path(from)) return R::failure(std::move(*invalid));
    if (auto invalid = check_relative_path(to)) return R::failure(std::move(*invalid));
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    const auto [from_folders, from_name] = split_folder(from);
    const auto [to_folders, to_name] = split_folder(to);
    std::vector<detail::Fd> from_chain, to_chain;
    if (auto error = detail::open_folder_chain(folder.value(), from_folders, false, from_chain)) return R::failure(error->text());
    struct stat info {};
    const std::string from_text(from_name), to_text(to_name);
    // A link is looked at itself rather than followed, so it fails the regular file test below
    // instead of passing with its target's size and time.
    if (::fstatat(from_chain.back().get(), from_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return R::failure(os_error_text(errno));
    // Built as file_stamp builds it, with a time before the epoch taken as 0; otherwise a stamp
    // recorded there could never equal this one.
    const FileStamp current{static_cast<std::uint64_t>(info.st_size),
                            info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec)};
    if (!S_ISREG(info.st_mode) || current != expected) return R::failure(std::string(kChangedSince) + std::string(from));
    // The target's folders are made only once the source has passed its checks, so a refused move
    // creates nothing.
    if (auto error = detail::open_folder_chain(folder.value(), to_folders, true, to_chain)) return R::failure(error->text());
    // Nothing may be at the new path: renameat2 would replace it, and a link there is no file.
    if (::renameat2(from_chain.back().get(), from_text.c_str(), to_chain.back().get(), to_text.c_str(), RENAME_NOREPLACE) != 0) {
        return R::failure(os_error_text(errno));
    }
    // Only after the rename, while from_chain still holds the folders open: the file's old folder
    // can be empty only now.
    remove_emptied_folders(from_chain, from_folders);
    return R::success(path_text(folder.value() / std::string(to)));
}

// Moves a file into ".versions" instead of deleting it, keeping its subfolders there. With
// `expected` the file must still match that stamp; without it, whatever regular file has the name
// is taken.
Result<std::string> set_aside(std::string_view device_folder, std::string_view file_name, const std::optional<FileStamp>& expected,
                              const Environment& env) {
    using R = Result<std::string>;
    if (auto invalid = check_relative_path(file_name)) return R::failure(std::move(*invalid));
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    const auto [subfolders, name] = split_folder(file_name);
    std::vector<detail::Fd> chain, versions_chain;
    if (auto error = detail::open_folder_chain(folder.value(), subfolders, false, chain)) return R::failure(error->text());
    struct stat info {};
    const std::string name_text(name);
    // The stamp read here serves twice: for the comparison with `expected` and for the time in the
    // version's name.
    if (::fstatat(chain.back().get(), name_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return R::failure(os_error_text(errno));
    const FileStamp current{static_cast<std::uint64_t>(info.st_size),
                            info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec)};
    if (!S_ISREG(info.st_mode) || (expected && current != *expected)) return R::failure(std::string(kChangedSince) + std::string(file_name));
    std::string versions_relative(kVersionsFolderName);
    // "a/b/c.txt" goes to ".versions/a/b", and a file at the top straight into ".versions".
    if (!subfolders.empty()) versions_relative += "/" + std::string(subfolders);
    if (auto error = detail::open_folder_chain(folder.value(), versions_relative, true, versions_chain)) return R::failure(error->text());
    const fs::path versions = detail::held_path(versions_chain.back());
    // "report.pdf" becomes "report~", its modification time and ".pdf", so the name tells which
    // state of the file this is. free_file_path then looks for a name not yet in use there.
    const fs::path aside = free_file_path(versions, version_name(name, current.modified));
    if (::renameat(chain.back().get(), name_text.c_str(), versions_chain.back().get(), aside.filename().c_str()) != 0) {
        return R::failure(os_error_text(errno));
    }
    // Dated now, so that its age (for retention) counts from the deletion.
    ::utimensat(versions_chain.back().get(), aside.filename().c_str(), nullptr, 0);
    remove_emptied_folders(chain, subfolders);
    // Built from the device folder rather than from `versions`, whose path serves only while
    // versions_chain is open.
    return R::success(path_text(folder.value() / versions_relative / aside.filename()));
}

// Brings a file from elsewhere on this computer into the device folder under a free name. A source
// that already lies in that folder is not copied: its own path is the answer, and `file_name` then
// plays no part.
Result<std::string> copy_file_locally(std::string_view source_path, std::string_view device_folder,
                                      std::string_view file_name, const Environment& env) {
    using R = Result<std::string>;
    if (auto invalid = check_relative_path(file_name)) return R::failure(std::move(*invalid));
    auto resolved = resolve_device_folder(device_folder, env);
    if (!resolved.ok()) return R::failure(resolved.error());
    const fs::path& folder = resolved.value();

    const auto source = path_argument(source_path);
    struct stat info {};
    // The null test comes first, as an unusable path text has nothing to pass to stat.
    if (!source || ::stat(source->c_str(), &info) != 0) return R::failure(std::string(kSourceMissing) + std::string(source_path));
    if (detail::is_special(info.st_mode)) return R::failure(std::string(detail::kSpecialFileText) + std::string(source_path));

    // Must come before fs::canonical below, which fails for a folder that does not exist.
    if (auto error = ensure_folder(folder)) return R::failure(std::string(kFolderNotCreated) + os_error_text(error));

    std::error_code source_error, folder_error;
    // Links and ".." are resolved on both sides, so a source reached through a link into the
    // device folder is still recognised as lying there.
    const fs::path canonical_source = fs::canonical(*source, source_error);
    const fs::path canonical_folder = fs::canonical(folder, folder_error);
    // If either path could not be resolved, the test is passed over and the file is copied: at
    // worst there is a second copy.
    if (!source_error && !folder_error && lies_within(canonical_source, canonical_folder)) {
        return R::success(path_text(*source));  // already kept there
    }

    // A file in subfolders goes into them, made where missing without following a link.
    const auto [subfolders, name] = split_folder(file_name);
    std::vector<detail::Fd> chain;
    if (auto error = detail::open_folder_chain(folder, subfolders, true, chain)) {
        return R::failure(std::string(kFolderNotCreated) + error->text());
    }
    // `chain` has to stay open until the copy is done, because the held path depends on its last
    // folder.
    const fs::path target = free_file_path(subfolders.empty() ? folder : detail::held_path(chain.back()), name);
    if (auto error = detail::copy_regular_file(*source, target)) {
        return R::failure(std::string(kCopyFailed) + error->text());
    }
    const fs::path shown = subfolders.empty() ? folder : folder / std::string(subfolders);
    // The name is taken from `target`, since free_file_path may have chosen another than the one
    // asked for.
    return R::success(path_text(shown / target.filename()));
}

Result<Done> create_device_folder(std::string_view device_folder, const Environment& env) {
    using R = Result<Done>;
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    if (auto error = ensure_folder(folder.value())) return R::failure(os_error_text(error));
    return R::success({});
}

// The folder is made if missing, so that the host has something to show even before the first file
// arrives.
Result<fs::path> device_folder_to_open(std::string_view device_folder, const Environment& env) {
    using R = Result<fs::path>;
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return folder;
    if (auto error = ensure_folder(folder.value())) return R::failure(os_error_text(error));
    return folder;
}

// Unlike the folder, a missing file is not made but reported.
Result<fs::path> file_to_open(std::string_view device_folder, std::string_view file_name, const Environment& env) {
    auto path = file_in_device_folder(device_folder, file_name, env);
    if (path.ok() && !exists_at(path.value())) return Result<fs::path>::failure(std::string(kFileMissing));
    return path;
}

// For a full path rather than a name in a device folder. Empty text, text with a NUL and a path
// with nothing there all give the same "missing" answer.
Result<fs::path> existing_path(std::string_view file_path) {
    using R = Result<fs::path>;
    auto path = path_argument(file_path);
    if (!path || !exists_at(*path)) return R::failure(std::string(kFileMissing));
    return R::success(std::move(*path));
}

// Tells which file system `path` is on and how much room it has, also for a path that does not
// exist yet. On failure `error` is set and the result carries no meaning.
Disk disk_of(const fs::path& path, std::error_code& error) {
    error.clear();
    fs::path at = path;
    struct statvfs info {};
    // A folder that is made only when the first file lands: ask the parent that exists.
    while (::statvfs(at.c_str(), &info) != 0) {
        // Kept at once, because later calls may change errno.
        const int failure = errno;
        // Climbing helps only against a missing path; other failures are reported as they are. It
        // also ends at the root or at an empty path, where there is no parent left to ask.
        if (!detail::is_missing(failure) || !at.has_relative_path()) {
            error.assign(failure, std::generic_category());
            return {};
        }
        // If only "/data" exists, "/data/x/y" is asked first, then "/data/x", then "/data", whose
        // numbers are used.
        at = at.parent_path();
    }
    struct stat where {};
    if (::stat(at.c_str(), &where) != 0) {
        error.assign(errno, std::generic_category());
        return {};
    }
    // f_bavail counts the blocks an ordinary user may still fill, in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. The cast comes before the product, so that it is worked
    // out in 64 bits.
    return {static_cast<std::uint64_t>(where.st_dev), static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The number alone cannot show a failure, so the caller has to look at `error`.
std::uint64_t available_bytes(const fs::path& path, std::error_code& error) {
    return disk_of(path, error).free;
}

Result<FolderRoom> folder_room(std::string_view device_folder, const Environment& env) {
    using R = Result<FolderRoom>;
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    std::error_code error;
    FolderRoom room;
    room.folder = disk_of(folder.value(), error);
    // Checked before the next call, because disk_of clears `error` when it starts and would wipe
    // out this failure.
    if (error) return R::failure(os_error_text(error));
    room.temp = disk_of(temp_folder(env), error);
    if (error) return R::failure(os_error_text(error));
    return R::success(room);
}

// An arriving file is written to the temp folder first and then moved to the device folder, so the
// smaller figure is the limit: 5 GB free for temp and 2 GB for the folder give 2 GB.
Result<std::uint64_t> free_space(std::string_view device_folder, const Environment& env) {
    using R = Result<std::uint64_t>;
    const auto room = folder_room(device_folder, env);
    if (!room.ok()) return R::failure(room.error());
    return R::success(std::min(room.value().folder.free, room.value().temp.free));
}

}  // namespace tarvo::store
