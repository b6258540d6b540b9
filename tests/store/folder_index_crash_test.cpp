// A scan killed at any moment leaves the index as some number of whole batches: it opens, its
// sequence counter matches its rows, and the next scan finds exactly what is on disk.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "index_fixture.hpp"

namespace tarvo::test {
namespace {

constexpr std::size_t kFiles = 3000;
constexpr std::size_t kBatch = 50;

class CrashTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / "share"; }
    fs::path database() const { return home_.path() / "index.db"; }

    std::unique_ptr<store::FolderIndex> open() {
        auto opened = store::FolderIndex::open(database());
        EXPECT_TRUE(opened.ok()) << opened.error();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    std::string path_of(std::size_t i) const { return "d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".bin"; }

    void put(std::size_t i, const std::string& content) {
        ScratchHome::write(folder() / path_of(i), content);
        on_disk_[path_of(i)] = content;
    }

    // Edits, deletions and new files, so that a batch mixes every kind of change.
    void change_disk(int round) {
        for (std::size_t n = 0; n < 300; ++n) {
            const std::size_t i = random_() % kFiles;
            if (on_disk_.count(path_of(i))) put(i, "file " + std::to_string(i) + " round " + std::to_string(round) + std::string(round, '+'));
        }
        for (std::size_t n = 0; n < 100; ++n) {
            const std::string path = path_of(random_() % kFiles);
            if (on_disk_.erase(path)) fs::remove(folder() / path);
        }
        for (std::size_t n = 0; n < 100; ++n) {
            const std::size_t i = random_() % kFiles;
            if (!on_disk_.count(path_of(i))) put(i, "back " + std::to_string(i) + " " + std::to_string(round));
        }
    }

    // Scans in a child process and kills it after `delay_us`.
    void scan_and_kill(std::uint32_t delay_us) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto opened = store::FolderIndex::open(database());
            store::ScanOptions options;
            options.batch = kBatch;
            const bool scanned = opened.ok() && opened.value()->scan("S", folder(), "me", options).ok();
            ::_exit(scanned ? 0 : 1);
        }
        ::usleep(delay_us);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Whether the index holds exactly the files on disk, as they are.
    ::testing::AssertionResult matches_disk(store::FolderIndex& index) {
        std::size_t live = 0;
        for (const auto& entry : index.changes_since("S", 0, SIZE_MAX)) {
            if (entry.deleted) {
                if (on_disk_.count(entry.path)) return ::testing::AssertionFailure() << entry.path << " is a tombstone";
                continue;
            }
            const auto found = on_disk_.find(entry.path);
            if (found == on_disk_.end()) return ::testing::AssertionFailure() << entry.path << " is gone from disk";
            if (entry.sha256 != sha256_hex(found->second)) return ::testing::AssertionFailure() << entry.path << " has an old hash";
            ++live;
        }
        if (live != on_disk_.size()) return ::testing::AssertionFailure() << live << " live entries, " << on_disk_.size() << " files";
        return ::testing::AssertionSuccess();
    }

    ScratchHome home_;
    std::mt19937 random_{20240305};
    std::map<std::string, std::string> on_disk_;
};

TEST_F(CrashTest, AKilledScanLeavesWholeBatchesAndTheNextScanFindsTheTruth) {
    for (std::size_t i = 0; i < kFiles; ++i) put(i, "file " + std::to_string(i));
    // The kill falls within the time a whole first scan takes here, after the walk that comes
    // before any write (later rounds change a sixth of the files, and take less).
    const auto start = std::chrono::steady_clock::now();
    {
        auto probe = store::FolderIndex::open(home_.path() / "probe.db");
        ASSERT_TRUE(probe.ok() && probe.value()->scan("S", folder(), "me").ok());
    }
    const auto first_scan_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    for (int round = 0; round < 10; ++round) {
        if (round > 0) change_disk(round);
        const auto limit = static_cast<std::uint32_t>(round == 0 ? first_scan_us / 2 : first_scan_us / 3);
        std::uniform_int_distribution<std::uint32_t> delay_us(static_cast<std::uint32_t>(first_scan_us / 8), limit);
        std::uint64_t before = 0;
        if (auto index = open()) before = index->sequence("S");

        scan_and_kill(delay_us(random_));

        auto index = open();
        ASSERT_TRUE(index) << "round " << round;
        const auto rows = index->changes_since("S", 0, SIZE_MAX);
        std::set<std::uint64_t> sequences;
        for (const auto& row : rows) sequences.insert(row.sequence);
        const std::uint64_t counter = index->sequence("S");
        EXPECT_EQ(sequences.size(), rows.size()) << "round " << round << ": a sequence given twice";
        EXPECT_EQ(counter, sequences.empty() ? 0 : *sequences.rbegin()) << "round " << round;
        // Every change of a batch takes one sequence: whole batches add a multiple of the batch,
        // unless the scan finished.
        const bool finished = matches_disk(*index);
        EXPECT_TRUE(finished || (counter - before) % kBatch == 0)
            << "round " << round << ": " << counter - before << " changes committed";

        auto report = index->scan("S", folder(), "me");
        ASSERT_TRUE(report.ok()) << report.error();
        EXPECT_TRUE(matches_disk(*index)) << "round " << round;
    }
}

}  // namespace
}  // namespace tarvo::test
