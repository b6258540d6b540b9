/*
 * Checks the store's listing functions on real files. Each listing test builds a folder tree
 * inside its own ScratchHome, gives the files fixed modification times through make_file, calls a
 * listing function and compares the result with an expected list. The times matter because synced
 * files and versions come back newest first, so each expected list also states the order. Tests
 * whose order depends on the file system sort both sides before comparing.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "tarvo/store/file_store.hpp"

namespace fs = std::filesystem;
using namespace tarvo::store;
using tarvo::test::ScratchHome;

namespace {

// Writes `file` with `size` bytes and sets its modification time to `seconds` since 1970.
void make_file(const fs::path& file, long long seconds, std::size_t size = 1) {
    // The write must come before the time is set, since writing would move the modification time
    // to now. ScratchHome::write also creates the missing parent folders.
    ScratchHome::write(file, std::string(size, 'x'));
    // utimensat takes access time first and modification time second. Zero nanoseconds make files
    // given the same second compare as exactly equal.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // ASSERT in a helper only leaves the helper; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// "device_folder|name" of each entry, in result order.
std::vector<std::string> labels(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.device_folder + "|" + e.name);
    return out;
}

}  // namespace

TEST(FileCategory, ByLowerCasedExtension) {
    // Only the text after the last dot counts, so "archive.png.zip" is "other". A name ending in a
    // dot, or whose only dot comes first, has no extension. The escaped bytes in the "movie" name
    // are the Kelvin sign, which Unicode lower-cases to k; expecting "other" instead of "video"
    // pins lower-casing to ASCII letters.
    const struct { const char* name; const char* type; } cases[] = {
        {"A.JPG", "image"}, {"b.Pdf", "book"}, {"c.tar.gz", "other"}, {"README", "other"},
        {"photo.jpeg", "image"}, {"clip.MOV", "video"}, {"song.Flac", "audio"}, {"sheet.xlsx", "document"},
        {"notes.txt", "document"}, {"novel.azw3", "book"}, {"scan.tif", "other"}, {"data.csv", "other"},
        {"memo.", "other"}, {".png", "other"}, {"archive.png.zip", "other"}, {"movie.m\xE2\x84\xAAv", "video"},
        {"photo.jpgx", "other"}, {"photo.pngé", "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_category(c.name), c.type) << c.name;
}

TEST(ListSyncedFiles, ListsDeviceFoldersWithTheirSubfoldersWithoutHiddenNamesOrLinks) {
    // The times fall in the expected order: a.txt ends in 300, inner.txt in 200, s.png in 100,
    // linked.pdf in 050, and the file from before 1970 comes last.
    ScratchHome home;
    const fs::path root = home.path() / "Downloads" / "TarvoSync";
    make_file(root / "Laptop" / "a.txt", 1'700'000'300, 12);
    make_file(root / "Laptop" / ".hidden.txt", 1'700'000'200);
    make_file(root / "Laptop" / "sub" / "inner.txt", 1'700'000'200);
    make_file(root / ".cache" / "x.txt", 1'700'000'200);
    make_file(root / ".temp" / "K7Q2ZP0A", 1'700'000'200);
    make_file(root / "loose.txt", 1'700'000'200);                 // directly in the root
    make_file(root / "SharedGroup" / "s.png", 1'700'000'100);
    make_file(home.path() / "elsewhere" / "linked.pdf", 1'700'000'050);
    fs::create_directory_symlink(home.path() / "elsewhere", root / "Linked");  // a link to a folder counts
    // At 250 this target would land between a.txt and inner.txt if its link were listed, so a
    // wrongly followed link shows up in the comparison.
    make_file(home.path() / "outside" / "target.txt", 1'700'000'250, 7);
    fs::create_symlink(home.path() / "outside" / "target.txt", root / "SharedGroup" / "alias.txt");  // not listed
    make_file(root / "Old" / "before-1970.txt", -100);

    const auto entries = list_synced_files({{"SharedGroup", ""}}, home.env());
    EXPECT_EQ(labels(entries), (std::vector<std::string>{"Laptop|a.txt", "Laptop|sub/inner.txt", "SharedGroup|s.png",
                                                         "Linked|linked.pdf", "Old|before-1970.txt"}));
    const auto& a = entries[0];
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(a.modified, 1'700'000'300u);
    EXPECT_EQ(a.file_type, "document");
    EXPECT_EQ(a.full_path, (root / "Laptop" / "a.txt").string());
    EXPECT_EQ(entries[1].full_path, (root / "Laptop" / "sub" / "inner.txt").string());
    EXPECT_EQ(entries[4].modified, 0u) << "times before 1970 give 0";

    // The top of each folder only: what the ignore patterns and a quick look need.
    make_file(root / "Laptop" / ".tarvoignore", 1'700'000'400);
    // The new file has the latest time and so leads the list, although it is a dot file.
    // "sub/inner.txt" drops out because it lies one level down.
    EXPECT_EQ(labels(list_top_files({{"SharedGroup", ""}}, home.env())),
              (std::vector<std::string>{"Laptop|.tarvoignore", "Laptop|a.txt", "SharedGroup|s.png", "Linked|linked.pdf",
                                        "Old|before-1970.txt"}));
}

TEST(ScanFolder, DescendsWithinTheLimitsAndNeverFollowsALink) {
    ScratchHome home;
    const fs::path top = home.path() / "top";
    const fs::path outside = home.path() / "outside";
    make_file(outside / "secret.txt", 100);
    make_file(top / "صور" / "رحلة" / "1.JPG", 100);
    make_file(top / "写真" / "a.txt", 100);
    make_file(top / "a" / "b" / "c" / "deep.txt", 100);
    make_file(top / "a" / ".git" / "config", 100);
    make_file(top / ".tarvoignore", 100);              // listed at the top only
    make_file(top / "a" / ".tarvoignore", 100);
    // Links below the scanned folder are skipped, for folders and files alike. This differs from a
    // link placed directly in the sync root, which the test above expects to be listed as a device
    // folder.
    fs::create_directory_symlink(outside, top / "a" / "linked-folder");
    fs::create_symlink(outside / "secret.txt", top / "a" / "linked-file.txt");
    // A named pipe is neither a folder nor a regular file and must not appear. Its parent "a"
    // already exists from the files made above.
    ASSERT_EQ(::mkfifo((top / "a" / "pipe").c_str(), 0600), 0);
    for (int i = 0; i < 7; ++i) make_file(top / "many" / ("f" + std::to_string(i)), 100);

    // Directory order depends on the file system, so the names are sorted before they are
    // compared.
    const auto names = [&](const ScanLimits& limits) {
        std::vector<std::string> out;
        for (const auto& e : scan_folder(top, "T", limits)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The first limit counts path parts including the file name: at 3, "a/b/c/deep.txt" with four
    // parts drops out while "many/f0" with two stays. The second limit is far above the number of
    // files here, so it has no effect in these cases.
    const struct { const char* what; ScanLimits limits; std::vector<std::string> expected; } cases[] = {
        {"every level", {}, {".tarvoignore", "a/b/c/deep.txt", "many/f0", "many/f1", "many/f2", "many/f3", "many/f4", "many/f5", "many/f6",
                             "صور/رحلة/1.JPG", "写真/a.txt"}},
        {"paths of at most three parts", {3, 200'000}, {".tarvoignore", "many/f0", "many/f1", "many/f2", "many/f3", "many/f4", "many/f5", "many/f6",
                                                         "صور/رحلة/1.JPG", "写真/a.txt"}},
        {"paths of one part", {1, 200'000}, {".tarvoignore"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(c.limits), expected);
    }
    // A folder over the limit is listed up to it, whichever entries come first; the others in full.
    const auto limited = names({64, 5});
    EXPECT_EQ(std::count_if(limited.begin(), limited.end(), [](const std::string& n) { return n.rfind("many/", 0) == 0; }), 5);
    // Five of the seven files in "many", plus .tarvoignore, deep.txt, 1.JPG and a.txt, make nine.
    // The limit therefore applies to each folder and not to the whole scan.
    EXPECT_EQ(limited.size(), 9u);
    const auto entries = scan_folder(top, "T");
    const auto photo = std::find_if(entries.begin(), entries.end(), [](const FileEntry& e) { return e.name == "صور/رحلة/1.JPG"; });
    // ASSERT stops the test here, because the checks below dereference the iterator.
    ASSERT_NE(photo, entries.end());
    EXPECT_EQ(photo->file_type, "image");
    EXPECT_EQ(photo->full_path, (top / "صور" / "رحلة" / "1.JPG").string());
}

TEST(ListChosenFolder, NamesEachFileFromTheFolderOnAndRefusesAFile) {
    ScratchHome home;
    const fs::path album = home.path() / "Album 2024";
    make_file(album / "a.jpg", 100);
    make_file(album / "رحلة" / "b.jpg", 200);
    // A path with a trailing slash has an empty last component, yet both spellings must give names
    // that start with "Album 2024".
    for (const std::string path : {album.string(), album.string() + "/"}) {
        const auto listed = list_chosen_folder(path);
        ASSERT_TRUE(listed.ok()) << listed.error();
        auto names = labels(listed.value());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"|Album 2024/a.jpg", "|Album 2024/رحلة/b.jpg"}));
        for (const auto& entry : listed.value()) {
            // Names are relative to the parent of the chosen folder, so joining them to that
            // parent gives the full path, with no doubled slash for the second spelling.
            EXPECT_EQ(entry.full_path, (home.path() / entry.name).string());
        }
    }
    // A file and a missing path are both reported through the result, which is not ok.
    EXPECT_FALSE(list_chosen_folder((album / "a.jpg").string()).ok());
    EXPECT_FALSE(list_chosen_folder((home.path() / "missing").string()).ok());
}

TEST(ListSyncedFiles, CustomFolderReplacesItsDefaultFolderWhileItExists) {
    // The default folder's d.txt has time 300 and would come first if it were listed beside the
    // custom folder's c.txt at 200. The "laptop" folder stays in every case, as folder names are
    // matched with their case; this needs a file system that keeps the two names apart.
    const struct {
        const char* what;
        bool custom_exists;
        const char* custom_suffix;  // appended to the custom folder's path in the request
        std::vector<std::string> expected;
    } cases[] = {
        {"existing custom folder hides Laptop but not laptop", true, "", {"{custom}|c.txt", "laptop|l.txt"}},
        {"a trailing separator is kept in the label only", true, "/", {"{custom}/|c.txt", "laptop|l.txt"}},
        {"missing custom folder hides nothing", false, "", {"Laptop|d.txt", "laptop|l.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home for each case keeps the custom folder of an earlier case from existing in
        // the last one.
        ScratchHome home;
        const fs::path root = home.path() / "Downloads" / "TarvoSync";
        const fs::path custom = home.path() / "custom";
        make_file(root / "Laptop" / "d.txt", 300);
        make_file(root / "laptop" / "l.txt", 100);
        if (c.custom_exists) make_file(custom / "c.txt", 200);
        const std::string custom_text = custom.string() + c.custom_suffix;

        const auto entries = list_synced_files({{"Laptop", custom_text}}, home.env());
        std::vector<std::string> expected;
        for (std::string e : c.expected) {
            // The scratch path is random, so the table holds a marker of 8 characters that is
            // replaced here.
            if (e.rfind("{custom}", 0) == 0) e.replace(0, 8, custom.string());
            expected.push_back(e);
        }
        EXPECT_EQ(labels(entries), expected);
        // The full path has a single separator even when the request ended in one.
        if (c.custom_exists) EXPECT_EQ(entries[0].full_path, (custom / "c.txt").string());
    }
}

TEST(ListSyncedFiles, NewestFirstAndEqualTimesKeepTheirOrder) {
    ScratchHome home;
    const fs::path root = home.path() / "Downloads" / "TarvoSync";
    const fs::path custom = home.path() / "custom";
    // Twenty equal times give an unstable sort room to reorder entries, which a handful might not
    // reveal.
    for (int i = 0; i < 20; ++i) make_file(root / "Desk" / ("same-" + std::to_string(i)), 500);
    make_file(root / "Desk" / "newest", 900);
    make_file(root / "Desk" / "oldest", 100);
    make_file(custom / "custom-same", 500);
    make_file(custom / "custom-newer", 600);

    const auto entries = list_synced_files({{"Phone", custom.string()}}, home.env());
    // Equal times: the custom folder first, then the root's folder in the order it is listed.
    std::vector<std::string> expected = {"Desk|newest", custom.string() + "|custom-newer",
                                         custom.string() + "|custom-same"};
    // The expected order is read from a second scan of the unchanged folder, as the order of
    // creation says nothing about the order of listing. The filter drops "newest" and "oldest",
    // which are placed by hand.
    for (const auto& e : scan_folder(root / "Desk", "Desk")) {
        if (e.modified == 500) expected.push_back("Desk|" + e.name);
    }
    expected.push_back("Desk|oldest");
    EXPECT_EQ(labels(entries), expected);
}

TEST(ListSyncedFiles, CreatesTheSyncRootAndSkipsUnlistableFolders) {
    ScratchHome home;
    // This call must come first: listing creates the sync root that the next line looks for.
    EXPECT_TRUE(list_synced_files({{"A", (home.path() / "nowhere").string()}}, home.env()).empty());
    EXPECT_TRUE(fs::is_directory(home.path() / "Downloads" / "TarvoSync"));
    EXPECT_TRUE(scan_folder(home.path() / "nowhere", "x").empty());
}

TEST(ListSyncedFiles, NamesThatAreNotUtf8BecomeText) {
    ScratchHome home;
    const fs::path root = home.path() / "Downloads" / "TarvoSync";
    // The bytes C0 and FF never occur in valid UTF-8. Each one is expected back as U+FFFD, the
    // three bytes EF BF BD, and the extension is still recognised.
    make_file(root / "Dev\xC0" / "bad\xFF.jpg", 100, 3);
    const auto entries = list_synced_files({}, home.env());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "bad\xEF\xBF\xBD.jpg");
    EXPECT_EQ(entries[0].device_folder, "Dev\xEF\xBF\xBD");
    // The full path is converted too, so it is text and not the exact bytes on disk.
    EXPECT_EQ(entries[0].full_path, root.string() + "/Dev\xEF\xBF\xBD/bad\xEF\xBF\xBD.jpg");
    EXPECT_EQ(entries[0].file_type, "image");
    EXPECT_EQ(entries[0].size, 3u);
}

TEST(ListVersions, ListsTheReplacedCopiesOfEveryDeviceFolderApartFromItsFiles) {
    ScratchHome home;
    const fs::path root = home.path() / "Downloads" / "TarvoSync";
    const fs::path custom = home.path() / "custom";
    make_file(root / "Laptop" / "notes.txt", 500);
    make_file(root / "Laptop" / ".versions" / "notes~20250307-090500.txt", 400);
    make_file(root / "SharedGroup" / ".versions" / "plan~20250101-000000.pdf", 300);
    make_file(root / "Phone" / ".versions" / "work" / "deeper~20250101-000000.txt", 350);  // keeps its subfolder
    make_file(custom / ".versions" / "c~20240101-000000.txt", 200);
    make_file(root / "Desk" / ".versions" / "d~20240101-000000.txt", 100);  // Desk lists from its custom folder

    // The ordinary listing never shows a replaced copy.
    EXPECT_EQ(labels(list_synced_files({{"Desk", custom.string()}}, home.env())),
              (std::vector<std::string>{"Laptop|notes.txt"}));
    // Newest first again: 400, 350, 300, 200. The copy under the default Desk folder is absent
    // because the custom folder replaces it. Labels gain "/.versions", and names are relative to
    // that folder.
    auto versions = labels(list_versions({{"Desk", custom.string()}}, home.env()));
    EXPECT_EQ(versions, (std::vector<std::string>{"Laptop/.versions|notes~20250307-090500.txt",
                                                  "Phone/.versions|work/deeper~20250101-000000.txt",
                                                  "SharedGroup/.versions|plan~20250101-000000.pdf",
                                                  custom.string() + "/.versions|c~20240101-000000.txt"}));
}
