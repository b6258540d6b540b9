#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

namespace tarvo::store::detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
    if (fd_ < 0) return 0;
    const int result = ::close(release());
    // After a failed close the descriptor is gone all the same on Linux; EINTR is not retried.
    return result == 0 || errno == EINTR ? 0 : errno;
}

std::optional<IoError> write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return IoError{errno};
        }
        if (written == 0) return IoError{0};
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
}

namespace {
mode_t others_of(int parent_fd) {
    struct stat info {};
    return ::fstat(parent_fd, &info) == 0 ? info.st_mode & 0077 : 0;
}
}  // namespace

mode_t inner_folder_mode(int parent_fd) { return 0700 | others_of(parent_fd); }

// The process's umask, read without setting it (setting it would race with other threads).
mode_t process_umask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// Files take their rights by chmod, which the umask does not limit, so it is applied here.
mode_t inner_file_mode(int parent_fd) { return (0600 | (others_of(parent_fd) & 0066)) & ~process_umask(); }

mode_t inner_file_mode(const fs::path& parent) {
    struct stat info {};
    const mode_t others = ::stat(parent.c_str(), &info) == 0 ? info.st_mode & 0066 : 0;
    return (0600 | others) & ~process_umask();
}

int open_for_reading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    // Reads of regular files ignore the flag; clear it all the same so that reads behave as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::optional<IoError> open_folder_chain(const fs::path& folder, std::string_view relative, bool create,
                                         std::vector<Fd>& chain) {
    Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return IoError{errno};
    chain.push_back(std::move(top));
    std::size_t start = 0;
    while (start < relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part(relative.substr(start, end - start));
        start = end + 1;
        const int parent = chain.back().get();
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd inner(::openat(parent, part.c_str(), kFlags));
        if (!inner && errno == ENOENT && create) {
            // Another writer may make it meanwhile: that counts as made.
            if (::mkdirat(parent, part.c_str(), inner_folder_mode(parent)) != 0 && errno != EEXIST) return IoError{errno};
            inner = Fd(::openat(parent, part.c_str(), kFlags));
        }
        if (!inner) return IoError{errno};
        chain.push_back(std::move(inner));
    }
    return std::nullopt;
}

fs::path held_path(const Fd& folder) { return fs::path("/proc/self/fd") / std::to_string(folder.get()); }

namespace {

// Copies the rest of `in` to `out` with plain reads and writes.
std::optional<IoError> copy_by_reading(int in, int out) {
    constexpr std::size_t kBufferSize = 256 * 1024;
    const auto buffer = std::make_unique<unsigned char[]>(kBufferSize);
    for (;;) {
        const ssize_t got = ::read(in, buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return IoError{errno};
        }
        if (got == 0) return std::nullopt;
        if (auto error = write_all(out, buffer.get(), static_cast<std::size_t>(got))) return error;
    }
}

// Copies the rest of `in` to `out`, in the kernel where the file systems allow it.
std::optional<IoError> copy_contents(int in, int out, off_t expected_size) {
    off_t copied = 0;
    for (;;) {
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (moved < 0) {
            if (errno == EINTR) continue;
            // Not possible between these two files (other file system, kernel too old, special
            // files): the offsets are where the kernel left them, so go on by reading.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EPERM) {
                return copy_by_reading(in, out);
            }
            return IoError{errno};
        }
        if (moved == 0) {
            // Some file systems report no data for files whose size they do not know.
            if (copied == 0 && expected_size > 0) return copy_by_reading(in, out);
            return std::nullopt;
        }
        copied += moved;
    }
}

}  // namespace

std::optional<IoError> copy_regular_file(const fs::path& source, const fs::path& target) {
    Fd in(open_for_reading(source.c_str()));
    if (!in) return IoError{errno};
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return IoError{errno};
    if (S_ISDIR(info.st_mode)) return IoError{EISDIR};
    if (!S_ISREG(info.st_mode)) return IoError{EINVAL};

    // Only the owner can use the copy until it is complete; its own permissions come last.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return IoError{errno};

    auto error = copy_contents(in.get(), out.get(), info.st_size);
    if (!error && ::fchmod(out.get(), info.st_mode & 0777) != 0) error = IoError{errno};
    if (!error) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (::futimens(out.get(), times) != 0) error = IoError{errno};
    }
    if (const int closed = out.close(); !error && closed != 0) error = IoError{closed};
    if (error) ::unlink(target.c_str());
    return error;
}

}  // namespace tarvo::store::detail
