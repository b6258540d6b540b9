#pragma once
// Small POSIX helpers shared by the chunked I/O and the file operations: an owning file
// descriptor, a whole-buffer write and a file copy that keeps permission bits and times.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/store/paths.hpp"

namespace tarvo::store::detail {

inline constexpr std::string_view kShortWriteText = "failed to write whole buffer";
// Followed by the path: a pipe, device or socket, which could block a read or never end.
inline constexpr std::string_view kSpecialFileText = "Not a regular file (pipes, devices and sockets cannot be sent): ";

// True for a pipe, a device or a socket.
inline bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

// Opens `path` for reading without waiting for a pipe's writer; the descriptor reads as usual.
int open_for_reading(const char* path);

// Closes the descriptor it holds when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; the errno of a failed close, else 0.
    int close();

private:
    int fd_ = -1;
};

// The error text of a failed step: an errno value, or 0 with the short-write text.
struct IoError {
    int errnum = 0;  // 0: a write reported zero bytes written
    std::string text() const { return errnum == 0 ? std::string(kShortWriteText) : os_error_text(errnum); }
};

// Writes all `size` bytes, retrying interrupted and partial writes. nullopt on success.
std::optional<IoError> write_all(int fd, const void* data, std::size_t size);

// A file's last-write time in nanoseconds since 1970.
inline std::int64_t modified_ns_of(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// True when a path text cannot reach the system unchanged (a NUL byte would cut it short).
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// True when an errno from a path lookup means that nothing is at the path.
inline bool is_missing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// What a folder or file made inside the open folder `parent_fd` may allow: the owner everything
// (a file: reading and writing), group and others only what the folder allows them already, so
// that a private folder stays private and a folder a person shares shares what lands in it.
mode_t inner_folder_mode(int parent_fd);
mode_t inner_file_mode(int parent_fd);
mode_t inner_file_mode(const std::filesystem::path& parent);

// Opens `folder` and then each folder of `relative` ("a/b") inside the one before, appending
// each to `chain` (`folder` first). A link on the way is not followed: it fails with ELOOP or
// ENOTDIR, as a file there does. With `create`, missing folders are made.
std::optional<IoError> open_folder_chain(const fs::path& folder, std::string_view relative, bool create,
                                         std::vector<Fd>& chain);

// A path that reaches the folder open at `folder` itself, wherever it is moved or whatever
// is linked on the way meanwhile.
fs::path held_path(const Fd& folder);

// Copies the regular file `source` to `target`, which must not exist yet. The copy gets the
// source's permission bits and its access and modification times. On failure a partly
// written target is removed again and the error is returned. A source that is a pipe, device
// or socket fails with EINVAL before anything is read.
std::optional<IoError> copy_regular_file(const fs::path& source, const fs::path& target);

}  // namespace tarvo::store::detail
