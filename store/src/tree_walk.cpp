#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvo::store::detail {
namespace {

bool is_hidden_name(const char* name) { return name[0] == '.'; }

}  // namespace

bool is_ascii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string name_text(std::string_view bytes) { return is_ascii(bytes) ? std::string(bytes) : valid_utf8(bytes); }

void walk_tree(int fd, const std::string& prefix, std::size_t depth, const ScanLimits& limits, TreeVisitor& visitor) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        visitor.incomplete(prefix, errno);
        ::close(fd);
        return;
    }
    // A file's relative path has at most `limits.depth` parts: deeper folders are not entered.
    const bool may_descend = depth + 2 <= limits.depth;
    std::vector<std::string> subfolders;
    std::size_t entries = 0;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) visitor.incomplete(prefix, errno);
            break;
        }
        const char* name = item->d_name;
        const bool ignore_file = depth == 0 && name == kIgnoreFileName;
        // Hidden names stay out: also ".", "..", the temp and versions folders.
        if (is_hidden_name(name) && !ignore_file) continue;
        if (++entries > limits.entries) {
            visitor.incomplete(prefix, 0);
            break;
        }
        if (item->d_type == DT_LNK) continue;
        const std::string_view name_bytes(name, std::strlen(name));
        if (item->d_type == DT_DIR) {
            if (may_descend && !ignore_file && visitor.enter(name_bytes)) subfolders.emplace_back(name_bytes);
            continue;
        }
        // The one query per file: its type (not following links), length and last-write time.
        struct stat info {};
        if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {  // a file system that does not say the type
            if (may_descend && !ignore_file && visitor.enter(name_bytes)) subfolders.emplace_back(name_bytes);
            continue;
        }
        if (S_ISREG(info.st_mode)) visitor.file(fd, prefix, name_bytes, info);
    }
    for (const std::string& name : subfolders) {
        const std::string inner_prefix = prefix + name_text(name) + "/";
        const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) walk_tree(inner, inner_prefix, depth + 1, limits, visitor);
        else visitor.incomplete(inner_prefix, errno);
    }
    ::closedir(dir);  // closes fd
}

}  // namespace tarvo::store::detail
