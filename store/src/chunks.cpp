// Chunked writing through temporary files, and chunked reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>

#include "posix_file.hpp"
#include "tarvo/store/file_store.hpp"
#include "tarvo/store/partials.hpp"

namespace tarvo::store {
namespace {

using detail::Fd;
using detail::IoError;

constexpr std::string_view kInvalidTempId = "Invalid temp_id";
constexpr std::string_view kChunkSaved = "Chunk saved";
constexpr std::string_view kFileMissing = "الملف غير موجود";

// A temp id names one file directly inside the temp folder: no separators, no dots (so
// neither "." nor ".." nor a hidden name) and nothing that would cut the path short.
bool valid_temp_id(std::string_view temp_id) {
    return !temp_id.empty() && temp_id.find_first_of(std::string_view("./\\:\0", 5)) == std::string_view::npos;
}

// Appends `chunk` to the temporary file, or starts the file with it. A file kept for resuming
// (it has a record beside it) is written up to each block's end, the block recorded, and then
// on: whatever stops the program, the file never holds more than one block beyond its record.
std::optional<IoError> write_temp_file(std::string_view temp_id, const fs::path& temp_path,
                                       std::span<const std::uint8_t> chunk, bool is_first, const Environment& env) {
    // A first piece empties the file. A later piece appends, and one whose file has vanished
    // creates it, so that piece starts the file anew rather than failing.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (is_first ? O_TRUNC : O_APPEND);
    // Only this user may read what is still arriving; it takes its folder's rights as it lands.
    Fd file(::open(temp_path.c_str(), flags, 0600));
    if (!file) return IoError{errno};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return IoError{errno};
    auto length = static_cast<std::uint64_t>(info.st_size);
    while (!chunk.empty()) {
        const std::uint64_t to_block_end = kPartialBlockBytes - length % kPartialBlockBytes;
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to_block_end));
        if (auto error = detail::write_all(file.get(), chunk.data(), part)) return error;
        chunk = chunk.subspan(part);
        length += part;
        if (part == to_block_end && ::access((temp_path.string() + ".partial").c_str(), F_OK) == 0) {
            (void)record_partial_blocks(temp_id, env);  // a block not recorded is only sent again
        }
    }
    if (const int closed = file.close(); closed != 0) return IoError{closed};
    return std::nullopt;
}

// Moves the finished temporary file to `target`, where nothing may be: a rename, or across file
// systems a copy followed by removing the temporary file. A file that appeared at `target` since
// the name was found free (a person saving right then) is never replaced: EEXIST.
std::optional<IoError> move_into_place(const fs::path& temp_path, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno != EXDEV) return IoError{errno};
    if (auto error = detail::copy_regular_file(temp_path, target)) return error;  // the temp file stays
    ::unlink(temp_path.c_str());  // the target is complete; a temp file left behind is harmless
    return std::nullopt;
}

bool name_taken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Where a finished file goes: its folder as the system calls reach it (`at`), the same folder
// as the user knows it (`shown`), and the folder in ".versions" that a replaced copy goes to,
// made on first use (nullopt when it cannot be made).
struct Place {
    fs::path at;
    fs::path shown;
    std::function<std::optional<fs::path>()> versions;
};

// Moves the file at `current` into `versions`. The path it went to, or nullopt when it stays
// where it was.
std::optional<fs::path> put_aside(const fs::path& versions, const fs::path& current, std::string_view file_name,
                                  std::uint64_t modified) {
    const fs::path aside = free_file_path(versions, version_name(file_name, modified));
    if (::rename(current.c_str(), aside.c_str()) != 0) return std::nullopt;
    return aside;
}

// Moves the finished temporary file to `file_name` in the place's folder: in place of the copy
// last exchanged when that copy is unchanged (which moves aside), else under a free name.
Result<std::string> place_finished_file(const fs::path& temp_path, const Place& place, std::string_view file_name,
                                        const std::optional<FileStamp>& replace, bool exact) {
    using R = Result<std::string>;
    const fs::path plain = place.at / std::string(file_name);
    const fs::path shown = place.shown / std::string(file_name);
    const bool taken = name_taken(plain);
    const std::optional<FileStamp> current = taken ? file_stamp(plain) : std::nullopt;
    const Arrival arrival = place_arrival(taken, current, replace);
    // Decided against the disk as it was a moment ago: a change since is not overwritten, nor
    // hidden under a numbered name; the caller decides again.
    if (exact && arrival == Arrival::KeepBoth) return R::failure(std::string(kPlaceTaken) + std::string(file_name));
    if (arrival == Arrival::Replace) {
        const auto versions = place.versions();
        if (const auto aside = versions ? put_aside(*versions, plain, file_name, current->modified) : std::nullopt) {
            // Dated now, so that its age (for retention) counts from the replacement.
            ::utimensat(AT_FDCWD, aside->c_str(), nullptr, 0);
            auto error = move_into_place(temp_path, plain);
            if (!error) return R::success(path_text(shown));
            if (error->errnum != EEXIST) {
                // The old copy goes back where it was, unless a new file took the name meanwhile.
                ::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, plain.c_str(), RENAME_NOREPLACE);
                return R::failure(error->text());
            }
            // Saved here just now, after the old copy went aside: that file stays, the old copy
            // stays in ".versions", and the arrival goes where a taken name sends it.
            if (exact) return R::failure(std::string(kPlaceTaken) + std::string(file_name));
        }
    }
    // A free name was just looked for: the plain one, unless taken. One taken meanwhile is not
    // replaced: the next free name is looked for.
    for (int attempt = 0;; ++attempt) {
        const fs::path target = taken || attempt > 0 ? free_file_path(place.at, file_name) : plain;
        auto error = move_into_place(temp_path, target);
        if (!error) return R::success(path_text(place.shown / target.filename()));
        if (error->errnum != EEXIST || attempt >= 3) return R::failure(error->text());
        if (exact && target == plain) return R::failure(std::string(kPlaceTaken) + std::string(file_name));
    }
}

// The folder `relative` ("a/b") inside `folder` as a place's path, made where missing; links on
// the way are not followed. The folders stay open in `chain` while the path is used.
std::optional<fs::path> held_subfolder(const fs::path& folder, std::string_view relative, std::vector<Fd>& chain) {
    chain.clear();
    if (detail::open_folder_chain(folder, relative, true, chain)) return std::nullopt;
    return detail::held_path(chain.back());
}

// Places the finished file at `relative_path` in `folder`. A file at the top goes by its path
// as it always has; one in subfolders goes into folders held open from `folder` down, so that
// nothing lands outside `folder` whatever links lie on the way. A replaced copy keeps its
// subfolders inside ".versions".
Result<std::string> place_in_folder(const fs::path& temp_path, const fs::path& folder, std::string_view relative_path,
                                    const std::optional<FileStamp>& replace, bool exact) {
    const auto [subfolders, file_name] = split_folder(relative_path);
    std::vector<Fd> versions_chain;
    if (subfolders.empty()) {
        const auto versions = [&]() -> std::optional<fs::path> {
            const fs::path aside = folder / kVersionsFolderName;
            if (ensure_folder(aside)) return std::nullopt;
            return aside;
        };
        ::chmod(temp_path.c_str(), detail::inner_file_mode(folder));
        return place_finished_file(temp_path, {folder, folder, versions}, file_name, replace, exact);
    }
    std::vector<Fd> chain;
    if (auto error = detail::open_folder_chain(folder, subfolders, true, chain)) {
        return Result<std::string>::failure(error->text());
    }
    const std::string versions_relative = std::string(kVersionsFolderName) + "/" + std::string(subfolders);
    const auto versions = [&] { return held_subfolder(folder, versions_relative, versions_chain); };
    const Place place{detail::held_path(chain.back()), folder / std::string(subfolders), versions};
    ::chmod(temp_path.c_str(), detail::inner_file_mode(chain.back().get()));
    return place_finished_file(temp_path, place, file_name, replace, exact);
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    return FileStamp{static_cast<std::uint64_t>(info.st_size), seconds};
}

Arrival place_arrival(bool taken, const std::optional<FileStamp>& current, const std::optional<FileStamp>& recorded) {
    if (!taken) return Arrival::Plain;
    return current && recorded && *current == *recorded ? Arrival::Replace : Arrival::KeepBoth;
}

std::string version_name(std::string_view file_name, std::uint64_t modified) {
    const auto time = static_cast<std::time_t>(
        std::min<std::uint64_t>(modified, static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())));
    std::tm local {};
    char stamp[32] = "00000000-000000";
    if (::localtime_r(&time, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const auto [stem, extension] = split_extension(file_name);
    return fit_name(stem, "~" + std::string(stamp) + std::string(extension));
}

Result<ArrivalFolders> arrival_folders(std::string_view device_folder, const Environment& env) {
    using R = Result<ArrivalFolders>;
    auto folder = resolve_device_folder(device_folder, env);
    if (!folder.ok()) return R::failure(folder.error());
    return R::success({temp_folder(env), std::move(folder.value())});
}

Result<std::string> save_file_chunk(std::string_view temp_id, std::string_view device_folder,
                                    std::string_view file_name, std::span<const std::uint8_t> chunk,
                                    bool is_first, bool is_last, const Environment& env,
                                    const std::optional<FileStamp>& replace, bool exact) {
    using R = Result<std::string>;
    if (!valid_temp_id(temp_id)) return R::failure(std::string(kInvalidTempId));
    if (is_last) {
        if (auto invalid = check_relative_path(file_name)) return R::failure(std::move(*invalid));
        auto folders = arrival_folders(device_folder, env);
        if (!folders.ok()) return R::failure(folders.error());
        return save_file_chunk(temp_id, folders.value(), file_name, chunk, is_first, env, replace, exact);
    }
    if (auto error = write_temp_file(temp_id, temp_folder(env) / std::string(temp_id), chunk, is_first, env)) {
        return R::failure(error->text());
    }
    return R::success(std::string(kChunkSaved));
}

Result<std::string> save_file_chunk(std::string_view temp_id, const ArrivalFolders& folders, std::string_view file_name,
                                    std::span<const std::uint8_t> chunk, bool is_first, const Environment& env,
                                    const std::optional<FileStamp>& replace, bool exact) {
    using R = Result<std::string>;
    if (!valid_temp_id(temp_id)) return R::failure(std::string(kInvalidTempId));
    if (auto invalid = check_relative_path(file_name)) return R::failure(std::move(*invalid));
    const fs::path temp_path = folders.temp / std::string(temp_id);
    if (auto error = write_temp_file(temp_id, temp_path, chunk, is_first, env)) return R::failure(error->text());
    if (auto error = ensure_folder(folders.device)) return R::failure(os_error_text(error));
    auto placed = place_in_folder(temp_path, folders.device, file_name, replace, exact);
    // A finished file needs no record of its blocks any more.
    if (placed.ok()) forget_partial_record(folders.temp, temp_id);
    return placed;
}

Result<fs::path> temp_file_path(std::string_view temp_id, const Environment& env) {
    if (!valid_temp_id(temp_id)) return Result<fs::path>::failure(std::string(kInvalidTempId));
    return Result<fs::path>::success(temp_folder(env) / std::string(temp_id));
}

Result<Done> delete_temp_file(std::string_view temp_id, const Environment& env) {
    using R = Result<Done>;
    const auto temp_path_result = temp_file_path(temp_id, env);
    if (!temp_path_result.ok()) return R::failure(temp_path_result.error());
    const fs::path& temp_path = temp_path_result.value();
    if (::unlink(temp_path.c_str()) != 0 && !detail::is_missing(errno)) return R::failure(os_error_text(errno));
    // Its record of verified blocks, if it was kept for resuming, goes with it.
    forget_partial_record(temp_path.parent_path(), temp_id);
    return R::success({});
}

Result<std::vector<std::uint8_t>> read_file_chunk(std::string_view file_path, std::uint64_t offset,
                                                  std::uint32_t length) {
    using R = Result<std::vector<std::uint8_t>>;
    if (detail::has_nul(file_path)) return R::failure(os_error_text(EINVAL));
    Fd file(detail::open_for_reading(std::string(file_path).c_str()));
    if (!file) return R::failure(os_error_text(errno));
    // Positions beyond what the system can address cannot be set.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return R::failure(os_error_text(EINVAL));
    }
    const auto position = static_cast<off_t>(offset);

    // The buffer is only as large as the file can fill from `offset`, so a large `length` on
    // a small file allocates nothing extra.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return R::failure(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return R::failure(os_error_text(EISDIR));  // what the read would say
    if (!S_ISREG(info.st_mode)) return R::failure(std::string(detail::kSpecialFileText) + std::string(file_path));
    const std::uint64_t remaining = info.st_size > position ? static_cast<std::uint64_t>(info.st_size - position) : 0;
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(length, remaining));

    std::vector<std::uint8_t> bytes(capacity);
    for (;;) {
        const ssize_t got = ::pread(file.get(), bytes.data(), capacity, position);
        if (got < 0) {
            if (errno == EINTR) continue;
            return R::failure(os_error_text(errno));
        }
        bytes.resize(static_cast<std::size_t>(got));
        return R::success(std::move(bytes));
    }
}

Result<std::uint64_t> get_file_size(std::string_view file_path) {
    using R = Result<std::uint64_t>;
    if (file_path.empty() || detail::has_nul(file_path)) return R::failure(std::string(kFileMissing));
    struct stat info {};
    if (::stat(std::string(file_path).c_str(), &info) != 0) {
        if (detail::is_missing(errno)) return R::failure(std::string(kFileMissing));
        return R::failure(os_error_text(errno));
    }
    if (detail::is_special(info.st_mode)) return R::failure(std::string(detail::kSpecialFileText) + std::string(file_path));
    return R::success(static_cast<std::uint64_t>(info.st_size));
}

}  // namespace tarvo::store
