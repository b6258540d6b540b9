/*
 * Drives the store's delete, move, copy, open and free-space functions against real files and
 * checks both the returned result and what is left on disk. Each test builds its own ScratchHome,
 * lays out files under the sync root inside it, and passes home.env() so the functions work on
 * that tree. The local sync_root_of has to name the same root the store derives from that
 * environment, since expected paths are built from it. Many failures are compared by their full
 * text, so rewording a message in the store means changing the expectation here too.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "scratch.hpp"
#include "tarvo/store/file_store.hpp"

namespace fs = std::filesystem;
using namespace tarvo::store;
using tarvo::test::ScratchHome;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so
// comparing with non-empty text also proves that the file exists.
std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path sync_root_of(const ScratchHome& home) { return home.path() / "Downloads" / "TarvoSync"; }

}  // namespace

TEST(DeleteFile, DeletesOnceThenSucceedsOnNothing) {
    ScratchHome home;
    const fs::path file = sync_root_of(home) / "Laptop" / "a.txt";
    ScratchHome::write(file, "x");
    fs::permissions(file, fs::perms::owner_read);  // read-only files are deleted all the same
    // On POSIX, removing a file needs write permission on its folder, not on the file, so the
    // read-only mode set above is no obstacle.
    EXPECT_TRUE(delete_file("Laptop", "a.txt", home.env()).ok());
    EXPECT_FALSE(fs::exists(file));
    // Deletion can be repeated: a file already gone and a device folder that was not created both
    // count as success.
    EXPECT_TRUE(delete_file("Laptop", "a.txt", home.env()).ok());
    EXPECT_TRUE(delete_file("NeverMade", "a.txt", home.env()).ok());
}

TEST(DeleteFile, AFileInSubfoldersGoesWithTheFoldersItLeavesEmpty) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop";
    ScratchHome::write(folder / "a" / "keep.txt", "k");
    ScratchHome::write(folder / "a" / "b" / "c" / "gone.txt", "g");
    // Cleanup climbs from the deleted file: c is empty and goes, then b, and it stops at a because
    // keep.txt is still in it.
    ASSERT_TRUE(delete_file("Laptop", "a/b/c/gone.txt", home.env()).ok());
    EXPECT_FALSE(fs::exists(folder / "a" / "b"));
    EXPECT_TRUE(fs::exists(folder / "a" / "keep.txt"));
    EXPECT_TRUE(delete_file("Laptop", "a/b/c/gone.txt", home.env()).ok()) << "nothing there is fine";

    // A person's empty folders stay when the file named was never there.
    fs::create_directories(folder / "Projects" / "2024" / "drafts");
    // Success here must not trigger the cleanup of empty folders, which belongs to a deletion that
    // really removed something.
    ASSERT_TRUE(delete_file("Laptop", "Projects/2024/drafts/never.txt", home.env()).ok());
    EXPECT_TRUE(fs::is_directory(folder / "Projects" / "2024" / "drafts"));
}

TEST(DeleteFile, ALinkOnTheWayIsNotFollowed) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop";
    const fs::path outside = home.path() / "outside";
    ScratchHome::write(outside / "x.txt", "mine");
    fs::create_directories(folder);
    fs::create_directory_symlink(outside, folder / "linked");
    // A link is no folder of the tree: there is nothing at that path to delete.
    EXPECT_TRUE(delete_file("Laptop", "linked/x.txt", home.env()).ok());
    // The ok result alone would look the same if the linked file had been deleted, so the content
    // outside the tree is the real proof.
    EXPECT_EQ(content_of(outside / "x.txt"), "mine");
}

TEST(MoveFile, MovesOnlyTheCopyLastExchangedToAFreePath) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop";
    // Writes the file first and sets its times afterwards, because a later write would replace the
    // time. The returned stamp holds the size in bytes and the modification time in whole seconds,
    // the pair move_file compares with the file on disk.
    const auto stamped = [&](const fs::path& file, const std::string& content, std::time_t seconds) {
        ScratchHome::write(file, content);
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        return FileStamp{content.size(), static_cast<std::uint64_t>(seconds)};
    };
    // The stamp is {5, 1'700'000'000}: five bytes of content and the time just set.
    const FileStamp exchanged = stamped(folder / "Old" / "x" / "photo.jpg", "bytes", 1'700'000'000);
    ScratchHome::write(folder / "taken" / "photo.jpg", "other");
    // The content is 11 bytes long, the same size the first case expects, so only the time, 500
    // seconds later, tells that the file was changed.
    stamped(folder / "edited.txt", "edited here", 1'700'000'500);
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, folder / "linked");

    // Order matters: the three middle cases share a source with the last one, which moves it away.
    // A refused move therefore has to leave photo.jpg and its time untouched, or the last case
    // fails.
    const struct { const char* what; std::string from, to; FileStamp expected; bool ok; } cases[] = {
        {"changed since it was exchanged", "edited.txt", "moved.txt", {11, 1'700'000'000}, false},
        {"something at the new path", "Old/x/photo.jpg", "taken/photo.jpg", exchanged, false},
        {"a link on the way", "Old/x/photo.jpg", "linked/photo.jpg", exchanged, false},
        {"a path that leaves the folder", "Old/x/photo.jpg", "../photo.jpg", exchanged, false},
        {"the copy last exchanged", "Old/x/photo.jpg", "New/y/photo.jpg", exchanged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = move_file("Laptop", c.from, c.to, c.expected, home.env());
        EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    }
    EXPECT_EQ(content_of(folder / "New" / "y" / "photo.jpg"), "bytes");
    EXPECT_FALSE(fs::exists(folder / "Old")) << "the folders it left empty go";
    EXPECT_EQ(content_of(folder / "taken" / "photo.jpg"), "other");
    EXPECT_EQ(content_of(folder / "edited.txt"), "edited here");
    // An empty folder shows that the refused move through the link wrote nothing to the place it
    // points at.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(DeleteFile, RefusesFoldersAndBadNames) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop" / "photos";
    ScratchHome::write(folder / "p.jpg", "x");
    // The first row has valid names but leads to a folder, so the system's EISDIR text comes back.
    // The other two are refused for their names, quoted in the message; followed literally,
    // "../Laptop" would lead back to the device folder itself.
    const struct { std::string device, name, error; } cases[] = {
        {"Laptop", "photos", "Is a directory (os error 21)"},
        {"Laptop", "../Laptop", "Invalid file name: \"../Laptop\""},
        {"..", "photos", "Invalid device folder: \"..\""},
    };
    for (const auto& c : cases) {
        const auto result = delete_file(c.device, c.name, home.env());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(fs::exists(folder / "p.jpg"));
}

TEST(CopyFileLocally, CopiesNothingWhenTheSourceIsAlreadyInTheFolder) {
    ScratchHome home;
    const fs::path root = sync_root_of(home);
    ScratchHome::write(root / "Laptop" / "a.txt", "a");
    ScratchHome::write(root / "Laptop" / "sub" / "b.txt", "b");
    fs::create_directory_symlink(root / "Laptop", home.path() / "link-to-laptop");
    // Gives Lap one entry, so the folder exists when its entries are counted; the copy must then
    // bring the count from 1 to 2.
    ScratchHome::write(root / "Lap" / "keep.txt", "");

    const struct { fs::path source; std::string device; bool copies; } cases[] = {
        {root / "Laptop" / "a.txt", "Laptop", false},
        {root / "Laptop" / "sub" / "b.txt", "Laptop", false},
        {home.path() / "link-to-laptop" / "a.txt", "Laptop", false},   // same file through a link
        {root / "Laptop" / "." / "a.txt", (root / "Laptop").string(), false},
        {root / "Laptop" / "a.txt", "Lap", true},                        // a name prefix is not a parent
    };
    for (const auto& c : cases) {
        // Joining an absolute path replaces the left side, so the row that gives the device as a
        // full path still yields that very folder.
        const fs::path target_folder = root / c.device;
        const auto before = std::distance(fs::directory_iterator(target_folder), {});
        const auto result = copy_file_locally(c.source.string(), c.device, "a.txt", home.env());
        ASSERT_TRUE(result.ok()) << c.source << ": " << result.error();
        // The path comes back as the caller spelled it: the link row keeps link-to-laptop and the
        // dotted row keeps its "." component.
        if (!c.copies) EXPECT_EQ(result.value(), c.source.string());  // the file that is already kept
        EXPECT_EQ(std::distance(fs::directory_iterator(target_folder), {}), before + (c.copies ? 1 : 0)) << c.source;
    }
    EXPECT_EQ(content_of(root / "Lap" / "a.txt"), "a");
}

TEST(CopyFileLocally, KeepsEachCopyUnderAFreeNameWithTimeAndPermissions) {
    ScratchHome home;
    const fs::path source = home.path() / "outside" / "report.pdf";
    ScratchHome::write(source, "pdf bytes");
    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a copy that
    // does not carry the permissions over is noticed.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Access time comes first, modification time second. They differ in both seconds and
    // nanoseconds, so swapping them or rounding to whole seconds fails the checks below.
    const struct timespec times[2] = {{1'000'000'000, 123'456'789}, {1'100'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    // The device folder does not exist yet and is made first. Each call tells where its copy is.
    const fs::path folder = sync_root_of(home) / "New" / "Phone";
    const auto first = copy_file_locally(source.string(), "New/Phone", "report.pdf", home.env());
    const auto second = copy_file_locally(source.string(), "New/Phone", "report.pdf", home.env());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), (folder / "report.pdf").string());
    // The first copy holds the plain name, so the second gets a number before the extension, and
    // numbering starts at 2.
    EXPECT_EQ(second.value(), (folder / "report (2).pdf").string());
    for (const char* name : {"report.pdf", "report (2).pdf"}) {
        const fs::path copy = folder / name;
        EXPECT_EQ(content_of(copy), "pdf bytes") << name;
        struct stat info {};
        ASSERT_EQ(::stat(copy.c_str(), &info), 0) << name;
        // The mask drops the file type bits from st_mode and keeps the permission, set-id and
        // sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec) << name;
        EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec) << name;
    }
    EXPECT_FALSE(fs::exists(folder / "report (3).pdf"));
}

TEST(CopyFileLocally, AFileInSubfoldersIsKeptInThemOrWhereItAlreadyLies) {
    ScratchHome home;
    const fs::path group = sync_root_of(home) / "SharedGroup";
    ScratchHome::write(group / "album" / "one.jpg", "in place");
    // The source already lies in the group's folder at the requested name, so its own path is the
    // answer and no numbered copy is made.
    const auto already = copy_file_locally((group / "album" / "one.jpg").string(), "SharedGroup", "album/one.jpg", home.env());
    ASSERT_TRUE(already.ok()) << already.error();
    EXPECT_EQ(already.value(), (group / "album" / "one.jpg").string());

    ScratchHome::write(home.path() / "picked" / "two.jpg", "from outside");
    // The album folder exists but new does not; it is made on the way to the copy.
    const auto copied = copy_file_locally((home.path() / "picked" / "two.jpg").string(), "SharedGroup", "album/new/two.jpg", home.env());
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied.value(), (group / "album" / "new" / "two.jpg").string());
    EXPECT_EQ(content_of(group / "album" / "new" / "two.jpg"), "from outside");
}

TEST(CopyFileLocally, FailureTexts) {
    ScratchHome home;
    ScratchHome::write(home.path() / "src.txt", "x");
    ScratchHome::write(home.path() / "plain-file", "");
    fs::create_directories(home.path() / "a-folder");
    // Left unnormalized on purpose: the expected message repeats this string exactly, so the store
    // must report the path as given, not a cleaned one.
    const std::string missing = home.path().string() + "/./nowhere/../gone.txt";
    const fs::path fifo = home.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string special = "Not a regular file (pipes, devices and sockets cannot be sent): ";
    // Each row breaks one thing. An empty source counts as missing and leaves nothing after the
    // colon, and the device folder below plain-file fails with ENOTDIR because its parent is a
    // regular file.
    const struct { std::string source, device, name, error; } cases[] = {
        {fifo.string(), "Laptop", "pipe", special + fifo.string()},  // would block without a writer
        {"/dev/urandom", "Laptop", "urandom", special + "/dev/urandom"},  // would never end
        {missing, "Laptop", "gone.txt", "الملف المصدر غير موجود: " + missing},
        {"", "Laptop", "gone.txt", "الملف المصدر غير موجود: "},
        {(home.path() / "src.txt").string(), (home.path() / "plain-file" / "sub").string(), "src.txt",
         "Failed to create final directory: Not a directory (os error 20)"},
        {(home.path() / "a-folder").string(), "Laptop", "a-folder", "Failed to copy file: Is a directory (os error 21)"},
        {(home.path() / "src.txt").string(), "Laptop", "a:b", "Invalid file name: \"a:b\""},
    };
    for (const auto& c : cases) {
        const auto result = copy_file_locally(c.source, c.device, c.name, home.env());
        ASSERT_FALSE(result.ok()) << c.source;
        EXPECT_EQ(result.error(), c.error);
    }
    // The failed copy of a folder must not leave an empty target of that name behind.
    EXPECT_FALSE(fs::exists(sync_root_of(home) / "Laptop" / "a-folder"));
}

TEST(DeviceFolders, CreateOpenAndFind) {
    ScratchHome home;
    const fs::path root = sync_root_of(home);
    EXPECT_TRUE(create_device_folder("Work/Projects", home.env()).ok());
    EXPECT_TRUE(fs::is_directory(root / "Work" / "Projects"));
    // Creating a folder that exists is a success, so callers need not check first.
    EXPECT_TRUE(create_device_folder("Work/Projects", home.env()).ok());

    // Nothing has made this folder yet, so asking to open it has to create it before its path is
    // returned.
    const auto opened = device_folder_to_open("Never-Received", home.env());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), root / "Never-Received");
    EXPECT_TRUE(fs::is_directory(opened.value()));

    ScratchHome::write(home.path() / "plain-file", "");
    const auto refused = create_device_folder((home.path() / "plain-file" / "x").string(), home.env());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not a directory (os error 20)");

    ScratchHome::write(root / "Laptop" / "a & b.txt", "");
    EXPECT_EQ(file_to_open("Laptop", "a & b.txt", home.env()).value(), root / "Laptop" / "a & b.txt");
    EXPECT_EQ(file_to_open("Laptop", "missing.txt", home.env()).error(), "الملف غير موجود");
    EXPECT_EQ(existing_path((root / "Laptop" / "a & b.txt").string()).value(), root / "Laptop" / "a & b.txt");
    EXPECT_EQ(existing_path((root / "Laptop" / "missing.txt").string()).error(), "الملف غير موجود");
    // The explicit length 7 keeps the embedded null byte. A C call would stop there and see
    // "/tmp", which normally exists, so the error shows that the whole string counts.
    EXPECT_EQ(existing_path(std::string("/tmp\0/x", 7)).error(), "الملف غير موجود");
}

TEST(FreeSpace, AsksTheNearestExistingFolderAndReportsFailures) {
    ScratchHome home;
    std::error_code error;
    const std::uint64_t here = available_bytes(home.path(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_GT(here, 0u);
    // Other programs write meanwhile: the answers agree within a margin, not to the byte.
    constexpr std::uint64_t kDrift = 256ull << 20;
    // Both comparisons add the margin instead of subtracting it: with less than 256 MiB free, here
    // - kDrift would wrap around to a huge unsigned number and reject good answers.
    const auto near_here = [&](std::uint64_t value) { return value + kDrift > here && value < here + kDrift; };

    const struct {
        const char* what;
        std::string device_folder;
    } reachable[] = {
        {"a device folder not made yet", "Laptop"},
        {"a custom folder whose parents are missing too", (home.path() / "a" / "b" / "c").string()},
        {"the shared group's folder", "SharedGroup"},
    };
    // None of these folders exists, so the figure comes from the closest existing parent; for
    // a/b/c that is the scratch home itself.
    for (const auto& c : reachable) {
        SCOPED_TRACE(c.what);
        const auto free = free_space(c.device_folder, home.env());
        ASSERT_TRUE(free.ok()) << free.error();
        EXPECT_TRUE(near_here(free.value())) << free.value() << " against " << here;
    }

    // Compared with the resolver's own error rather than a literal, so both functions must refuse
    // a bad folder in the same words.
    EXPECT_EQ(free_space("..", home.env()).error(), resolve_device_folder("..", home.env()).error());
    // A link that points at itself is no missing folder: its error is reported, not walked past.
    const fs::path loop = home.path() / "loop";
    fs::create_symlink(loop, loop);
    EXPECT_EQ(free_space(loop.string(), home.env()).error(), os_error_text(ELOOP));
    // Here the loop is a parent of the path rather than the path itself. The returned number is
    // ignored because the error code carries the answer.
    available_bytes(loop / "inside", error);
    EXPECT_EQ(error.value(), ELOOP);
}

// The page counts what it admits per file system: folders share one exactly when they lie on the
// same one, whether they exist yet or not.
TEST(FreeSpace, NamesTheFileSystemOfTheFolderAndOfTheTemporaryFolder) {
    ScratchHome home;
    std::error_code error;
    const Disk here = disk_of(home.path(), error);
    ASSERT_FALSE(error) << error.message();
    for (const std::string folder : {std::string("Laptop"), std::string("SharedGroup"), (home.path() / "a" / "b").string()}) {
        SCOPED_TRACE(folder);
        const auto room = folder_room(folder, home.env());
        ASSERT_TRUE(room.ok()) << room.error();
        EXPECT_EQ(room.value().folder.device, here.device);
        // Holds as long as the temporary folder found through home.env() shares a file system with
        // the scratch home.
        EXPECT_EQ(room.value().temp.device, here.device);
        EXPECT_GT(room.value().folder.free, 0u);
    }

    // A custom folder on another file system (a memory one, where the machine has it).
    const fs::path other = "/dev/shm";
    const Disk there = disk_of(other, error);
    // GTEST_SKIP returns from the test, so what follows runs only where a second file system is
    // present.
    if (error || there.device == here.device) GTEST_SKIP() << "no second file system at " << other;
    // Neither tarvo-missing nor Laptop is expected to exist, so the device is that of /dev/shm,
    // while the temporary folder stays with the scratch home: one answer names two file systems.
    const auto room = folder_room((other / "tarvo-missing" / "Laptop").string(), home.env());
    ASSERT_TRUE(room.ok()) << room.error();
    EXPECT_EQ(room.value().folder.device, there.device);
    EXPECT_EQ(room.value().temp.device, here.device);
    EXPECT_EQ(folder_room("..", home.env()).error(), resolve_device_folder("..", home.env()).error());
}
