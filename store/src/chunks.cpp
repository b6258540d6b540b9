// Chunked writing through temporary files, and chunked reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "posix_file.hpp"
#include "tarvo/store/file_store.hpp"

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

// Appends `chunk` to the temporary file, or starts the file with it.
std::optional<IoError> write_temp_file(const fs::path& temp_path, std::span<const std::uint8_t> chunk,
                                       bool is_first) {
    // A first piece empties the file. A later piece appends, and one whose file has vanished
    // creates it, so that piece starts the file anew rather than failing.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (is_first ? O_TRUNC : O_APPEND);
    Fd file(::open(temp_path.c_str(), flags, 0666));
    if (!file) return IoError{errno};
    if (auto error = detail::write_all(file.get(), chunk.data(), chunk.size())) return error;
    if (const int closed = file.close(); closed != 0) return IoError{closed};
    return std::nullopt;
}

// Moves the finished temporary file to `target`: a rename, or across file systems a copy
// followed by removing the temporary file.
std::optional<IoError> move_into_place(const fs::path& temp_path, const fs::path& target) {
    if (::rename(temp_path.c_str(), target.c_str()) == 0) return std::nullopt;
    if (errno != EXDEV) return IoError{errno};
    if (auto error = detail::copy_regular_file(temp_path, target)) return error;  // the temp file stays
    ::unlink(temp_path.c_str());  // the target is complete; a temp file left behind is harmless
    return std::nullopt;
}

}  // namespace

Result<std::string> save_file_chunk(std::string_view temp_id, std::string_view device_folder,
                                    std::string_view file_name, std::span<const std::uint8_t> chunk,
                                    bool is_first, bool is_last, const Environment& env) {
    using R = Result<std::string>;
    if (!valid_temp_id(temp_id)) return R::failure(std::string(kInvalidTempId));

    fs::path target_folder;
    if (is_last) {
        if (auto invalid = check_file_name(file_name)) return R::failure(std::move(*invalid));
        auto folder = resolve_device_folder(device_folder, env);
        if (!folder.ok()) return R::failure(folder.error());
        target_folder = std::move(folder.value());
    }

    const fs::path temp_path = temp_folder(env) / std::string(temp_id);
    if (auto error = write_temp_file(temp_path, chunk, is_first)) return R::failure(error->text());
    if (!is_last) return R::success(std::string(kChunkSaved));

    if (auto error = ensure_folder(target_folder)) return R::failure(os_error_text(error));
    const fs::path target = free_file_path(target_folder, file_name);
    if (auto error = move_into_place(temp_path, target)) return R::failure(error->text());
    return R::success(path_text(target));
}

Result<Done> delete_temp_file(std::string_view temp_id, const Environment& env) {
    using R = Result<Done>;
    if (!valid_temp_id(temp_id)) return R::failure(std::string(kInvalidTempId));
    const fs::path temp_path = temp_folder(env) / std::string(temp_id);
    if (::unlink(temp_path.c_str()) != 0 && !detail::is_missing(errno)) return R::failure(os_error_text(errno));
    return R::success({});
}

Result<std::vector<std::uint8_t>> read_file_chunk(std::string_view file_path, std::uint64_t offset,
                                                  std::uint32_t length) {
    using R = Result<std::vector<std::uint8_t>>;
    if (detail::has_nul(file_path)) return R::failure(os_error_text(EINVAL));
    Fd file(::open(std::string(file_path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return R::failure(os_error_text(errno));
    // Positions beyond what the system can address cannot be set.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return R::failure(os_error_text(EINVAL));
    }
    const auto position = static_cast<off_t>(offset);

    // The buffer is only as large as the file can fill from `offset`, so a large `length` on
    // a small file allocates nothing extra. Files whose size the system does not state
    // (pipes, devices) get the full length.
    std::size_t capacity = length;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return R::failure(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return R::failure(os_error_text(EISDIR));  // what the read would say
    if (S_ISREG(info.st_mode)) {
        const std::uint64_t remaining = info.st_size > position ? static_cast<std::uint64_t>(info.st_size - position) : 0;
        capacity = static_cast<std::size_t>(std::min<std::uint64_t>(length, remaining));
    }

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
    return R::success(static_cast<std::uint64_t>(info.st_size));
}

}  // namespace tarvo::store
