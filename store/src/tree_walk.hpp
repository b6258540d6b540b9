#pragma once
// The one walk below a folder that the folder listing and the folder index share: one level
// open at a time, links neither followed nor listed, hidden names skipped (but the ignore file
// at the top), pipes, devices and sockets left out.
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tarvo/store/file_store.hpp"

namespace tarvo::store::detail {

// What a walk meets. `prefix` is the relative path of the folder being listed followed by "/"
// ("" at the top); names are the bytes the system gave.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // A regular file in the folder open at `folder_fd`.
    virtual void file(int folder_fd, std::string_view prefix, std::string_view name, const struct stat& info) = 0;
    // Whether to enter the subfolder `name`.
    virtual bool enter(std::string_view name) { return !name.empty(); }
    // A folder listed only up to the limit of entries, or one that could not be opened or read
    // to the end: its files may be more than those reported.
    virtual void incomplete(std::string_view prefix, int errnum) = 0;
};

// Walks the open folder `fd` (taken over and closed), which lies `depth` levels below the top
// and whose files' relative paths begin with `prefix`, then its subfolders. A file's relative
// path keeps at most `limits.depth` parts; a folder with more entries than `limits.entries` is
// listed up to that many.
void walk_tree(int fd, const std::string& prefix, std::size_t depth, const ScanLimits& limits, TreeVisitor& visitor);

bool is_ascii(std::string_view bytes);

// A name from a listing as text; most names are ASCII and are taken as they are.
std::string name_text(std::string_view bytes);

}  // namespace tarvo::store::detail
