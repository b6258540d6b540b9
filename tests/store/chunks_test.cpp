/*
 * Runs the chunked file store against real files under a throwaway home folder and checks both the
 * returned result and what is on disk afterwards. A transfer is known by its temp id: its pieces
 * collect in a file of that name in ".temp", and the last call moves that file into the device
 * folder and returns the final path. Later tests follow what happens when the name is taken: a
 * numbered name, a replacement that moves the old copy into ".versions", or a refusal. Others
 * cover reading, sizes, links, special files and permissions. The time zone and the umask belong
 * to the whole process, so the code that changes them puts them back.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "tarvo/store/file_store.hpp"

namespace fs = std::filesystem;
using namespace tarvo::store;
using tarvo::test::ScratchHome;

namespace {

// The iterator pair copies by length, so zero bytes inside the text survive, and characters above
// 127 become the matching unsigned byte.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Reads raw bytes without skipping white space. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the path and creates nothing, so a test can also use it to check that a folder is absent.
// Relative device folders such as "Laptop-01" are expected under it, next to ".temp".
fs::path sync_root_of(const ScratchHome& home) { return home.path() / "Downloads" / "TarvoSync"; }

// A whole file arriving in "Laptop-01" as one piece, at `path` with `content`.
using Arrive = std::function<Result<std::string>(const std::string& temp_id, const std::string& path, const std::string& content)>;

// Both ways a whole file arrives: naming its device folder, or into folders resolved once
// for many files (as a bundle's files do).
std::vector<std::pair<const char*, Arrive>> ways_to_arrive(const ScratchHome& home) {
    // Both lambdas hold `home` by reference, so the returned list must not outlive it. The two
    // `true` flags make one call both the first and the last piece.
    const Arrive named = [&home](const std::string& temp_id, const std::string& path, const std::string& content) {
        return save_file_chunk(temp_id, "Laptop-01", path, bytes_of(content), true, true, home.env());
    };
    const Arrive resolved = [&home](const std::string& temp_id, const std::string& path, const std::string& content) {
        // The folders are resolved again on each call here, so a test may delete the tree between
        // arrivals. A failure is passed on as a failed save, which lets callers check both ways
        // alike.
        const auto folders = arrival_folders("Laptop-01", home.env());
        if (!folders.ok()) return Result<std::string>::failure(folders.error());
        return save_file_chunk(temp_id, folders.value(), path, bytes_of(content), true, home.env());
    };
    return {{"by its device folder", named}, {"into folders resolved once", resolved}};
}

}  // namespace

// Each case runs its calls under one temp id in a fresh home. For example, with "old" left in the
// temp file, a piece "+new" that is not marked first is appended, and the empty last call moves
// the file, giving "old+new". Had that piece been marked first, "old" would have been dropped.
TEST(SaveFileChunk, WritesPiecesInOrderAndMovesTheFileOnTheLastCall) {
    // `first` and `last` are independent: a transfer may lack a first piece, and one call may be
    // both.
    struct Call {
        std::string chunk;
        bool first, last;
    };
    const struct {
        const char* what;
        // Nothing here means no temp file exists beforehand, which is a different start from an
        // existing one.
        std::optional<std::string> stale_temp;  // left over from an earlier transfer
        std::vector<Call> calls;
        std::string expected;
    } cases[] = {
        {"pieces are appended", std::nullopt, {{"ab", true, false}, {"cd", false, false}, {"", false, true}}, "abcd"},
        {"a first piece empties the old temp file", "stale bytes", {{"ab", true, false}, {"", false, true}}, "ab"},
        {"a later piece with no temp file starts it", std::nullopt, {{"cd", false, false}, {"ef", false, false}, {"", false, true}}, "cdef"},
        {"a later piece appends to an old temp file", "old", {{"+new", false, false}, {"", false, true}}, "old+new"},
        {"the final call alone gives an empty file", std::nullopt, {{"", false, true}}, ""},
        {"one call can be first and last", "stale", {{"whole", true, true}}, "whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchHome home;
        const fs::path temp = sync_root_of(home) / ".temp" / "K7Q2ZP0A";
        if (c.stale_temp) ScratchHome::write(temp, *c.stale_temp);
        // Declared outside the loop because the checks below need the value of the last call; it
        // starts as a failure until a call replaces it.
        Result<std::string> result = Result<std::string>::failure("no call");
        for (const auto& call : c.calls) {
            const auto chunk = bytes_of(call.chunk);
            result = save_file_chunk("K7Q2ZP0A", "Laptop-01", "notes.txt", chunk, call.first, call.last, home.env());
            ASSERT_TRUE(result.ok()) << result.error();
            // Only the last call returns a path; the calls before it return this fixed text.
            if (!call.last) EXPECT_EQ(result.value(), "Chunk saved");
        }
        const fs::path final_path = sync_root_of(home) / "Laptop-01" / "notes.txt";
        EXPECT_EQ(result.value(), final_path.string());
        EXPECT_EQ(content_of(final_path), c.expected);
        // The temp file is moved, not copied and left, so the id is free again afterwards.
        EXPECT_FALSE(fs::exists(temp));
    }
}

// The number goes before the extension, giving "report (2).pdf", and the file that came first
// keeps both its name and its content.
TEST(SaveFileChunk, ASecondFileOfTheSameNameGetsAFreeName) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop-01";
    const auto first = bytes_of("first"), second = bytes_of("second");
    const auto a = save_file_chunk("AAAAAAAA", "Laptop-01", "report.pdf", first, true, true, home.env());
    const auto b = save_file_chunk("BBBBBBBB", "Laptop-01", "report.pdf", second, true, true, home.env());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), (folder / "report.pdf").string());
    EXPECT_EQ(b.value(), (folder / "report (2).pdf").string());
    EXPECT_EQ(content_of(folder / "report.pdf"), "first");
    EXPECT_EQ(content_of(folder / "report (2).pdf"), "second");
}

// A rename cannot cross file systems, so the store has to copy the bytes and remove the source.
// The temp file lies under the scratch home while the target is an absolute folder in /dev/shm,
// which is used as given and not placed under the sync root.
TEST(SaveFileChunk, MovesAcrossFileSystemsByCopying) {
    ScratchHome home;
    const fs::path other_root = "/dev/shm";
    struct stat here {}, there {};
    // Equal device numbers mean one file system, where a plain rename would succeed and the
    // copying path would not be tried.
    if (::stat(home.path().c_str(), &here) != 0 || ::stat(other_root.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than " << home.path();
    }
    const fs::path folder = other_root / ("tarvo-test-" + home.path().filename().string()) / "Sync" / "Laptop";
    // This folder lies outside the scratch home, so it needs its own removal. A destructor does it
    // because a failed ASSERT returns from the test early. Two parents up from "Laptop" is the
    // "tarvo-test-" folder, so the whole tree goes.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{folder.parent_path().parent_path()};

    const auto piece = bytes_of(std::string(100000, 'x'));
    ASSERT_TRUE(save_file_chunk("CROSSFS1", folder.string(), "big.bin", piece, true, false, home.env()).ok());
    // The last call brings no bytes, so what it tests is the move alone.
    const auto result = save_file_chunk("CROSSFS1", folder.string(), "big.bin", {}, false, true, home.env());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), (folder / "big.bin").string());
    EXPECT_EQ(content_of(folder / "big.bin"), std::string(100000, 'x'));
    // Copying leaves its source in place, so the temp file must be removed as a separate step.
    EXPECT_FALSE(fs::exists(sync_root_of(home) / ".temp" / "CROSSFS1"));
}

TEST(SaveFileChunk, RejectedArgumentsTouchNothing) {
    // A temp id becomes a file name, so separators and dots are refused, even the single dot in
    // "a.b". The explicit length 3 keeps the zero byte in the last id; without it the string would
    // end at "a" and be a valid id.
    const std::string bad_ids[] = {"", "a.b", "..", "a/b", "a\\b", "a:b", std::string("a\0b", 3)};
    for (const auto& id : bad_ids) {
        ScratchHome home;
        const auto piece = bytes_of("x");
        const auto saved = save_file_chunk(id, "Laptop", "a.txt", piece, true, false, home.env());
        ASSERT_FALSE(saved.ok()) << id;
        EXPECT_EQ(saved.error(), "Invalid temp_id");
        const auto deleted = delete_temp_file(id, home.env());
        ASSERT_FALSE(deleted.ok()) << id;
        EXPECT_EQ(deleted.error(), "Invalid temp_id");
        // Not even the parent folders may appear, which shows that the id is checked before any
        // folder is made, in saving and deleting alike.
        EXPECT_FALSE(fs::exists(home.path() / "Downloads")) << id;
    }

    // On the last call a bad name or folder fails before the piece is written.
    const struct { std::string folder, name, error; } last_calls[] = {
        {"Laptop", "../a.txt", "Invalid file name: \"../a.txt\""},
        {"Laptop", "", "Invalid file name: \"\""},
        {"../Laptop", "a.txt", "Invalid device folder: \"../Laptop\""},
    };
    for (const auto& c : last_calls) {
        ScratchHome home;
        const fs::path temp = sync_root_of(home) / ".temp" / "T1";
        // The piece is not marked first, so writing it would leave "keptmore". Finding "kept"
        // afterwards shows that the name and folder were checked before the append.
        ScratchHome::write(temp, "kept");
        const auto piece = bytes_of("more");
        const auto result = save_file_chunk("T1", c.folder, c.name, piece, false, true, home.env());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(content_of(temp), "kept");
    }
}

// A regular file stands where a parent folder is needed, so making "sub" fails with the system's
// error 20. The arguments are well formed, so this shows up only after the piece has been written,
// and the received bytes must stay in the temp file.
TEST(SaveFileChunk, KeepsTheTempFileWhenTheTargetFolderCannotBeMade) {
    ScratchHome home;
    ScratchHome::write(home.path() / "plain-file", "");
    const auto piece = bytes_of("data");
    const auto result = save_file_chunk("T2", (home.path() / "plain-file" / "sub").string(), "a.txt", piece, true,
                                        true, home.env());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    EXPECT_EQ(content_of(sync_root_of(home) / ".temp" / "T2"), "data");
}

// Deleting twice succeeds both times, so a caller can clean up without first finding out whether
// anything was left.
TEST(DeleteTempFile, RemovesTheFileAndAcceptsAMissingOne) {
    ScratchHome home;
    const auto piece = bytes_of("x");
    ASSERT_TRUE(save_file_chunk("GONE0001", "Laptop", "a.txt", piece, true, false, home.env()).ok());
    EXPECT_TRUE(delete_temp_file("GONE0001", home.env()).ok());
    EXPECT_FALSE(fs::exists(sync_root_of(home) / ".temp" / "GONE0001"));
    EXPECT_TRUE(delete_temp_file("GONE0001", home.env()).ok());
}

TEST(ReadFileChunk, OneReadAtTheOffset) {
    ScratchHome home;
    std::string content;
    // Multiplying by 7 gives 100 different byte values, so a read from a wrong offset cannot match
    // by chance. Values wrap at 256: i = 38 gives 266, which is byte 10, a newline, so a text-mode
    // slip would also have something to trip over.
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i * 7));
    const fs::path file = home.path() / "hundred.bin";
    ScratchHome::write(file, content);
    const auto all = bytes_of(content);

    // `from` and `count` describe the expected slice of the content. Asking for 32768 bytes at
    // offset 90 of 100 gives the last 10, and an offset at or past the end is a success with no
    // bytes, not an error.
    const struct { std::uint64_t offset; std::uint32_t length; std::size_t from, count; } cases[] = {
        {0, 32768, 0, 100},                                          // the whole small file
        {10, 5, 10, 5},                                               // inside the file
        {90, 32768, 90, 10},                                          // the end comes first
        {100, 32768, 0, 0},                                           // offset at the end
        {5000, 10, 0, 0},                                             // offset past the end
        {0, 0, 0, 0},                                                 // nothing asked
        {0, std::numeric_limits<std::uint32_t>::max(), 0, 100},       // huge length, small file
    };
    for (const auto& c : cases) {
        const auto result = read_file_chunk(file.string(), c.offset, c.length);
        ASSERT_TRUE(result.ok()) << c.offset << "+" << c.length << ": " << result.error();
        // The cases past the end use `from` 0, because an iterator 5000 places into a 100-byte
        // vector would be invalid.
        const std::vector<std::uint8_t> expected(all.begin() + c.from, all.begin() + c.from + c.count);
        EXPECT_EQ(result.value(), expected) << c.offset << "+" << c.length;
    }
}

TEST(ReadFileChunk, FailuresGiveTheOsErrorText) {
    ScratchHome home;
    ScratchHome::write(home.path() / "f", "abc");
    // The texts are compared whole, number included. File offsets are signed in POSIX, so the
    // largest unsigned 64-bit value cannot be one and gives error 22, unlike an offset that is
    // merely past the end.
    const struct { std::string path; std::uint64_t offset; std::string error; } cases[] = {
        {(home.path() / "missing").string(), 0, "No such file or directory (os error 2)"},
        {home.path().string(), 0, "Is a directory (os error 21)"},
        {(home.path() / "f").string(), std::numeric_limits<std::uint64_t>::max(), "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        const auto result = read_file_chunk(c.path, c.offset, 10);
        ASSERT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(GetFileSize, LengthOrTheMissingText) {
    ScratchHome home;
    ScratchHome::write(home.path() / "hundred.bin", std::string(100, 'a'));
    ScratchHome::write(home.path() / "empty", "");
    // The link itself exists but its target does not. The size is that of the target, so this
    // counts as a missing file.
    fs::create_symlink(home.path() / "nowhere", home.path() / "dangling");
    EXPECT_EQ(get_file_size((home.path() / "hundred.bin").string()).value(), 100u);
    EXPECT_EQ(get_file_size((home.path() / "empty").string()).value(), 0u);
    for (const std::string missing : {(home.path() / "nothing").string(), (home.path() / "dangling").string(),
                                      std::string()}) {
        const auto result = get_file_size(missing);
        ASSERT_FALSE(result.ok()) << missing;
        // The text is Arabic for "the file does not exist". It has no system error number, unlike
        // the failures of read_file_chunk.
        EXPECT_EQ(result.error(), "الملف غير موجود");
    }
}

// The decision depends on three values alone and needs no files. Replace requires a taken name and
// a current stamp equal to the recorded one in both size and time; a taken name without that match
// gives KeepBoth, and a free name gives Plain whatever was recorded.
TEST(PlaceArrival, ReplacesOnlyTheUnchangedCopyLastExchanged) {
    const FileStamp recorded{5, 1000};
    const struct {
        const char* what;
        bool taken;
        // With `taken` true, an empty `current` stands for something that has no file stamp, such
        // as a folder. An empty `recorded` means the file was never exchanged.
        std::optional<FileStamp> current, recorded;
        Arrival expected;
    } cases[] = {
        {"the name is free", false, std::nullopt, recorded, Arrival::Plain},
        {"the name is free, nothing recorded", false, std::nullopt, std::nullopt, Arrival::Plain},
        {"the copy is as it was exchanged", true, FileStamp{5, 1000}, recorded, Arrival::Replace},
        {"edited here: other size", true, FileStamp{6, 1000}, recorded, Arrival::KeepBoth},
        {"edited here: same size, other time", true, FileStamp{5, 1001}, recorded, Arrival::KeepBoth},
        {"never exchanged", true, FileStamp{5, 1000}, std::nullopt, Arrival::KeepBoth},
        {"a folder holds the name", true, std::nullopt, recorded, Arrival::KeepBoth},
    };
    for (const auto& c : cases) EXPECT_EQ(place_arrival(c.taken, c.current, c.recorded), c.expected) << c.what;
}

TEST(VersionName, StemTildeLocalTimeExtension) {
    // The name holds local time, so the zone is fixed to make the expected text the same on any
    // machine. tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::uint64_t time = 1'741'338'300;  // 2025-03-07 09:05:00 UTC
    EXPECT_EQ(version_name("notes.txt", time), "notes~20250307-090500.txt");
    // Only the last extension is split off, so ".tar" stays in the stem. In ".env" the leading dot
    // starts the stem, so the time goes at the end.
    EXPECT_EQ(version_name("archive.tar.gz", time), "archive.tar~20250307-090500.gz");
    EXPECT_EQ(version_name(".env", time), ".env~20250307-090500");
    EXPECT_EQ(version_name("README", time), "README~20250307-090500");
    // The name is already 255 bytes, the usual limit for one file name on Linux. The tilde and
    // time take 16 and ".txt" takes 4, so the stem is cut from 251 to 235 to stay within 255.
    const std::string longest = std::string(251, 'n') + ".txt";
    EXPECT_EQ(version_name(longest, time), std::string(235, 'n') + "~20250307-090500.txt");
    // The zone holds for the whole process, and later tests call version_name too, so the setting
    // is removed and tzset is called again.
    unsetenv("TZ");
    tzset();
}

TEST(SaveFileChunk, AnArrivingEditReplacesTheUnchangedCopyWhichMovesToVersions) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop-01";
    const fs::path notes = folder / "notes.txt";
    // The time is set after the write, since writing would move it to now. The second entry of
    // `times` is the modification time, which together with the size makes up the returned stamp.
    const auto stamped = [&](const std::string& content, std::time_t seconds) {
        ScratchHome::write(notes, content);
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, notes.c_str(), times, 0);
        return FileStamp{content.size(), static_cast<std::uint64_t>(seconds)};
    };
    // `replace` is the stamp the caller believes the existing copy has. The store compares it with
    // the file on disk, so a stale stamp leads to two files and no loss.
    const auto arrive = [&](const std::string& content, const std::optional<FileStamp>& replace) {
        const auto chunk = bytes_of(content);
        return save_file_chunk("EDIT0001", "Laptop-01", "notes.txt", chunk, true, true, home.env(), replace);
    };

    // Unchanged since it was exchanged: replaced, the old copy kept in ".versions" and dated now.
    const FileStamp exchanged = stamped("version one", 1'700'000'000);
    const auto replaced = arrive("version two, longer", exchanged);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced.value(), notes.string());
    EXPECT_EQ(content_of(notes), "version two, longer");
    // The name carries the old copy's modification time, not the moment it was replaced.
    const fs::path aside = folder / ".versions" / version_name("notes.txt", exchanged.modified);
    EXPECT_EQ(content_of(aside), "version one");
    // The copy's own file time is renewed when it is set aside, so its age in ".versions" counts
    // from the replacement. The name still tells the original time.
    EXPECT_GT(file_stamp(aside)->modified, exchanged.modified + 1000);
    EXPECT_FALSE(fs::exists(folder / "notes (2).txt"));

    // Changed here since (other content, other time): both are kept.
    stamped("edited on this side", 1'700'000'500);
    // The same stamp as before is passed, size 11 at 1'700'000'000, but the file now has 19 bytes
    // and a time 500 seconds later. It no longer matches, so the arriving file takes a numbered
    // name.
    const auto kept = arrive("their edit", exchanged);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept.value(), (folder / "notes (2).txt").string());
    EXPECT_EQ(content_of(notes), "edited on this side");
    EXPECT_EQ(content_of(folder / "notes (2).txt"), "their edit");
}

TEST(SaveFileChunk, AnExactSaveTakesOnlyItsNameAndLeavesTheTempFileWhenItIsTaken) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop-01";
    // The final `true` asks for this exact name or a failure, which switches off the numbering
    // that the tests above rely on.
    const auto exact = [&](const std::string& name, const std::string& content, const std::optional<FileStamp>& replace) {
        return save_file_chunk("EXACT001", "Laptop-01", name, bytes_of(content), true, true, home.env(), replace, true);
    };
    // Free: taken as asked.
    ASSERT_TRUE(exact("free.txt", "one", std::nullopt).ok());
    EXPECT_EQ(content_of(folder / "free.txt"), "one");
    // Taken by a file the decision did not know of: refused, nothing replaced, nothing numbered.
    const auto refused = exact("free.txt", "two", std::nullopt);
    ASSERT_FALSE(refused.ok());
    // The error begins with a shared constant followed by the name, so a caller can tell this
    // refusal from other failures.
    EXPECT_EQ(refused.error(), std::string(kPlaceTaken) + "free.txt");
    EXPECT_EQ(content_of(folder / "free.txt"), "one");
    EXPECT_FALSE(fs::exists(folder / "free (2).txt"));
    // The bytes that arrived are still in the temp file after the refusal, so they are not lost.
    // The next call is marked first and therefore starts that file afresh.
    EXPECT_TRUE(fs::exists(temp_folder(home.env()) / "EXACT001"));
    // Taken by the copy the decision named: that one moves aside.
    const auto replaced = exact("free.txt", "three", file_stamp(folder / "free.txt"));
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(content_of(folder / "free.txt"), "three");
    EXPECT_TRUE(fs::exists(folder / ".versions"));
}

// Runs each way of arriving with a plain name and with a path two folders deep, using names
// outside ASCII. The number must be added to the last part of the path only, so the second file
// stays beside the first.
TEST(SaveFileChunk, AFileInSubfoldersMakesThemAndANumberedNameStaysInItsFolder) {
    for (const bool at_top : {false, true}) {
        ScratchHome home;
        for (const auto& [way, arrive] : ways_to_arrive(home)) {
            SCOPED_TRACE(std::string(way) + (at_top ? ", at the top" : ", in subfolders"));
            const fs::path folder = sync_root_of(home) / "Laptop-01" / (at_top ? "" : "رحلة/يوم 1");
            const std::string path = at_top ? "صورة.jpg" : "رحلة/يوم 1/صورة.jpg";
            // Both ways share one home, so the tree is removed before each. Otherwise the second
            // way would find the name taken and its first file would already be numbered.
            fs::remove_all(sync_root_of(home));
            const auto first = arrive("TREE0001", path, "one");
            ASSERT_TRUE(first.ok()) << first.error();
            EXPECT_EQ(first.value(), (folder / "صورة.jpg").string());
            EXPECT_EQ(content_of(folder / "صورة.jpg"), "one");
            const auto second = arrive("TREE0002", path, "two");
            ASSERT_TRUE(second.ok()) << second.error();
            EXPECT_EQ(second.value(), (folder / "صورة (2).jpg").string());
            EXPECT_EQ(content_of(folder / "صورة (2).jpg"), "two");
            EXPECT_EQ(content_of(folder / "صورة.jpg"), "one");
        }
    }
}

// The device folder holds links that lead out of it. A link must stop the save wherever it stands
// in the path: as the first folder, below a real one, or above a folder that would still have to
// be made.
TEST(SaveFileChunk, ALinkOnTheWayIsNotFollowedAndNothingLandsOutsideTheFolder) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop-01";
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(outside, folder / "linked");
    fs::create_directory_symlink(outside, folder / "real" / "deeper");
    for (const auto& [way, arrive] : ways_to_arrive(home)) {
        SCOPED_TRACE(way);
        for (const std::string path : {"linked/x.txt", "real/deeper/x.txt", "linked/new/x.txt"}) {
            EXPECT_FALSE(arrive("LINK0001", path, "bytes").ok()) << path;
        }
        // This also covers the folder "new": creating it through the link would have left
        // something here even if the file itself had been refused.
        EXPECT_TRUE(fs::is_empty(outside));
        // The first ".." cancels "a" and the second leaves "Laptop-01", so this path would end at
        // "x.txt" in the sync root, the place checked below.
        const auto refused = arrive("LINK0002", "a/../../x.txt", "x");
        EXPECT_EQ(refused.error(), "Invalid file name: \"a/../../x.txt\"");
        EXPECT_FALSE(fs::exists(sync_root_of(home) / "x.txt"));
    }
}

TEST(SaveFileChunk, AReplacedCopyInASubfolderKeepsItsSubfolderInsideVersions) {
    ScratchHome home;
    const fs::path folder = sync_root_of(home) / "Laptop-01";
    const fs::path notes = folder / "work" / "q1" / "notes.txt";
    ScratchHome::write(notes, "version one");
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, notes.c_str(), times, 0);
    // 11 is the length of "version one", and the time is the one just set on the file, so the
    // stamp matches and the copy may be replaced.
    const FileStamp exchanged{11, 1'700'000'000};
    const auto chunk = bytes_of("version two");
    const auto result = save_file_chunk("EDIT0002", "Laptop-01", "work/q1/notes.txt", chunk, true, true, home.env(), exchanged);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), notes.string());
    EXPECT_EQ(content_of(notes), "version two");
    // There is one ".versions" at the top of the device folder, and it repeats the subfolders
    // inside. Files of the same name from different subfolders therefore stay apart.
    EXPECT_EQ(content_of(folder / ".versions" / "work" / "q1" / version_name("notes.txt", exchanged.modified)), "version one");
}

TEST(SpecialFiles, AreRefusedForReadingWithoutBlocking) {
    ScratchHome home;
    const fs::path fifo = home.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Neither file has a usable length: the pipe has no writer, and /dev/zero never ends. Both
    // must be refused by kind before any read, with the same text from the size call and the read
    // call.
    for (const fs::path& special : {fifo, fs::path("/dev/zero")}) {
        const std::string expected = "Not a regular file (pipes, devices and sockets cannot be sent): " + special.string();
        const auto size = get_file_size(special.string());
        ASSERT_FALSE(size.ok()) << special;
        EXPECT_EQ(size.error(), expected);
        const auto read = read_file_chunk(special.string(), 0, 32768);  // a pipe without a writer would block here
        ASSERT_FALSE(read.ok()) << special;
        EXPECT_EQ(read.error(), expected);
    }
}

namespace {
// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The umask can be read only by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process, so nothing else should be creating files meanwhile.
unsigned umask_now() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
}  // namespace

// What arrives is this user's alone in a folder the program made; in a folder a person opened
// to others, it is as open as that folder, and never more than the umask allows.
TEST(SaveFileChunk, WhatLandsAllowsOthersOnlyWhatItsFolderAllows) {
    const unsigned mask = umask_now();
    ScratchHome home;
    const fs::path root = sync_root_of(home);
    ASSERT_TRUE(save_file_chunk("K7Q2ZP0A", "Laptop", "a.txt", bytes_of("a"), true, true, home.env()).ok());
    // This piece is neither first nor last, so the file stays in ".temp" and its mode can be
    // checked before it lands.
    ASSERT_TRUE(save_file_chunk("K7Q2ZP0B", "Laptop", "deep/er/b.txt", bytes_of("b"), false, false, home.env()).ok());
    EXPECT_EQ(mode_of(root / ".temp" / "K7Q2ZP0B"), 0600u) << "still arriving";
    ASSERT_TRUE(save_file_chunk("K7Q2ZP0B", "Laptop", "deep/er/b.txt", {}, false, true, home.env()).ok());
    // The program made these folders itself, so they are open to their owner alone, down to the
    // nested ones, and the files in them are 0600.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "Laptop"), 0700u);
    EXPECT_EQ(mode_of(root / "Laptop" / "a.txt"), 0600u);
    EXPECT_EQ(mode_of(root / "Laptop" / "deep" / "er"), 0700u);
    EXPECT_EQ(mode_of(root / "Laptop" / "deep" / "er" / "b.txt"), 0600u);

    // The folder exists before anything arrives, as if a person had made it. The chmod is separate
    // because a mode given at creation would be cut by the umask, while chmod sets exactly 0775.
    fs::create_directories(root / "Shared");
    ::chmod((root / "Shared").c_str(), 0775);
    ASSERT_TRUE(save_file_chunk("K7Q2ZP0C", "Shared", "in/c.txt", bytes_of("c"), true, true, home.env()).ok());
    // With a umask of 022, for example, the new folder gets 0755 and the file 0644. The file
    // starts from 0664, not 0775, because arriving files take no execute bits from their folder.
    EXPECT_EQ(mode_of(root / "Shared" / "in"), 0775u & ~mask) << "as open as its folder, within the umask";
    EXPECT_EQ(mode_of(root / "Shared" / "in" / "c.txt"), 0664u & ~mask);
}
