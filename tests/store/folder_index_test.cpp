/*
 * Pins down how a folder index turns files on disk and partners' announcements into versions,
 * sequences and decisions. The pure rules come first: which side of a pair acts, how version
 * vectors compare and read as text, and what conflict copies are called. The scan tests then
 * change real files and scan again, since an entry follows the disk when a scan looks at it. The
 * partner tests build on that: they store remote entries, ask what is needed, and record arrivals,
 * deletions and adoptions, each of which merges versions and may take the next sequence of the
 * share. Some reopen the index to see what was really kept.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "index_fixture.hpp"

namespace tarvo::test {
namespace {

using store::Decision;
using store::decide;

// ---- the decision rule ----

struct DecideCase {
    const char* name;
    // Unset when this side has no entry for the path, not even a tombstone.
    std::optional<IndexEntry> local;
    IndexEntry remote;
    Decision decision;
    // What the other side decides on the same pair (its local is our remote); unset when the
    // mirror is no case of its own.
    std::optional<Decision> mirror;
};

// Dominance is looked at first, then content. Between concurrent entries a file beats a deletion,
// and two different files are ranked by later time, then greater device, then greater hash. The
// ranking uses nothing but the two entries, so both sides reach matching answers without talking.
TEST(DecideTest, EveryOrderOfFilesTombstonesAndExpiredEntries) {
    // A device missing from a vector counts as 0. So a2 and a1b1 are concurrent (2 over 1 for a, 0
    // under 1 for b), while a2b1 dominates a1 in both.
    const VersionVector a1{{"a", 1}}, a2{{"a", 2}}, a1b1{{"a", 1}, {"b", 1}}, b1{{"b", 1}}, a2b1{{"a", 2}, {"b", 1}};
    // Reading one row: ours is {a:2} "x" of time 1000, theirs {a:1, b:1} "y" of time 2000. Neither
    // dominates and theirs is later, so we get Conflict and they, asking the same question, get
    // Give. One side alone moves its file, and no pair of winners can arise.
    const DecideCase cases[] = {
        // A file here.
        {"theirs dominates, other content", file_entry(a1, "x"), file_entry(a2, "y"), Decision::Take, Decision::Give},
        {"theirs dominates, same content", file_entry(a1, "x"), file_entry(a2, "x"), Decision::Adopt, Decision::Nothing},
        {"theirs dominates, a deletion", file_entry(a1, "x"), tombstone(a2), Decision::Delete, Decision::Give},
        {"equal, same content", file_entry(a1, "x"), file_entry(a1, "x"), Decision::Nothing, Decision::Nothing},
        {"ours dominates, other content", file_entry(a2, "y"), file_entry(a1, "x"), Decision::Give, Decision::Take},
        {"ours dominates, same content", file_entry(a2, "x"), file_entry(a1, "x"), Decision::Nothing, Decision::Adopt},
        {"ours dominates their deletion", file_entry(a2, "x"), tombstone(a1), Decision::Give, Decision::Take},
        {"concurrent, same content", file_entry(a2, "x"), file_entry(a1b1, "x"), Decision::Adopt, Decision::Adopt},
        {"concurrent with their deletion", file_entry(a2, "x"), tombstone(a1b1), Decision::Give, Decision::Take},
        {"concurrent, theirs later", file_entry(a2, "x", 1000, "a"), file_entry(a1b1, "y", 2000, "b"), Decision::Conflict,
         Decision::Give},
        {"concurrent, ours later", file_entry(a2, "x", 3000, "a"), file_entry(a1b1, "y", 2000, "b"), Decision::Give,
         Decision::Conflict},
        {"concurrent, same time, theirs by the greater device", file_entry(a2, "x", 1000, "a"),
         file_entry(a1b1, "y", 1000, "b"), Decision::Conflict, Decision::Give},
        {"concurrent, same time, ours by the greater device", file_entry(a2, "x", 1000, "b"),
         file_entry(a1b1, "y", 1000, "a"), Decision::Give, Decision::Conflict},
        {"concurrent, same time and device, the greater hash wins", file_entry(a2, "x", 1000, "a"),
         file_entry(a1b1, "y", 1000, "a"), Decision::Conflict, Decision::Give},
        // A tombstone here.
        {"tombstone, their file dominates", tombstone(a1), file_entry(a2, "x"), Decision::Take, Decision::Give},
        {"tombstone, their tombstone dominates", tombstone(a1), tombstone(a2), Decision::Adopt, Decision::Nothing},
        {"tombstone concurrent with their file", tombstone(a2), file_entry(a1b1, "x"), Decision::Take, Decision::Give},
        {"tombstones concurrent", tombstone(a2), tombstone(a1b1), Decision::Adopt, Decision::Adopt},
        {"tombstones equal", tombstone(a1), tombstone(a1), Decision::Nothing, Decision::Nothing},
        {"tombstone dominates their file", tombstone(a2), file_entry(a1, "x"), Decision::Give, Decision::Delete},
        {"tombstone dominates their tombstone", tombstone(a2), tombstone(a1), Decision::Nothing, Decision::Adopt},
        // Nothing here.
        {"never seen, their file", std::nullopt, file_entry(a1, "x"), Decision::Take, std::nullopt},
        {"never seen, their tombstone", std::nullopt, tombstone(a1), Decision::Adopt, std::nullopt},
        // A file here that retention removed: it holds its version, but is never given.
        {"expired, equal", expired(file_entry(a1, "x")), file_entry(a1, "x"), Decision::Nothing, Decision::Nothing},
        {"expired, theirs older", expired(file_entry(a2, "y")), file_entry(a1, "x"), Decision::Nothing, Decision::Nothing},
        {"expired, their file dominates", expired(file_entry(a1, "x")), file_entry(a2, "y"), Decision::Take, Decision::Give},
        {"expired, their file dominates with the same content", expired(file_entry(a1, "x")), file_entry(a2, "x"),
         Decision::Take, Decision::Nothing},
        {"expired, their deletion dominates", expired(file_entry(a1, "x")), tombstone(a2), Decision::Adopt, Decision::Give},
        {"expired, their deletion concurrent", expired(file_entry(a2, "x")), tombstone(a1b1), Decision::Adopt,
         Decision::Nothing},
        {"expired, concurrent, theirs wins", expired(file_entry(a2, "x", 1000)), file_entry(a1b1, "y", 2000, "b"),
         Decision::Take, Decision::Give},
        {"expired, concurrent, ours wins", expired(file_entry(a2, "x", 3000)), file_entry(a1b1, "y", 2000, "b"),
         Decision::Nothing, Decision::Nothing},
        {"expired, concurrent, same content", expired(file_entry(a2, "x")), file_entry(a1b1, "x"), Decision::Adopt,
         Decision::Adopt},
        {"expired, never seen", std::nullopt, expired(file_entry(a1, "x")), Decision::Nothing, std::nullopt},
        // Vectors that share no device at all are concurrent too.
        {"disjoint vectors, theirs later", file_entry(a1, "x", 1000), file_entry(b1, "y", 5000, "b"), Decision::Conflict,
         Decision::Give},
        {"theirs dominates by two devices", file_entry(a1, "x"), file_entry(a2b1, "y"), Decision::Take, Decision::Give},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide(c.local, c.remote), c.decision) << c.name;
        // The rows without a local entry leave `mirror` unset, which is what makes the dereference
        // of `local` valid here.
        if (c.mirror) EXPECT_EQ(decide(c.remote, *c.local), *c.mirror) << c.name << " (mirrored)";
    }
}

// Covers the order on vectors, their merge and the JSON text they are kept as. Text that is not an
// exact vector has to give nothing at all, not a partial one.
TEST(VersionTest, CompareMergeAndText) {
    using store::Order;
    EXPECT_EQ(store::compare_versions({}, {}), Order::Equal);
    EXPECT_EQ(store::compare_versions({{"a", 1}}, {}), Order::Greater);
    // Less, because b counts 0 on the left and 1 on the right while a is equal. In the next line a
    // is ahead on the left and b on the right, hence Concurrent.
    EXPECT_EQ(store::compare_versions({{"a", 1}}, {{"a", 1}, {"b", 1}}), Order::Less);
    EXPECT_EQ(store::compare_versions({{"a", 2}}, {{"a", 1}, {"b", 1}}), Order::Concurrent);
    // The merge takes the greater count of each device: a is max(2, 1) = 2, b is 3 and c is 1. The
    // result dominates or equals both inputs.
    EXPECT_EQ(store::merge_versions({{"a", 2}, {"c", 1}}, {{"a", 1}, {"b", 3}}),
              (VersionVector{{"a", 2}, {"b", 3}, {"c", 1}}));

    // Device names that need escaping in JSON, and the largest 64-bit count, which a parser going
    // through double would round.
    const VersionVector tricky{{"plain", 1}, {"quote\"back\\slash", 18446744073709551615ull}, {"tab\tnew\n", 2}};
    // Devices come out sorted, so equal vectors have equal text whatever order they were written
    // in.
    EXPECT_EQ(store::version_text({{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
    EXPECT_EQ(store::version_from_text(store::version_text(tricky)), tricky);
    // Escapes are decoded to UTF-8, and the surrogate pair becomes one four-byte character, not
    // two of three bytes. Blanks around the tokens are accepted.
    EXPECT_EQ(store::version_from_text(R"( { "\u00e9\ud83d\ude00" : 5 } )"),
              (VersionVector{{"\xC3\xA9\xF0\x9F\x98\x80", 5}}));
    EXPECT_EQ(store::version_from_text("{}"), VersionVector{});
    // Counts must be whole numbers from 1 to 2^64 - 1 without a leading zero: 18446744073709551616
    // is one too many. A device named twice, an unquoted name, text after the closing brace and a
    // lone surrogate are refused as well.
    for (const char* bad : {"", "{", "[]", R"({"a":0})", R"({"a":-1})", R"({"a":1.5})", R"({"a":01})", R"({"a":1,"a":2})",
                            R"({"a":18446744073709551616})", R"({a:1})", R"({"a":1} x)", R"({"\ud800":1})"}) {
        EXPECT_EQ(store::version_from_text(bad), std::nullopt) << bad;
    }
}

// ---- conflict copies' names ----

TEST(ConflictPathTest, NamesEverySideComputesAlike) {
    // 2024-03-05 06:07:08 UTC and a few nanoseconds, which do not show.
    constexpr std::int64_t kTime = 1709618828'123456789;
    struct Case {
        const char* path;
        std::int64_t modified_ns;
        std::string device;
        std::string expected;
    };
    // The mark goes before the extension, so the copy still opens as the same type. `.tar.gz`
    // moves as one, `photo.2024.jpg` splits at its last dot, and a leading dot starts no
    // extension. Slash and colon in a device name become dashes, an empty name leaves out its
    // blank too, and one nanosecond before 1970 rounds down to 23:59:59 of the day before.
    const Case cases[] = {
        {"report.txt", kTime, "Laptop", "report (conflict 2024-03-05 060708 Laptop).txt"},
        {"a/b/report.txt", kTime, "Laptop", "a/b/report (conflict 2024-03-05 060708 Laptop).txt"},
        {"Makefile", kTime, "Laptop", "Makefile (conflict 2024-03-05 060708 Laptop)"},
        {"src/backup.tar.gz", kTime, "Laptop", "src/backup (conflict 2024-03-05 060708 Laptop).tar.gz"},
        {"photo.2024.jpg", kTime, "Laptop", "photo.2024 (conflict 2024-03-05 060708 Laptop).jpg"},
        {".tarvoignore", kTime, "Laptop", ".tarvoignore (conflict 2024-03-05 060708 Laptop)"},
        {"x.txt", kTime, "Work/PC: 2", "x (conflict 2024-03-05 060708 Work-PC- 2).txt"},
        {"x.txt", 0, "", "x (conflict 1970-01-01 000000).txt"},
        {"x.txt", -1, "d", "x (conflict 1969-12-31 235959 d).txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::conflict_path(c.path, c.modified_ns, c.device), c.expected) << c.path;
}

// A name has to fit kMaxNameBytes, counted in bytes, yet a cut may not split a UTF-8 character.
// The stem gives way first, and the conflict mark has to stay recognizable.
TEST(ConflictPathTest, LongNamesAreCutOnACharacterBoundary) {
    constexpr std::int64_t kTime = 1709618828'000000000;
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so a bare name is returned
    // whole.
    const auto last_name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    // A text counts as whole when valid_utf8() hands it back unchanged.
    const auto whole_characters = [](const std::string& text) { return store::valid_utf8(text) == text; };

    // 120 two-byte characters: 240 bytes of stem.
    std::string stem;
    // The mark takes 36 bytes and `.txt` four, so the uncut name would have 280 bytes.
    for (int i = 0; i < 120; ++i) stem += "\xC3\xA9";
    const std::string cut = store::conflict_path("dir/" + stem + ".txt", kTime, "Laptop");
    EXPECT_LE(last_name(cut).size(), store::kMaxNameBytes);
    EXPECT_TRUE(whole_characters(cut));
    // Mark and extension survive in full; the bytes were taken from the stem.
    EXPECT_TRUE(cut.ends_with(" (conflict 2024-03-05 060708 Laptop).txt")) << cut;
    EXPECT_TRUE(cut.starts_with("dir/\xC3\xA9"));

    // A device name of 300 bytes is cut too, and the name still fits.
    std::string device;
    for (int i = 0; i < 100; ++i) device += "\xE2\x82\xAC";  // three bytes each
    const std::string long_device = store::conflict_path("a.txt", kTime, device);
    EXPECT_LE(last_name(long_device).size(), store::kMaxNameBytes);
    EXPECT_TRUE(whole_characters(long_device));
    // The one-letter stem is kept and the device name is shortened instead.
    EXPECT_TRUE(long_device.starts_with("a (conflict 2024-03-05 060708 \xE2\x82\xAC")) << long_device;

    // An extension that leaves no room is cut with the stem.
    const std::string long_extension = store::conflict_path("a." + std::string(250, 'e'), kTime, "d");
    // One-byte characters leave no gap at the cut, so the name fills the limit exactly; in the
    // UTF-8 cases above it may end a little below.
    EXPECT_EQ(last_name(long_extension).size(), store::kMaxNameBytes);
    EXPECT_TRUE(long_extension.ends_with(" (conflict 2024-03-05 060708 d)"));
}

// ---- the scan ----

using ScanTest = IndexTest;

// A new file starts at count 1 for the scanning device, and the share's counter hands out
// sequences one by one, so two files end at 2.
TEST_F(ScanTest, NewFilesTakeAVersionAndASequenceEach) {
    write("a.txt", "alpha");
    write("sub/deeper/b.bin", "beta");
    const auto report = scan();
    EXPECT_EQ(report.files, 2u);
    EXPECT_EQ(report.changed, 2u);
    EXPECT_EQ(report.sequence, 2u);

    const IndexEntry a = entry("a.txt");
    EXPECT_EQ(a.sha256, sha256_hex("alpha"));
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.version, (VersionVector{{"me", 1}}));
    EXPECT_EQ(a.modified_by, "me");
    EXPECT_FALSE(a.deleted);
    // The entry is held against the file's own inode and nanosecond time, because later scans
    // recognize an unchanged file by them. A time cut to seconds would fail here.
    struct stat info {};
    ASSERT_EQ(::stat((folder() / "a.txt").c_str(), &info), 0);
    EXPECT_EQ(a.inode, info.st_ino);
    EXPECT_EQ(a.modified_ns, info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec);
    EXPECT_EQ(entry("sub/deeper/b.bin").sha256, sha256_hex("beta"));

    // Nothing changed: nothing is written.
    const auto again = scan();
    // Unchanged files take no sequence; otherwise each scan would send the whole folder to the
    // partners again.
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(again.sequence, 2u);
    EXPECT_EQ(index().sequence("S"), 2u);
}

// Each case gets a file of its own, already indexed at {"me": 1}, changes it in one way and
// expects {"me": 2}. The files of earlier cases stay in the folder, so `changed` being 1 also
// shows that they were left alone.
TEST_F(ScanTest, ChangedSizeTimeOrIdentityWithNewBytesMakesANewVersion) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"longer", [](const fs::path& f) { ScratchHome::write(f, "content!"); }},
        {"same size, new time", [](const fs::path& f) {
             // "CONTENT" has the same 7 bytes in length as "content", so the size gives no hint
             // and the time has to.
             ScratchHome::write(f, "CONTENT");
             set_time(f, 1'600'000'000'000'000'000);
         }},
        // Same size and time, another file put in its place by a rename: only the identity tells.
        {"replaced by rename", [](const fs::path& f) {
             ScratchHome::write(f.string() + ".new", "CONTENT");
             // The replacement gets the very time of the original before it is renamed over it,
             // which leaves the inode as the one difference.
             set_time(f.string() + ".new", 1'500'000'000'000'000'000);
             fs::rename(f.string() + ".new", f);
         }},
    };
    for (const auto& c : cases) {
        // The pointer difference is the position of the case, giving `f-0.txt`, `f-1.txt` and
        // `f-2.txt`.
        const std::string path = std::string("f-") + std::to_string(&c - cases) + ".txt";
        write(path, "content");
        set_time(folder() / path, 1'500'000'000'000'000'000);
        scan();
        const IndexEntry before = entry(path);
        c.change(folder() / path);
        const auto report = scan();
        EXPECT_EQ(report.changed, 1u) << c.name;
        const IndexEntry after = entry(path);
        EXPECT_EQ(after.version, (VersionVector{{"me", 2}})) << c.name;
        EXPECT_EQ(after.sha256, sha256_hex(read_bytes(folder() / path))) << c.name;
        EXPECT_GT(after.sequence, before.sequence) << c.name;
    }
}

// A new stamp makes the scan look at the bytes again, but the hash decides. If a mere touch made a
// version, partners would be told of a change that is none, and it could outrank a real edit made
// elsewhere.
TEST_F(ScanTest, TheSameBytesUnderANewStampKeepTheirVersion) {
    write("a.txt", "same");
    scan();
    const IndexEntry before = entry("a.txt");

    set_time(folder() / "a.txt", 1'400'000'000'000'000'000);  // touched
    EXPECT_EQ(scan().changed, 0u);
    IndexEntry touched = entry("a.txt");
    // The disk's stamp moves; the version keeps the time it was made at.
    EXPECT_EQ(touched.stamp_ns, 1'400'000'000'000'000'000);
    // stamp_ns follows the disk so the next scan can pass over the file, while modified_ns is what
    // conflicts are ranked and named by and has to stay as partners know it.
    EXPECT_EQ(touched.modified_ns, before.modified_ns);
    EXPECT_EQ(touched.version, before.version);
    EXPECT_EQ(touched.sequence, before.sequence);

    write("copy.tmp", "same");  // copied over with the same bytes: a new identity
    fs::rename(folder() / "copy.tmp", folder() / "a.txt");
    EXPECT_EQ(scan().changed, 0u);
    const IndexEntry copied = entry("a.txt");
    // Both files exist until the rename, so their inodes must differ; this makes sure the case
    // really tests a new identity.
    EXPECT_NE(copied.inode, before.inode);
    EXPECT_EQ(copied.version, before.version);
    EXPECT_EQ(index().sequence("S"), before.sequence);
}

// A deletion is a change like an edit: it raises the device's count from 1 to 2 and takes a
// sequence, here 3 after the two files.
TEST_F(ScanTest, AGoneFileBecomesATombstoneAndComingBackDominatesIt) {
    write("a.txt", "one");
    write("keep.txt", "k");
    scan();
    fs::remove(folder() / "a.txt");
    const auto report = scan();
    EXPECT_EQ(report.deleted, 1u);
    const IndexEntry gone = entry("a.txt");
    EXPECT_TRUE(gone.deleted);
    EXPECT_TRUE(gone.sha256.empty());
    EXPECT_EQ(gone.version, (VersionVector{{"me", 2}}));
    EXPECT_EQ(gone.sequence, 3u);
    EXPECT_EQ(scan().deleted, 0u);  // a tombstone is not deleted again

    write("a.txt", "one");  // back, even with the same bytes: a new version after the deletion
    // Had the file come back with its old {"me": 1}, the tombstone's {"me": 2} would dominate it
    // and partners would go on deleting it.
    EXPECT_EQ(scan().changed, 1u);
    const IndexEntry back = entry("a.txt");
    EXPECT_FALSE(back.deleted);
    EXPECT_EQ(back.sha256, sha256_hex("one"));
    EXPECT_EQ(store::compare_versions(back.version, gone.version), store::Order::Greater);
    EXPECT_EQ(back.sequence, 4u);
}

// A file changed less than settle_ns ago may still be in the middle of a write. The scan counts it
// as unsettled and keeps whatever the index held before.
TEST_F(ScanTest, FilesWithinTheSettleWindowWait) {
    constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
    constexpr std::int64_t kSecond = 1'000'000'000;
    store::ScanOptions options;
    options.settle_ns = 5 * kSecond;
    std::int64_t now = kNow;
    // Captures `now` by reference, so raising the variable further down moves the clock of later
    // scans without any waiting.
    options.now_ns = [&] { return now; };

    write("old.txt", "old");
    // With a window of 5 seconds, 60 seconds of age is settled and the 1 second of `young.txt` is
    // not.
    set_time(folder() / "old.txt", kNow - 60 * kSecond);
    write("young.txt", "young");
    set_time(folder() / "young.txt", kNow - kSecond);
    auto report = scan(options);
    EXPECT_EQ(report.changed, 1u);
    EXPECT_EQ(report.unsettled, 1u);
    EXPECT_FALSE(index().entry("S", "young.txt"));

    // An indexed file being written again is neither changed nor deleted meanwhile.
    write("old.txt", "old, edited");
    set_time(folder() / "old.txt", kNow - kSecond);
    report = scan(options);
    EXPECT_EQ(report.changed, 0u);
    EXPECT_EQ(report.deleted, 0u);
    // The entry still describes the earlier version, as a half-written one must not be announced.
    EXPECT_EQ(entry("old.txt").sha256, sha256_hex("old"));

    // Both files are now 11 seconds old, past the window of 5, so both are taken in one scan.
    now += 10 * kSecond;
    report = scan(options);
    EXPECT_EQ(report.changed, 2u);
    EXPECT_EQ(report.unsettled, 0u);
    EXPECT_EQ(entry("old.txt").sha256, sha256_hex("old, edited"));

    // Dated an hour ahead: nothing says it is being written now, so it is taken at once.
    write("ahead.txt", "from tomorrow");
    set_time(folder() / "ahead.txt", now + 3600 * kSecond);
    report = scan(options);
    EXPECT_EQ(report.changed, 1u);
    EXPECT_EQ(report.unsettled, 0u);
}

// Ignoring freezes a path in both directions: a new file is not added, and the loss of an indexed
// one is not taken for a deletion, which partners would carry out on their side.
TEST_F(ScanTest, IgnoredPathsNeitherEnterNorLeave) {
    write("kept.txt", "k");
    write("build/out.o", "o");
    // Runs without the ignore rule, so that `build/out.o` is in the index before the rule starts
    // to cover it.
    scan();
    store::ScanOptions options;
    options.ignored = [](std::string_view path) { return path.starts_with("build/") || path.ends_with(".log"); };

    write("new.log", "l");
    fs::remove(folder() / "build/out.o");  // indexed before it was ignored: left as it is
    const auto report = scan(options);
    EXPECT_EQ(report.changed, 0u);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_FALSE(index().entry("S", "new.log"));
    EXPECT_FALSE(entry("build/out.o").deleted);
}

// A folder that is gone, such as an unplugged drive, looks like one whose files were all deleted.
// Tombstones for them would spread to the partners, so the scan has to fail before it writes
// anything.
TEST_F(ScanTest, AMissingFolderFailsAndDeletesNothing) {
    write("a.txt", "a");
    scan();
    fs::rename(folder(), home_.path() / "unplugged");
    const auto report = index().scan("S", folder(), "me");
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().find("No such file or directory"), std::string::npos) << report.error();
    EXPECT_FALSE(entry("a.txt").deleted);
    // Still the one sequence `a.txt` took: the failed scan gave out none.
    EXPECT_EQ(index().sequence("S"), 1u);

    // A scan of named paths must make the same check, as `a.txt` is just as absent when its whole
    // folder is.
    const auto paths = index().scan_paths("S", folder(), "me", {"a.txt"});
    EXPECT_FALSE(paths.ok());
    EXPECT_FALSE(entry("a.txt").deleted);
}

// Of all that is created here two paths may enter: an ordinary visible file, and `.tarvoignore` at
// the top, the one hidden name let in. The same name in a subfolder stays out.
TEST_F(ScanTest, HiddenNamesLinksAndSpecialFilesStayOut) {
    write(".tarvoignore", "*.log");
    write(".hidden", "h");
    write(".dir/inside.txt", "i");
    write("a/.tarvoignore", "only at the top");
    write("a/.x", "x");
    write("a/real.txt", "r");
    write("name:with-colon.txt", "c");
    // One link to a file, one to a folder within the share and one leading out of it. Following
    // them would index the same file under several paths or bring in files that do not belong to
    // the share.
    fs::create_symlink(folder() / "a/real.txt", folder() / "link.txt");
    fs::create_directory_symlink(folder() / "a", folder() / "linked-folder");
    fs::create_directory_symlink(home_.path(), folder() / "outside");
    // Opening a pipe to read it blocks until someone writes, so a scan that tried to hash this one
    // would hang.
    ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
    // The byte FF does not occur in UTF-8, so this name cannot be written as valid text.
    std::string invalid_name = "bad-\xFF.txt";
    write(invalid_name, "not UTF-8");

    scan();
    const auto entries = index().changes_since("S", 0, 100);
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    // Changes come by sequence, and the order in which a scan meets the files is not fixed.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{".tarvoignore", "a/real.txt"}));
}

// A named folder stands for everything below it, on disk and in the index alike, so indexed files
// that vanished under it become tombstones. What lies elsewhere is left alone even if it changed.
TEST_F(ScanTest, ScanPathsLooksOnlyAtTheNamedPlaces) {
    write("a/one.txt", "1");
    write("a/two/three.txt", "3");
    write("a.txt", "beside");
    write("other.txt", "o");
    scan();

    write("a/new.txt", "n");
    write("other-new.txt", "not named");
    fs::remove(folder() / "a/one.txt");
    fs::remove_all(folder() / "a/two");
    fs::remove(folder() / "a.txt");  // beside "a", not below it: not looked at
    // The two places overlap, and `a/two` no longer exists. Its file must still be counted once:
    // one new file, and two deletions, `a/one.txt` and `a/two/three.txt`.
    auto report = index().scan_paths("S", folder(), "me", {"a", "a/two"});
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(report.value().changed, 1u);
    EXPECT_EQ(report.value().deleted, 2u);
    EXPECT_TRUE(entry("a/new.txt").sha256 == sha256_hex("n"));
    EXPECT_TRUE(entry("a/one.txt").deleted);
    EXPECT_TRUE(entry("a/two/three.txt").deleted);
    EXPECT_FALSE(entry("a.txt").deleted);
    EXPECT_FALSE(index().entry("S", "other-new.txt"));

    // A single file, gone or changed; a path no partner could take is passed over.
    write("other.txt", "edited");
    report = index().scan_paths("S", folder(), "me", {"other.txt", "a.txt", "../escape", ".versions/x"});
    ASSERT_TRUE(report.ok()) << report.error();
    // `other.txt` is the change and `a.txt`, removed earlier but not named until now, is the
    // deletion. The two unusable paths cause no error and do not hold up the rest.
    EXPECT_EQ(report.value().changed, 1u);
    EXPECT_EQ(report.value().deleted, 1u);
    EXPECT_TRUE(entry("a.txt").deleted);
}

// 25 files in batches of 4 make six full ones and a last one of a single file, which has to be
// committed too. The reopen makes sure the rows are read from the database file.
TEST_F(ScanTest, BatchesCommitTheirChangesWhole) {
    for (int i = 0; i < 25; ++i) write("f" + std::to_string(i), std::to_string(i));
    store::ScanOptions options;
    options.batch = 4;
    const auto report = scan(options);
    EXPECT_EQ(report.changed, 25u);
    EXPECT_EQ(report.sequence, 25u);
    reopen();
    EXPECT_EQ(index().sequence("S"), 25u);
    EXPECT_EQ(index().changes_since("S", 0, 1000).size(), 25u);
}

// ---- what partners tell, and what follows from it ----

using RemoteTest = IndexTest;

// An entry as a partner called "peer" would announce it, with a fixed time so that calls with
// equal arguments give equal entries. Tests use it both as input and as the expected result.
IndexEntry remote_file(const std::string& path, std::uint64_t sequence, VersionVector version, const std::string& content) {
    IndexEntry entry = file_entry(std::move(version), sha256_hex(content), 1'600'000'000'000'000'000, "peer");
    entry.path = path;
    entry.size = content.size();
    entry.sequence = sequence;
    return entry;
}

// Two counters are kept for each share and partner: how far we have heard them, and how far they
// confirmed hearing us. Both must outlive a restart, or messages would be taken or sent from the
// wrong place.
TEST_F(RemoteTest, PartnersViewsAndSequencesLastAcrossAReopen) {
    write("mine.txt", "m");
    write("b.txt", "b");
    scan();
    const auto changes = index().changes_since("S", 0, 10);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].sequence, 1u);
    EXPECT_EQ(changes[1].sequence, 2u);
    // The given sequence itself is excluded, so passing the last one received asks for just what
    // came after it.
    EXPECT_EQ(index().changes_since("S", 1, 10).size(), 1u);
    EXPECT_EQ(index().changes_since("S", 0, 1).size(), 1u);

    const auto stored = index().store_remote("S", "peer", {remote_file("x.txt", 7, {{"peer", 1}}, "x"),
                                                            remote_file("y/z.txt", 4, {{"peer", 2}}, "z")});
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The highest sequence in the message, although 4 came after 7.
    EXPECT_EQ(stored.value(), 7u);
    // A late copy of an older message changes nothing; the sequence only grows.
    ASSERT_TRUE(index().store_remote("S", "peer", {remote_file("x.txt", 3, {{"peer", 0}}, "old")}).ok());
    ASSERT_TRUE(index().set_confirmed("S", "peer", 2).ok());

    reopen();
    EXPECT_EQ(index().remote_sequence("S", "peer"), 7u);
    EXPECT_EQ(index().confirmed("S", "peer"), 2u);
    // A partner or share without a record reads as 0, which makes the first exchange start from
    // the beginning.
    EXPECT_EQ(index().confirmed("S", "stranger"), 0u);
    EXPECT_EQ(index().remote_sequence("Other", "peer"), 0u);
    const auto x = index().remote_entry("S", "peer", "x.txt");
    ASSERT_TRUE(x);
    // Still the entry of sequence 7: the late one of sequence 3 replaced neither its version nor
    // its hash.
    EXPECT_EQ(*x, remote_file("x.txt", 7, {{"peer", 1}}, "x"));
    EXPECT_FALSE(index().remote_entry("S", "other-peer", "x.txt"));
    EXPECT_EQ(index().sequence("S"), 2u);
    EXPECT_EQ(index().changes_since("S", 0, 10), changes);
}

// Partners' paths end up as file names below the share, so one with `..`, a leading slash or a
// reserved folder could reach other places. Every call here that takes such a path has to refuse
// it by itself.
TEST_F(RemoteTest, PathsAPartnerCannotMeanAreRefusedWhole) {
    for (const char* bad : {"../up", "/absolute", "a//b", "a/./b", "", ".versions/x", "a/.temp/b", "back\\slash"}) {
        // The good entry stands before the bad one, so a message stored entry by entry would leave
        // `fine.txt` behind.
        const auto stored = index().store_remote("S", "peer", {remote_file("fine.txt", 1, {{"peer", 1}}, "f"),
                                                                remote_file(bad, 2, {{"peer", 1}}, "b")});
        EXPECT_FALSE(stored.ok()) << bad;
        EXPECT_FALSE(index().record_deletion("S", bad, {{"peer", 1}}).ok()) << bad;
        EXPECT_FALSE(index().record_arrival("S", folder(), bad, {{"peer", 1}}, "00", "peer").ok()) << bad;
        EXPECT_FALSE(index().adopt("S", bad, {{"peer", 1}}).ok()) << bad;
        EXPECT_FALSE(index().plan_arrival("S", folder(), "me", remote_file(bad, 2, {{"peer", 1}}, "b"), {}).ok()) << bad;
    }
    EXPECT_FALSE(index().remote_entry("S", "peer", "fine.txt"));
    // The sequence stays at 0 as well; had it moved on, the refused entries would pass for
    // received.
    EXPECT_EQ(index().remote_sequence("S", "peer"), 0u);
}

// Paths known to either side are compared, and those on which nothing is left to do are left out
// of the result.
TEST_F(RemoteTest, NeedsMergesBothSidesInPathOrder) {
    write("agreed.txt", "same");
    write("only-mine.txt", "mine");
    write("newer-here.txt", "v2");
    scan();
    const IndexEntry agreed = entry("agreed.txt");
    IndexEntry older = entry("newer-here.txt");
    // An empty vector is below any other, so ours dominates; with the other hash this comes out as
    // Give.
    older.version = {};
    older.sha256 = sha256_hex("v1");
    older.sequence = 3;
    ASSERT_TRUE(index()
                    .store_remote("S", "peer",
                                  {agreed, older, remote_file("only-theirs.txt", 1, {{"peer", 1}}, "t"),
                                   remote_file("a-first.txt", 2, {{"peer", 1}}, "a")})
                    .ok());

    const auto needs = index().needs("S", "peer", "", 100);
    std::vector<std::pair<std::string, Decision>> got;
    for (const auto& need : needs) got.emplace_back(need.path, need.decision);
    // `agreed.txt` is missing because its own entry was sent back unchanged, which decides to
    // Nothing. The rest is sorted by path whichever side it came from, and paging relies on that
    // order.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, Decision>>{{"a-first.txt", Decision::Take},
                                                                   {"newer-here.txt", Decision::Give},
                                                                   {"only-mine.txt", Decision::Give},
                                                                   {"only-theirs.txt", Decision::Take}}));
    EXPECT_FALSE(needs[0].local);
    // The partner has no entry for this path, yet `remote` still carries the path.
    EXPECT_EQ(needs[2].remote.path, "only-mine.txt");

    // Pages: after a path, at most so many.
    const auto page = index().needs("S", "peer", "a-first.txt", 2);
    // The start path is excluded, so the last path of one page can be passed on to get the next.
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].path, "newer-here.txt");
    EXPECT_EQ(page[1].path, "only-mine.txt");

    // A partner never heard of lacks every file we hold, but none of our tombstones.
    fs::remove(folder() / "agreed.txt");
    scan();
    // Three files less the removed one. Its tombstone is no news to a partner that has no such
    // file.
    EXPECT_EQ(index().needs("S", "stranger", "", 100).size(), 2u);
}

// Follows one index through the calls that record the outcome of a sync. Versions are merged, not
// replaced, so what this device already knew is not forgotten, and a sequence is taken when the
// entry changes.
TEST_F(RemoteTest, ArrivalsDeletionsAdoptionsAndExpiry) {
    write("a.txt", "here");
    scan();
    // {"me": 1} merged with {"peer": 3} gives both counts. The result is news for other partners,
    // hence sequence 2.
    ASSERT_TRUE(index().record_arrival("S", folder(), "a.txt", {{"peer", 3}}, sha256_hex("here"), "peer").ok());
    IndexEntry arrived = entry("a.txt");
    EXPECT_EQ(arrived.version, (VersionVector{{"me", 1}, {"peer", 3}}));
    EXPECT_EQ(arrived.modified_by, "peer");
    EXPECT_EQ(arrived.sequence, 2u);
    EXPECT_EQ(scan().changed, 0u);  // the stamp recorded is the file's

    // A folder under the expected name, and then no file at all: an arrival can be recorded only
    // for a regular file that is in place.
    fs::create_directory(folder() / "folder.txt");
    const auto not_file = index().record_arrival("S", folder(), "folder.txt", {{"peer", 1}}, "00", "peer");
    EXPECT_FALSE(not_file.ok());
    EXPECT_NE(not_file.error().find("not a regular file"), std::string::npos) << not_file.error();
    EXPECT_FALSE(index().record_arrival("S", folder(), "missing.txt", {{"peer", 1}}, "00", "peer").ok());

    // {"peer": 3} is already part of the version, so the merge changes nothing.
    ASSERT_TRUE(index().adopt("S", "a.txt", {{"peer", 3}}).ok());
    EXPECT_EQ(entry("a.txt").sequence, 2u);  // nothing new: no new sequence
    ASSERT_TRUE(index().adopt("S", "a.txt", {{"other", 1}}).ok());
    EXPECT_EQ(entry("a.txt").version, (VersionVector{{"me", 1}, {"other", 1}, {"peer", 3}}));
    EXPECT_EQ(entry("a.txt").sequence, 3u);
    // Agreeing to a deletion of a file this side never had leaves a tombstone, so the version is
    // remembered and the same announcement is settled next time.
    ASSERT_TRUE(index().adopt("S", "never-here.txt", {{"peer", 2}}).ok());
    EXPECT_TRUE(entry("never-here.txt").deleted);
    // Many at once, in one transaction: a bad path refuses them all.
    EXPECT_FALSE(index().adopt_all("S", {{"never-here.txt", {{"third", 1}}}, {"../x", {{"peer", 1}}}}).ok());
    // The first pair was valid but did not stay, so "third" is absent here and appears after the
    // next call.
    EXPECT_EQ(entry("never-here.txt").version, (VersionVector{{"peer", 2}}));
    ASSERT_TRUE(index().adopt_all("S", {{"never-here.txt", {{"third", 1}}}, {"nor-here.txt", {{"peer", 1}}}}).ok());
    EXPECT_EQ(entry("never-here.txt").version, (VersionVector{{"peer", 2}, {"third", 1}}));
    EXPECT_TRUE(entry("nor-here.txt").deleted);

    fs::remove(folder() / "a.txt");
    ASSERT_TRUE(index().record_deletion("S", "a.txt", {{"peer", 4}}).ok());
    const IndexEntry gone = entry("a.txt");
    EXPECT_TRUE(gone.deleted);
    // The peer's count rises from 3 to 4 and the others stay. The deletion keeps the partner's
    // version: our own count is not raised, as the user here deleted nothing.
    EXPECT_EQ(gone.version, (VersionVector{{"me", 1}, {"other", 1}, {"peer", 4}}));
    EXPECT_EQ(scan().deleted, 0u);

    write("old.txt", "old");
    scan();
    // Marked before the file is removed, so that the next scan knows the loss is no deletion by
    // the user. The partners keep their copies, as no tombstone is made.
    ASSERT_TRUE(index().expire("S", "old.txt").ok());
    // Expiring a path without an entry succeeds and does nothing that matters here.
    ASSERT_TRUE(index().expire("S", "not-indexed.txt").ok());
    fs::remove(folder() / "old.txt");
    const auto report = scan();
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_TRUE(entry("old.txt").expired);
    EXPECT_FALSE(entry("old.txt").deleted);
    // The peer has no entry for the file, which for a live one would mean Give; an expired one has
    // no bytes left to give.
    for (const auto& need : index().needs("S", "peer", "", 100)) EXPECT_NE(need.path, "old.txt");

    // Removes the files' entries, the share's own counter and what partners told about it, so a
    // share of that name starts again from 0.
    ASSERT_TRUE(index().forget_share("S").ok());
    EXPECT_FALSE(index().entry("S", "old.txt"));
    EXPECT_EQ(index().sequence("S"), 0u);
    EXPECT_EQ(index().remote_sequence("S", "peer"), 0u);
}

// The plan is made from the disk as it is at that moment, and making it may write to the index: an
// unscanned edit gets its version, and equal bytes are adopted on the spot. The steps share one
// index and build on each other's versions.
TEST_F(RemoteTest, PlanArrivalAgainstWhatIsOnDiskNow) {
    const std::map<std::string, std::string> names{{"me", "My PC"}, {"peer", "Laptop"}};
    constexpr std::int64_t kEarly = 1'600'000'000'000'000'000, kLate = 1'700'000'000'000'000'000;

    // Never seen: stored.
    auto plan = index().plan_arrival("S", folder(), "me", remote_file("new.txt", 1, {{"peer", 1}}, "n"), names);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::Store);
    EXPECT_EQ(plan.value().path, "new.txt");
    // Unset because no file is there to be replaced; otherwise size and time describe the file the
    // plan was made against.
    EXPECT_FALSE(plan.value().replace_size);

    // An edit made here but not scanned yet is found first: the arrival is concurrent with it.
    write("doc.txt", "mine");
    set_time(folder() / "doc.txt", kEarly);
    IndexEntry theirs = remote_file("doc.txt", 2, {{"peer", 1}}, "theirs");
    theirs.modified_ns = kLate;
    plan = index().plan_arrival("S", folder(), "me", theirs, names);
    ASSERT_TRUE(plan.ok()) << plan.error();
    // The edit was indexed as {"me": 1}, concurrent with {"peer": 1}. Theirs is later and keeps
    // the name, so ours moves to one made from our own time and device name.
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::MoveOursThenStore);
    EXPECT_EQ(plan.value().aside, store::conflict_path("doc.txt", kEarly, "My PC"));
    EXPECT_EQ(plan.value().replace_size, 4u);
    // Whole seconds, unlike the nanoseconds in the entries.
    EXPECT_EQ(plan.value().replace_modified, static_cast<std::uint64_t>(kEarly / 1'000'000'000));

    // Ours is later: the arrival is kept beside it under its own conflict name.
    theirs.modified_ns = kEarly - 1;
    plan = index().plan_arrival("S", folder(), "me", theirs, names);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::StoreAside);
    // A single nanosecond earlier is enough to lose, and it shows in the name: 122639 in place of
    // 122640 on 2020-09-13.
    EXPECT_EQ(plan.value().path, store::conflict_path("doc.txt", kEarly - 1, "Laptop"));

    // A newer version of ours: the arrival is old news. The same bytes: adopted, not written.
    IndexEntry old = remote_file("doc.txt", 3, {}, "older");
    plan = index().plan_arrival("S", folder(), "me", old, names);
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::Skip);
    IndexEntry same = remote_file("doc.txt", 4, {{"me", 1}, {"peer", 5}}, "mine");
    plan = index().plan_arrival("S", folder(), "me", same, names);
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::Skip);
    // The plan itself merged the version, so a Skip may still have changed the entry.
    EXPECT_EQ(entry("doc.txt").version, (VersionVector{{"me", 1}, {"peer", 5}}));

    // Newer than ours: stored over it.
    IndexEntry newer = remote_file("doc.txt", 5, {{"me", 1}, {"peer", 6}}, "newer");
    plan = index().plan_arrival("S", folder(), "me", newer, names);
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::Store);
    EXPECT_EQ(plan.value().replace_size, 4u);

    // A file concurrent with our deletion wins over it.
    fs::remove(folder() / "doc.txt");
    // The scan makes a tombstone of {"me": 2, "peer": 5}. Against {"peer": 7} neither side
    // dominates, so the file wins over the deletion and is stored.
    scan();
    IndexEntry after_delete = remote_file("doc.txt", 6, {{"peer", 7}}, "again");
    plan = index().plan_arrival("S", folder(), "me", after_delete, names);
    EXPECT_EQ(plan.value().kind, store::ArrivalPlan::Kind::Store);
    EXPECT_FALSE(plan.value().replace_size);
}

// Opening creates the database file but not a missing folder above it, which is reported as an
// error.
TEST(IndexFileTest, LiesHiddenInTheSyncRoot) {
    ScratchHome home;
    const fs::path file = store::index_file(home.env());
    EXPECT_EQ(file, store::sync_root(home.env()) / ".index.db");
    auto opened = store::FolderIndex::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(store::FolderIndex::open(home.path() / "no-such-folder" / "x.db").ok());
}

}  // namespace
}  // namespace tarvo::test
