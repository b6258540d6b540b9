// The folder scan: the files of every device folder in one list, newest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "posix_file.hpp"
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

// Appends the files directly inside the open folder `folder_fd` (taken over and closed).
// `folder_text` is the folder's text followed by "/".
void scan_open_folder(int folder_fd, const std::string& folder_text, const std::string& label,
                      std::vector<FileEntry>& out) {
    DIR* listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        ::close(folder_fd);
        return;
    }
    while (const dirent* item = ::readdir(listing)) {
        const char* name = item->d_name;
        if (is_hidden_name(name) || item->d_type == DT_DIR) continue;  // folders are not entered
        // The one query per file: its type (following links), length and last-write time.
        struct stat info {};
        if (::fstatat(folder_fd, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;

        FileEntry& entry = out.emplace_back();
        entry.name = valid_utf8(std::string_view(name, std::strlen(name)));
        entry.size = static_cast<std::uint64_t>(info.st_size);
        entry.modified = seconds_since_1970(info);
        entry.file_type = file_category(entry.name);
        entry.device_folder = label;
        entry.full_path.reserve(folder_text.size() + entry.name.size());
        entry.full_path.append(folder_text).append(entry.name);
    }
    ::closedir(listing);  // closes folder_fd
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

std::vector<FileEntry> scan_folder(const fs::path& folder, const std::string& label) {
    std::vector<FileEntry> entries;
    const int fd = open_folder(folder.c_str());
    if (fd >= 0) scan_open_folder(fd, folder_text_with_separator(path_text(folder)), label, entries);
    return entries;
}

std::vector<FileEntry> list_synced_files(const std::vector<FolderScan>& custom_scans, const Environment& env) {
    std::vector<FileEntry> result;
    result.reserve(1024);
    std::vector<std::string_view> hidden;

    for (const auto& scan : custom_scans) {
        const std::string& custom = scan.custom_path;
        if (custom.empty() || detail::has_nul(custom)) continue;
        struct stat info {};
        if (::stat(custom.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        hidden.push_back(scan.device_folder);
        const int fd = open_folder(custom.c_str());
        if (fd >= 0) scan_open_folder(fd, folder_text_with_separator(path_text(custom)), custom, result);
    }

    const fs::path root = sync_root(env);
    if (DIR* listing = ::opendir(root.c_str())) {
        const int root_fd = ::dirfd(listing);
        const std::string root_text = folder_text_with_separator(path_text(root));
        while (const dirent* item = ::readdir(listing)) {
            const char* name = item->d_name;
            if (is_hidden_name(name)) continue;  // also the temp folder
            if (item->d_type != DT_DIR) {
                // Links to folders count as folders; a file system that does not say the
                // type needs the query too.
                if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) continue;
                struct stat info {};
                if (::fstatat(root_fd, name, &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
            }
            std::string label = valid_utf8(std::string_view(name, std::strlen(name)));
            if (std::find(hidden.begin(), hidden.end(), label) != hidden.end()) continue;
            const int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            scan_open_folder(fd, root_text + label + "/", label, result);
        }
        ::closedir(listing);
    }

    std::stable_sort(result.begin(), result.end(),
                     [](const FileEntry& a, const FileEntry& b) { return a.modified > b.modified; });
    return result;
}

}  // namespace tarvo::store
