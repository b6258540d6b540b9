/*
 * Tests how an interrupted download is continued, recorded, deleted and pruned, using real files
 * in a scratch home. A transfer's bytes lie under its id, its record under the id plus ".partial",
 * and a replacement record under ".partial-new". The tests play the receiver: open_partial first
 * creates the record, append then adds bytes, and record_partial_blocks turns whole flushed blocks
 * into recorded ones. A later open_partial with another id returns the offset from which that
 * transfer goes on.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>

#include "scratch.hpp"
#include "tarvo/store/partials.hpp"

namespace fs = std::filesystem;
using namespace tarvo::store;
using tarvo::test::ScratchHome;

namespace {

fs::path temp_of(const ScratchHome& home) { return home.path() / "Downloads" / "TarvoSync" / ".temp"; }

// `size` bytes whose every block differs from the others.
std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    // Adding the block's index keeps blocks apart even where i * 7 repeats: with a block size
    // divisible by 256, block n starts with byte n, up to 255.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / kPartialBlockBytes) & 0xff);
    return bytes;
}

// Creates the file if it is missing. The temporary stream closes at the end of the statement, so
// the bytes are in the file before the next call looks at it.
void append(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::app) << bytes; }

void age(const fs::path& file, std::time_t seconds) {
    // Moves access and write time back from now, which lets a test reach an expiry limit without
    // waiting.
    const timeval then[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ::utimes(file.c_str(), then);
}

// The extra 1000 bytes give the file a short last piece, so its end does not fall on a block
// boundary.
const PartialFile kFile{"partner-key", "Videos/film.mkv", 3 * kPartialBlockBytes + 1000, 1700000000};

// A partial of `kFile` from transfer "OLD": three whole blocks and a piece, recorded.
void interrupted(const ScratchHome& home) {
    // Has to come before the append: without the record made here, record_partial_blocks would
    // count nothing.
    ASSERT_EQ(open_partial("OLD", kFile, home.env()).value(), 0u);
    // Stops 500 bytes into the last piece. Those bytes are in the file but in no recorded block,
    // so a continued transfer has to fetch them again.
    append(temp_of(home) / "OLD", pattern(kFile.size).substr(0, 3 * kPartialBlockBytes + 500));
    ASSERT_EQ(record_partial_blocks("OLD", home.env()).value(), 3 * kPartialBlockBytes);
}

}  // namespace

TEST(OpenPartial, GoesOnAfterTheBlocksThatVerifyForTheSameFileOfTheSamePartnerOnly) {
    // Each case changes either the offer or, through meanwhile, the files on disk after the
    // interruption. The offset counts the unbroken run of good blocks from the start: damage in
    // the second block leaves one block, though the third is intact, and a file cut to two blocks
    // and 3 bytes leaves two.
    const struct {
        const char* what;
        PartialFile offered;
        std::function<void(const ScratchHome&)> meanwhile;
        std::uint64_t expected;
    } cases[] = {
        {"same file", kFile, nullptr, 3 * kPartialBlockBytes},
        {"changed size", {kFile.partner, kFile.path, kFile.size + 1, kFile.modified}, nullptr, 0},
        {"changed time", {kFile.partner, kFile.path, kFile.size, kFile.modified + 1}, nullptr, 0},
        {"other path", {kFile.partner, "Videos/other.mkv", kFile.size, kFile.modified}, nullptr, 0},
        {"record of another partner", {"another-key", kFile.path, kFile.size, kFile.modified}, nullptr, 0},
        {"second block damaged",
         kFile,
         [](const ScratchHome& home) {
             // Opening for both reading and writing keeps the contents; writing alone would empty
             // the file, and the case would no longer test a single damaged byte.
             std::fstream file(temp_of(home) / "OLD", std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(kPartialBlockBytes + 10));
             file.put('\x55');
         },
         kPartialBlockBytes},
        {"partial shorter than its record",
         kFile,
         [](const ScratchHome& home) { fs::resize_file(temp_of(home) / "OLD", 2 * kPartialBlockBytes + 3); },
         2 * kPartialBlockBytes},
        {"expired record", kFile, [](const ScratchHome& home) { age(temp_of(home) / "OLD.partial", 8 * 24 * 3600); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchHome home;
        // Every case gets a new home and a new "OLD" partial, because a successful continuation
        // uses the old one up.
        interrupted(home);
        // A kill while the record was being replaced leaves the new one half written beside it.
        append(temp_of(home) / "OLD.partial-new", "tarvo-partial 1\npartner");
        if (c.meanwhile) c.meanwhile(home);
        const auto offset = open_partial("NEW", c.offered, home.env());
        ASSERT_TRUE(offset.ok()) << offset.error();
        EXPECT_EQ(offset.value(), c.expected);
        // The new transfer's record names the file offered and vouches for what it kept.
        const auto record = read_partial_record("NEW", home.env());
        // Fatal, as the lines below dereference the record.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->file, c.offered);
        EXPECT_EQ(record->blocks.size() * kPartialBlockBytes, c.expected);
        if (c.expected > 0) {
            // The old file held three blocks and 500 bytes. The new one has to end exactly at the
            // offset, or bytes appended from there would land in the wrong place.
            EXPECT_EQ(fs::file_size(temp_of(home) / "NEW"), c.expected);
            EXPECT_FALSE(fs::exists(temp_of(home) / "OLD"));
            EXPECT_FALSE(fs::exists(temp_of(home) / "OLD.partial"));
            EXPECT_FALSE(fs::exists(temp_of(home) / "OLD.partial-new"));
        }
    }
}

TEST(RecordPartialBlocks, CountsOnlyWholeBlocksWhoseFlushSucceeded) {
    ScratchHome home;
    ASSERT_EQ(open_partial("T1", kFile, home.env()).value(), 0u);
    const std::string bytes = pattern(kFile.size);
    // Stands in for fsync and reports a disk error, so that the record can be checked after a
    // failed flush.
    const auto failing = [](int) { errno = EIO; return -1; };
    const auto flushing = [](int fd) { return ::fsync(fd); };
    const struct {
        const char* what;
        std::uint64_t written;  // the temporary file's length
        FlushData flush;
        bool ok;
        // The total recorded after the step, not what the step added.
        std::uint64_t vouched;
    } steps[] = {
        {"less than a block", kPartialBlockBytes - 1, flushing, true, 0},
        {"a block, but the flush fails", kPartialBlockBytes + 10, failing, false, 0},
        {"a block, flushed", kPartialBlockBytes + 10, flushing, true, kPartialBlockBytes},
        {"two more blocks and a piece", 3 * kPartialBlockBytes + 999, flushing, true, 3 * kPartialBlockBytes},
        {"the end: the last piece is never a block", kFile.size, flushing, true, 3 * kPartialBlockBytes},
    };
    std::uint64_t written = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Appends only what is new since the last step. The second step adds 11 bytes; the third
        // adds none, so the same block is counted once its flush succeeds.
        append(temp_of(home) / "T1", bytes.substr(written, step.written - written));
        written = step.written;
        const auto result = record_partial_blocks("T1", home.env(), step.flush);
        EXPECT_EQ(result.ok(), step.ok);
        const auto record = read_partial_record("T1", home.env());
        ASSERT_TRUE(record);
        // Checked after the failed step too: the record must still be readable and must not have
        // gained the block.
        EXPECT_EQ(record->blocks.size() * kPartialBlockBytes, step.vouched);
    }
    // What it vouches for is what a later offer keeps.
    EXPECT_EQ(open_partial("T2", kFile, home.env()).value(), 3 * kPartialBlockBytes);
}

TEST(RecordPartialBlocks, LeavesAnArrivalWithoutARecordAlone) {
    ScratchHome home;
    // Holds a whole block, so the result of 0 comes from the missing record and not from too few
    // bytes.
    append(temp_of(home) / "PLAIN", pattern(kPartialBlockBytes + 1));
    EXPECT_EQ(record_partial_blocks("PLAIN", home.env()).value(), 0u);
    EXPECT_FALSE(fs::exists(temp_of(home) / "PLAIN.partial"));
}

TEST(PartialRecord, ReadsBackWhatItWroteAndRefusesDamagedText) {
    // The line break in the partner's key and the space in the path must survive a format that is
    // made of lines and words.
    const PartialRecord record{{"key\nwith line", "a/b c.txt", 2 * kPartialBlockBytes, 5}, {std::string(64, 'a')}};
    const auto text = partial_record_text(record);
    const auto back = parse_partial_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, record.file);
    EXPECT_EQ(back->blocks, record.blocks);
    // In turn: the final line break is missing; the 16 characters of the first line name version
    // 2; two added blocks make three where the size allows two; a block's hash is malformed; the
    // text is empty.
    for (const std::string& damaged : {text.substr(0, text.size() - 1), "tarvo-partial 2\n" + text.substr(16),
                                        text + "block " + std::string(64, 'b') + "\nblock " + std::string(64, 'c') + "\n",
                                        text + "block xyz\n", std::string()}) {
        EXPECT_FALSE(parse_partial_record(damaged)) << damaged;
    }
}

TEST(DeleteTempFile, RemovesTheRecordWithThePartial) {
    ScratchHome home;
    ASSERT_TRUE(open_partial("GONE", kFile, home.env()).ok());
    append(temp_of(home) / "GONE", "x");
    append(temp_of(home) / "GONE.partial-new", "tarvo-partial");
    ASSERT_TRUE(delete_temp_file("GONE", home.env()).ok());
    for (const char* gone : {"GONE", "GONE.partial", "GONE.partial-new"}) EXPECT_FALSE(fs::exists(temp_of(home) / gone)) << gone;
}

TEST(PrunePartials, RemovesOldOnesAndThoseOfPartnersNoLongerPaired) {
    ScratchHome home;
    const fs::path temp = temp_of(home);
    // Uses the id as the path as well, so no transfer is taken for a continuation of another.
    const auto keep = [&](const char* id, const std::string& partner) {
        ASSERT_TRUE(open_partial(id, {partner, id, kPartialBlockBytes * 2, 1}, home.env()).ok());
        append(temp / id, "bytes");
    };
    keep("YOUNG", "paired");
    keep("OLD", "paired");
    keep("UNPAIRED", "gone");
    // Record and bytes are both aged, so neither looks recently written.
    age(temp / "OLD.partial", 8 * 24 * 3600);
    age(temp / "OLD", 8 * 24 * 3600);
    append(temp / "LOOSE", "a partial of an older program");
    append(temp / "STALE", "a partial nobody wrote for a week");
    age(temp / "STALE", 8 * 24 * 3600);
    // Freshly written, so it is its unreadable text and not its age that gets it removed.
    append(temp / "BROKEN.partial", "not a record");

    // "UNPAIRED" is as young as "YOUNG" and goes only because its partner is not in this set.
    // Files without a record name no partner, so age decides: "LOOSE" stays and "STALE" goes.
    prune_partials({"paired"}, home.env());

    for (const char* kept : {"YOUNG", "YOUNG.partial", "LOOSE"}) EXPECT_TRUE(fs::exists(temp / kept)) << kept;
    for (const char* gone : {"OLD", "OLD.partial", "UNPAIRED", "UNPAIRED.partial", "STALE", "BROKEN.partial"}) {
        EXPECT_FALSE(fs::exists(temp / gone)) << gone;
    }
}
