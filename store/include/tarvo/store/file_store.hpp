#pragma once
// The file commands of the host that need no desktop: chunked writing and reading, the folder
// scan, and single-step file operations. Each takes its arguments already decoded and answers
// with a value or the plain error text the UI layer sees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/paths.hpp"

namespace tarvo::store {

struct Done {};  // the value of a command that only acts (null on the wire)

// The length and the last-write time (whole seconds since 1970) of a file.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (links followed); nullopt for anything else.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Where an arriving file goes when its name is taken or free.
enum class Arrival {
    Plain,     // the name is free
    Replace,   // the file there is the one last exchanged, unchanged: it moves to ".versions"
    KeepBoth,  // anything else: the arriving file takes a free numbered name
};

// `taken`: something is at the name; `current`: the stamp of the regular file there, if it is
// one; `recorded`: what the file last exchanged under that name looked like, if known.
Arrival place_arrival(bool taken, const std::optional<FileStamp>& current, const std::optional<FileStamp>& recorded);

// The name in ".versions" of a replaced copy: "{stem}~{YYYYMMDD-HHMMSS}{extension}" with the
// copy's own last-write time in local time, cut to fit a name.
std::string version_name(std::string_view file_name, std::uint64_t modified);

// ---- chunked writing and reading ----

// Appends `chunk` to the temporary file of `temp_id` (emptied first when `is_first`, or when
// missing); with `is_last` moves it into the device folder and returns that path as text,
// otherwise returns "Chunk saved". The final name is the name asked for when it is free; when
// a file there still has the stamp `replace` (the version last exchanged), the arriving file
// replaces it and the old one moves to the folder's ".versions"; otherwise a free numbered name.
// `file_name` may be a relative path ("a/b/c.txt", see check_relative_path): its folders are
// made inside the device folder without following any link on the way, and a replaced copy
// keeps them inside ".versions".
// With `exact`, the file takes only the name asked for: a name taken by anything but the copy
// with the stamp `replace` fails the call (kPlaceTaken), and the temporary file stays.
Result<std::string> save_file_chunk(std::string_view temp_id, std::string_view device_folder,
                                    std::string_view file_name, std::span<const std::uint8_t> chunk,
                                    bool is_first, bool is_last,
                                    const Environment& env = Environment::process(),
                                    const std::optional<FileStamp>& replace = std::nullopt, bool exact = false);

// How an exact save that found its name taken fails, followed by the name.
inline constexpr std::string_view kPlaceTaken = "Changed here meanwhile: ";

// The folders a finished file of `device_folder` goes through: the temp folder and the device
// folder, resolved once for many files (a bundle's), which then go by the overload below.
struct ArrivalFolders {
    fs::path temp;
    fs::path device;
};
Result<ArrivalFolders> arrival_folders(std::string_view device_folder, const Environment& env = Environment::process());

// save_file_chunk's last piece (with `is_first`, the whole file) into folders resolved before.
Result<std::string> save_file_chunk(std::string_view temp_id, const ArrivalFolders& folders, std::string_view file_name,
                                    std::span<const std::uint8_t> chunk, bool is_first,
                                    const Environment& env = Environment::process(),
                                    const std::optional<FileStamp>& replace = std::nullopt, bool exact = false);

// The path of the temporary file of `temp_id`, which must name one file in the temp folder.
Result<fs::path> temp_file_path(std::string_view temp_id, const Environment& env = Environment::process());

// Removes the temporary file of `temp_id`; missing is fine.
Result<Done> delete_temp_file(std::string_view temp_id, const Environment& env = Environment::process());

// One read of up to `length` bytes at `offset`; empty at or past the end. Pipes, devices and
// sockets are refused: they could block or never end.
Result<std::vector<std::uint8_t>> read_file_chunk(std::string_view file_path, std::uint64_t offset,
                                                  std::uint32_t length);

// Length in bytes; "الملف غير موجود" when nothing is at the path. Pipes, devices and sockets
// are refused.
Result<std::uint64_t> get_file_size(std::string_view file_path);

// ---- folder scan ----

struct FolderScan {
    std::string device_folder;
    std::string custom_path;
};

struct FileEntry {
    std::string name;  // the path relative to the device folder: the name itself at the top
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // whole seconds since 1970, 0 for earlier times
    std::string file_type;       // image, video, audio, document, book or other
    std::string device_folder;
    std::string full_path;
};

// The category of a file name by its extension.
std::string_view file_category(std::string_view file_name);

// The folder a scan request reads instead of its device folder: its custom path, while that
// names an existing folder (links followed).
std::optional<fs::path> custom_folder(const FolderScan& scan);

// How far a scan goes: folders are entered while a file's relative path keeps at most `depth`
// parts, and a folder with more than `entries` entries is listed up to that many (the log says so).
struct ScanLimits {
    std::size_t depth = kMaxPathLevels;
    std::size_t entries = 200'000;
};

// The files inside `folder` and its subfolders, each named by its path relative to `folder`
// ("a/b/c.txt"), labelled with `label`. Hidden names are skipped at every level; links are
// neither followed nor listed, nor are pipes, devices and sockets.
std::vector<FileEntry> scan_folder(const std::filesystem::path& folder, const std::string& label,
                                   const ScanLimits& limits = {});

// The files of a folder the user dropped or picked (links to it followed), each named by its
// path below the folder's parent: "Album/a.jpg", "Album/2024/b.jpg". Fails for anything but a
// folder.
Result<std::vector<FileEntry>> list_chosen_folder(std::string_view folder_path);

// Every device folder's files, custom folders first replacing their default folder, newest
// first (stable). Never fails.
std::vector<FileEntry> list_synced_files(const std::vector<FolderScan>& custom_scans,
                                         const Environment& env = Environment::process());

// The same for the files at the top of each device folder only (its ignore patterns among
// them): a look that costs a folder, not a tree.
std::vector<FileEntry> list_top_files(const std::vector<FolderScan>& custom_scans,
                                      const Environment& env = Environment::process());

// The same walk over the same device folders, but listing the replaced copies in each one's
// ".versions" folder, labelled "{label}/.versions".
std::vector<FileEntry> list_versions(const std::vector<FolderScan>& custom_scans,
                                     const Environment& env = Environment::process());

// ---- file operations ----

// Deletes `file_name`, which may be a relative path; links on the way are not followed. The
// folders of the path that this leaves empty are removed too, up to the device folder.
Result<Done> delete_file(std::string_view device_folder, std::string_view file_name,
                         const Environment& env = Environment::process());

// Keeps a copy of `source_path` in the device folder under a free name, and returns the path
// of the copy as text (the source's own path when it already lies there). Pipes, devices and
// sockets are refused.
// Moves the file at the relative path `from` to the relative path `to` in the device folder,
// when it is a regular file with the stamp `expected` (the copy last exchanged) and nothing is at
// `to`; the folders of `to` are made, those `from` leaves empty removed, and no link on the way
// is followed. Returns the new path as text.
Result<std::string> move_file(std::string_view device_folder, std::string_view from, std::string_view to,
                              const FileStamp& expected, const Environment& env = Environment::process());

// Moves the file at the relative path `file_name` into the device folder's ".versions" (its
// subfolders kept there, its name dated as a replaced copy's), when it is a regular file that
// still has the stamp `expected` (without one: whatever regular file is there); links on the way
// are not followed and the folders it leaves empty are removed. Returns the path it went to as text.
Result<std::string> set_aside(std::string_view device_folder, std::string_view file_name, const std::optional<FileStamp>& expected,
                              const Environment& env = Environment::process());

Result<std::string> copy_file_locally(std::string_view source_path, std::string_view device_folder,
                               std::string_view file_name, const Environment& env = Environment::process());

Result<Done> create_device_folder(std::string_view device_folder, const Environment& env = Environment::process());

// The folder to show for `open_device_sync_folder`, created when missing.
Result<std::filesystem::path> device_folder_to_open(std::string_view device_folder,
                                                    const Environment& env = Environment::process());

// The file to open for `open_file`; "الملف غير موجود" when nothing is there.
Result<std::filesystem::path> file_to_open(std::string_view device_folder, std::string_view file_name,
                                           const Environment& env = Environment::process());

// ---- free space ----

// A file system: its device number (st_dev), which two folders share exactly when they lie on
// the same one, and the bytes an unprivileged writer may still use on it.
struct Disk {
    std::uint64_t device = 0;
    std::uint64_t free = 0;
    bool operator==(const Disk&) const = default;
};

// The file system that holds `path`, or that of its nearest existing parent when `path` does not
// exist yet. `error` is set on failure.
Disk disk_of(const fs::path& path, std::error_code& error);

// The bytes left on disk_of(path).
std::uint64_t available_bytes(const fs::path& path, std::error_code& error);

// Where a file arriving into `device_folder` takes room: the temporary folder's file system,
// where it is written, and the folder's own, where it is moved at the end (the same one, or
// another disk for a custom folder).
struct FolderRoom {
    Disk temp;
    Disk folder;
};
Result<FolderRoom> folder_room(std::string_view device_folder, const Environment& env = Environment::process());

// The room for a file arriving into `device_folder`: the smaller of what the folder's file
// system and the temporary folder's file system have left, since the file is written in the
// one and then moved into the other.
Result<std::uint64_t> free_space(std::string_view device_folder, const Environment& env = Environment::process());

// `file_path` when something exists there (for dragging it out), else "الملف غير موجود".
Result<std::filesystem::path> existing_path(std::string_view file_path);

}  // namespace tarvo::store
