// The folder scan: the files of every device folder in one list, newest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "posix_file.hpp"
#include "tree_walk.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::store {
namespace {

struct Category {
    std::string_view extension;
    std::string_view type;
};

constexpr Category kCategories[] = {
    {"png", "image"}, {"jpg", "image"}, {"gif", "image"}, {"bmp", "image"}, {"jpeg", "image"}, {"webp", "image"},
    {"mp4", "video"}, {"mkv", "video"}, {"avi", "video"}, {"mov", "video"},
    {"mp3", "audio"}, {"wav", "audio"}, {"ogg", "audio"}, {"flac", "audio"},
    {"doc", "document"}, {"xls", "document"}, {"ppt", "document"}, {"txt", "document"},
    {"docx", "document"}, {"xlsx", "document"}, {"pptx", "document"},
    {"pdf", "book"}, {"epub", "book"}, {"mobi", "book"}, {"azw3", "book"},
};
constexpr std::string_view kOther = "other";
constexpr std::size_t kLongestExtension = 4;

// Lower-cases an extension into `out` as far as the table needs: every character that lower-
// cases to an ASCII letter or digit. Besides ASCII that is only the Kelvin sign (U+212A, "k").
// False when the result cannot be in the table (too long, or another non-ASCII character).
bool lower_extension(std::string_view extension, std::array<char, kLongestExtension>& out, std::size_t& size) {
    size = 0;
    for (std::size_t i = 0; i < extension.size();) {
        char c = extension[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ++i;
        } else if (extension.substr(i, 3) == "\xE2\x84\xAA") {
            c = 'k';
            i += 3;
        } else {
            return false;
        }
        if (size == out.size()) return false;
        out[size++] = c;
    }
    return true;
}

std::uint64_t seconds_since_1970(const struct stat& info) {
    return info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

bool is_hidden_name(const char* name) { return name[0] == '.'; }

using detail::name_text;

// Asks the kernel to back a large fresh block with memory in one call, which is far cheaper
// than one page fault per page while the block is filled. Only a hint: failures are ignored.
void prefault(void* data, std::size_t size) {
    constexpr std::uintptr_t kPage = 4096;
    if (size < 64 * kPage) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// What the listings found, kept compact until the entries are built: the folders, one small
// record per file, and the names' text one after another.
struct Listing {
    struct Folder {
        std::string text;  // the folder's text followed by "/"
        std::string label;
    };
    struct File {
        std::uint64_t size;
        std::uint64_t modified;
        std::size_t name_offset;
        std::uint32_t name_length;
        std::uint32_t folder;
    };
    std::vector<Folder> folders;
    std::vector<File> files;
    std::string names;
    // Folders listed only up to the limit of entries.
    std::vector<std::string> cut;

    Listing() {
        files.reserve(4096);
        names.reserve(64 * 1024);
    }

    void add_name(std::string_view bytes) {
        if (detail::is_ascii(bytes)) names.append(bytes);
        else names.append(valid_utf8(bytes));
    }

    std::string_view name_of(const File& file) const { return {names.data() + file.name_offset, file.name_length}; }

    std::vector<FileEntry> entries() const {
        std::vector<FileEntry> out;
        out.reserve(files.size());
        prefault(out.data(), files.size() * sizeof(FileEntry));
        for (const File& file : files) {
            const Folder& folder = folders[file.folder];
            const std::string_view name = name_of(file);
            FileEntry& entry = out.emplace_back();
            entry.name.assign(name);
            entry.size = file.size;
            entry.modified = file.modified;
            entry.file_type.assign(file_category(name.substr(name.rfind('/') + 1)));
            entry.device_folder = folder.label;
            entry.full_path.reserve(folder.text.size() + name.size());
            entry.full_path.append(folder.text).append(name);
        }
        return out;
    }
};

// Adds each regular file a walk meets to `listing`, under the folder `folder_index`, and notes
// the folders listed only up to the limit of entries.
class ListingVisitor : public detail::TreeVisitor {
public:
    ListingVisitor(Listing& listing, std::uint32_t folder_index) : listing_(listing), folder_index_(folder_index) {}

    void file(int, std::string_view prefix, std::string_view name, const struct stat& info) override {
        const std::size_t offset = listing_.names.size();
        listing_.names.append(prefix);
        listing_.add_name(name);
        const std::size_t length = listing_.names.size() - offset;
        if (length > kMaxPathBytes) {  // no partner could take it
            listing_.names.resize(offset);
            return;
        }
        listing_.files.push_back({static_cast<std::uint64_t>(info.st_size), seconds_since_1970(info), offset,
                                  static_cast<std::uint32_t>(length), folder_index_});
    }

    // Folders that cannot be opened or read are left out as before; only the cut ones are told.
    void incomplete(std::string_view prefix, int errnum) override {
        if (errnum == 0) listing_.cut.push_back(listing_.folders[folder_index_].text + std::string(prefix));
    }

private:
    Listing& listing_;
    std::uint32_t folder_index_;
};

// Adds the files of the open folder `folder_fd` (taken over and closed) and of its subfolders,
// each under its path relative to that folder.
void list_open_folder(int folder_fd, std::string folder_text, std::string label, Listing& listing,
                      const ScanLimits& limits = {}) {
    const auto folder_index = static_cast<std::uint32_t>(listing.folders.size());
    listing.folders.push_back({std::move(folder_text), std::move(label)});
    ListingVisitor visitor(listing, folder_index);
    detail::walk_tree(folder_fd, {}, 0, limits, visitor);
}

// Tells of each folder that was listed only up to the limit.
void report_cut(const Listing& listing, const ScanLimits& limits) {
    for (const auto& folder : listing.cut) {
        std::fprintf(stderr, "Listed only the first %zu entries of the folder %s\n", limits.entries, folder.c_str());
    }
}

int open_folder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::string folder_text_with_separator(std::string text) {
    if (text.empty() || text.back() != '/') text.push_back('/');
    return text;
}

}  // namespace

std::string_view file_category(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return kOther;  // no extension
    std::array<char, kLongestExtension> lowered{};
    std::size_t size = 0;
    if (!lower_extension(file_name.substr(dot + 1), lowered, size)) return kOther;
    const std::string_view extension(lowered.data(), size);
    for (const auto& category : kCategories) {
        if (category.extension == extension) return category.type;
    }
    return kOther;
}

std::optional<fs::path> custom_folder(const FolderScan& scan) {
    const std::string& custom = scan.custom_path;
    if (custom.empty() || detail::has_nul(custom)) return std::nullopt;
    struct stat info {};
    if (::stat(custom.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return fs::path(custom);
}

std::vector<FileEntry> scan_folder(const fs::path& folder, const std::string& label, const ScanLimits& limits) {
    Listing listing;
    const int fd = open_folder(folder.c_str());
    if (fd >= 0) list_open_folder(fd, folder_text_with_separator(path_text(folder)), label, listing, limits);
    report_cut(listing, limits);
    return listing.entries();
}

Result<std::vector<FileEntry>> list_chosen_folder(std::string_view folder_path) {
    using R = Result<std::vector<FileEntry>>;
    const auto folder = custom_folder({"", std::string(folder_path)});
    if (!folder) return R::failure("Not a folder: " + valid_utf8(folder_path));
    const fs::path clean = folder->has_filename() ? *folder : folder->parent_path();
    const std::string prefix = path_text(clean.filename()) + "/";
    auto entries = scan_folder(clean, "");
    for (auto& entry : entries) entry.name.insert(0, prefix);
    return R::success(std::move(entries));
}

namespace {

// Opens the folder `name` inside the open folder `parent_fd` (taken over and closed).
int open_inside(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(parent_fd);
    return fd;
}

// Lists every device folder (custom folders first, replacing their default folder while they
// exist), or with `inner` the folder of that name inside each, labelled "{label}/{inner}".
std::vector<FileEntry> list_device_folders(const std::vector<FolderScan>& custom_scans, const Environment& env,
                                           const char* inner, const ScanLimits& limits = {}) {
    Listing listing;
    std::vector<std::string_view> hidden;
    const auto list = [&](int fd, std::string folder_text, std::string label) {
        if (inner != nullptr) {
            fd = fd < 0 ? fd : open_inside(fd, inner);
            folder_text.append(inner).push_back('/');
            label.append("/").append(inner);
        }
        if (fd >= 0) list_open_folder(fd, std::move(folder_text), std::move(label), listing, limits);
    };

    for (const auto& scan : custom_scans) {
        if (!custom_folder(scan)) continue;
        const std::string& custom = scan.custom_path;
        hidden.push_back(scan.device_folder);
        list(open_folder(custom.c_str()), folder_text_with_separator(path_text(custom)), custom);
    }

    const fs::path root = sync_root(env);
    if (DIR* root_dir = ::opendir(root.c_str())) {
        const int root_fd = ::dirfd(root_dir);
        const std::string root_text = folder_text_with_separator(path_text(root));
        while (const dirent* item = ::readdir(root_dir)) {
            const char* name = item->d_name;
            if (is_hidden_name(name)) continue;  // also the temp folder
            if (item->d_type != DT_DIR) {
                // Links to folders count as folders; a file system that does not say the
                // type needs the query too.
                if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) continue;
                struct stat info {};
                if (::fstatat(root_fd, name, &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
            }
            std::string label = name_text(std::string_view(name, std::strlen(name)));
            if (std::find(hidden.begin(), hidden.end(), label) != hidden.end()) continue;
            const int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string folder_text = root_text + label + "/";
            list(fd, std::move(folder_text), std::move(label));
        }
        ::closedir(root_dir);
    }

    report_cut(listing, limits);
    // Newest first; entries with equal times keep the order in which they were listed, which
    // is the order of their names in the listing's text.
    std::sort(listing.files.begin(), listing.files.end(), [](const Listing::File& a, const Listing::File& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name_offset < b.name_offset;
    });
    return listing.entries();
}

}  // namespace

std::vector<FileEntry> list_synced_files(const std::vector<FolderScan>& custom_scans, const Environment& env) {
    return list_device_folders(custom_scans, env, nullptr);
}

std::vector<FileEntry> list_top_files(const std::vector<FolderScan>& custom_scans, const Environment& env) {
    ScanLimits limits;
    limits.depth = 1;
    return list_device_folders(custom_scans, env, nullptr, limits);
}

std::vector<FileEntry> list_versions(const std::vector<FolderScan>& custom_scans, const Environment& env) {
    return list_device_folders(custom_scans, env, kVersionsFolderName.data());
}

}  // namespace tarvo::store
