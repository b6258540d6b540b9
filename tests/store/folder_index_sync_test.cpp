// Replicas that change their folders, scan them and trade index messages that come late, twice
// or never: once everything is delivered they hold the same files, and no content that no user
// replaced is lost anywhere.
#include <algorithm>
#include <random>
#include <set>

#include "index_fixture.hpp"

namespace tarvo::test {
namespace {

using store::Decision;
using store::FolderIndex;

// One simulated device. `written` and `overwritten` are the ledger check() settles against; they
// grow in user operations alone, so content that a sync step moves or replaces is still owed.
struct Replica {
    std::string device;
    fs::path folder;
    fs::path aside;  // where replaced and deleted copies go (".versions" in the program)
    std::unique_ptr<FolderIndex> index;
    std::set<std::string> written;      // contents this replica's user wrote
    std::set<std::string> overwritten;  // contents this replica's user replaced or deleted
};

// Either index entries or a confirmation of them, whose `from` is then the device that received
// the entries. `from` and `to` are positions in replicas_.
struct Message {
    std::size_t from = 0;
    std::size_t to = 0;
    bool confirmation = false;
    std::uint64_t sequence = 0;  // what a confirmation confirms
    std::vector<IndexEntry> entries;
};

// Drives the replicas from one random generator. Index messages and confirmations wait in pool_,
// while file bytes are read straight from the giver's folder at delivery. User operations touch
// the disk alone; the index learns of them at a later scan, or when an arrival or deletion looks
// at the path first.
class Simulation {
public:
    Simulation(const fs::path& root, std::size_t replicas, unsigned seed) : random_(seed) {
        for (std::size_t i = 0; i < replicas; ++i) {
            Replica replica;
            replica.device = "dev-" + std::to_string(i);
            replica.folder = root / ("folder-" + std::to_string(i));
            replica.aside = root / ("aside-" + std::to_string(i));
            fs::create_directories(replica.folder);
            fs::create_directories(replica.aside);
            auto opened = FolderIndex::open(root / ("index-" + std::to_string(i) + ".db"));
            EXPECT_TRUE(opened.ok()) << opened.error();
            replica.index = std::move(opened.value());
            names_[replica.device] = "Device " + std::to_string(i);
            replicas_.push_back(std::move(replica));
        }
    }

    // Out of 100: 30 user operations, 15 scans, 25 sends and 30 deliveries. Edits outnumber scans,
    // so messages often meet files that changed since they were indexed.
    void random_step() {
        const int kind = pick(100);
        if (kind < 30) user_operation(replicas_[pick(replicas_.size())]);
        else if (kind < 45) scan(replicas_[pick(replicas_.size())]);
        else if (kind < 70) send_random();
        else deliver_random();
    }

    // Scans and exchanges without loss until a whole round changes nothing.
    void settle() {
        for (int round = 0; round < 50; ++round) {
            const auto before = fingerprint();
            for (auto& replica : replicas_) scan(replica);
            for (std::size_t from = 0; from < replicas_.size(); ++from) {
                for (std::size_t to = 0; to < replicas_.size(); ++to) {
                    if (from != to) deliver(make_message(from, to, SIZE_MAX));
                }
            }
            // The confirmations deliver() queued are dropped unread, with whatever the random
            // phase left, so the next round sends again from the same confirmed sequence.
            // Receiving entries twice must therefore change nothing.
            pool_.clear();
            if (fingerprint() == before) return;
        }
        ADD_FAILURE() << "the replicas never settled";
    }

    // Meant to follow settle(). Lost content is looked for by whole file bytes, which works
    // because write_new() gives each write a text of its own.
    void check() {
        const auto first = visible(replicas_[0]);
        for (auto& replica : replicas_) {
            EXPECT_EQ(visible(replica), first) << replica.device << " differs from " << replicas_[0].device;
        }
        // Content that one user replaced may be missing elsewhere, since the replacement can
        // overtake it on the way; the wider check below leaves it out.
        std::set<std::string> replaced;
        for (auto& replica : replicas_) replaced.insert(replica.overwritten.begin(), replica.overwritten.end());
        for (auto& replica : replicas_) {
            const auto held = contents(replica);
            // What this side wrote and did not replace itself is still here, seen or set aside.
            for (const auto& content : replica.written) {
                if (!replica.overwritten.count(content)) EXPECT_TRUE(held.count(content)) << replica.device << " lost " << content;
            }
            // What no side ever replaced reached every side.
            for (auto& other : replicas_) {
                for (const auto& content : other.written) {
                    if (!replaced.count(content)) EXPECT_TRUE(held.count(content)) << replica.device << " lacks " << content;
                }
            }
        }
    }

private:
    // From 0 to n - 1, both included. `n` must be at least 1, as n - 1 wraps round for 0; callers
    // with a list that may be empty check it first.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Three folders times four names make twelve paths, few enough for replicas to collide often.
    // None is a parent folder of another, so a file never stands where a folder is needed.
    std::string random_path() {
        static const char* folders[] = {"", "d1/", "d2/sub/"};
        static const char* names[] = {"a.txt", "b.txt", "c.txt", "d"};
        return std::string(folders[pick(3)]) + names[pick(4)];
    }

    // The visible files of a replica: relative path -> bytes.
    static std::map<std::string, std::string> visible(const Replica& replica) {
        // Folders are not listed, so an empty one left by a removal makes no difference between
        // replicas; conflict copies are listed and have to match too.
        std::map<std::string, std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(replica.folder)) {
            if (item.is_regular_file()) files[fs::relative(item.path(), replica.folder).string()] = read_bytes(item.path());
        }
        return files;
    }

    static std::set<std::string> contents(const Replica& replica) {
        std::set<std::string> held;
        for (const auto& [path, bytes] : visible(replica)) held.insert(bytes);
        for (const auto& item : fs::directory_iterator(replica.aside)) held.insert(read_bytes(item.path()));
        return held;
    }

    // Sorted by path, so the choice of a file does not hang on the order in which the directory is
    // read.
    std::vector<std::string> files_of(const Replica& replica) {
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : visible(replica)) paths.push_back(path);
        return paths;
    }

    void write_new(Replica& replica, const fs::path& file) {
        // The counter runs across the replicas, so no two writes give the same bytes: `dev-0 wrote
        // #1` can occur once in a run.
        const std::string content = replica.device + " wrote #" + std::to_string(++written_count_);
        if (fs::exists(file)) replica.overwritten.insert(read_bytes(file));
        ScratchHome::write(file, content);
        replica.written.insert(content);
    }

    // Creates, rewrites, deletes or renames with equal chance; without files it can just create.
    // Content about to vanish is read into `overwritten` before the disk changes.
    void user_operation(Replica& replica) {
        const auto paths = files_of(replica);
        const int kind = paths.empty() ? 0 : pick(4);
        if (kind == 0) {
            write_new(replica, replica.folder / random_path());
            return;
        }
        const fs::path file = replica.folder / paths[pick(paths.size())];
        if (kind == 1) {
            write_new(replica, file);
        } else if (kind == 2) {
            replica.overwritten.insert(read_bytes(file));
            fs::remove(file);
        } else {
            const fs::path target = replica.folder / random_path();
            // A rename onto itself would list the content as overwritten though it is still there.
            if (target == file) return;
            // The rename replaces an existing target, so the target's bytes are what the user
            // gives up; those of the moved file live on.
            if (fs::exists(target)) replica.overwritten.insert(read_bytes(target));
            fs::create_directories(target.parent_path());
            fs::rename(file, target);
        }
    }

    void scan(Replica& replica) {
        auto report = replica.index->scan("S", replica.folder, replica.device);
        EXPECT_TRUE(report.ok()) << report.error();
    }

    Message make_message(std::size_t from, std::size_t to, std::size_t limit) {
        Replica& sender = replicas_[from];
        Message message;
        message.from = from;
        message.to = to;
        // Starts after the last sequence the receiver confirmed, so entries whose confirmation was
        // lost go out again.
        message.entries = sender.index->changes_since("S", sender.index->confirmed("S", replicas_[to].device), limit);
        return message;
    }

    void send_random() {
        const std::size_t from = pick(replicas_.size());
        // Draws from one fewer and steps over `from`: with three replicas and `from` 1, a draw of
        // 0 stays 0 and a draw of 1 becomes 2.
        std::size_t to = pick(replicas_.size() - 1);
        if (to >= from) ++to;
        pool_.push_back(make_message(from, to, 1 + pick(8)));
    }

    // A random message is lost, delivered and kept for a repeat, or delivered.
    void deliver_random() {
        if (pool_.empty()) return;
        const std::size_t i = pick(pool_.size());
        // A copy, because the message may be erased below and deliver() appends to pool_, which
        // can move its elements.
        Message message = pool_[i];
        // Below 15 the message is lost, from 15 to 29 it is delivered and stays for a repeat, from
        // 30 on it is delivered and removed.
        const int fate = pick(100);
        if (fate >= 15) {
            if (fate >= 30) pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
            deliver(message);
        } else {
            pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    void deliver(const Message& message) {
        Replica& receiver = replicas_[message.to];
        const std::string& sender = replicas_[message.from].device;
        if (message.confirmation) {
            // Confirmations can come out of order: after 9, a late 5 must not lower the mark from
            // which make_message() sends.
            if (message.sequence > receiver.index->confirmed("S", sender)) {
                ASSERT_TRUE(receiver.index->set_confirmed("S", sender, message.sequence).ok());
            }
            return;
        }
        auto stored = receiver.index->store_remote("S", sender, message.entries);
        ASSERT_TRUE(stored.ok()) << stored.error();
        // Goes back through the pool, so a confirmation can itself be lost, late or repeated.
        Message confirmation;
        confirmation.from = message.to;
        confirmation.to = message.from;
        confirmation.confirmation = true;
        confirmation.sequence = stored.value();
        pool_.push_back(confirmation);
        // Asks for everything still open with this sender, not just what the message named, so a
        // file that could not be fetched earlier gets another chance.
        for (const auto& need : receiver.index->needs("S", sender, "", SIZE_MAX)) apply(receiver, replicas_[message.from], need);
    }

    // Conflict goes the same way as Take because take() plans against the disk as it is now. Give
    // needs no step here: the other side fetches the file when it handles our entries.
    void apply(Replica& me, const Replica& giver, const FolderIndex::Need& need) {
        switch (need.decision) {
            case Decision::Take:
            case Decision::Conflict:
                take(me, giver, need.remote);
                break;
            case Decision::Delete:
                delete_here(me, need.remote);
                break;
            case Decision::Adopt:
                ASSERT_TRUE(me.index->adopt("S", need.path, need.remote.version).ok());
                break;
            case Decision::Give:
            case Decision::Nothing:
                break;
        }
    }

    void set_aside(Replica& me, const fs::path& file) {
        fs::rename(file, me.aside / ("copy-" + std::to_string(++aside_count_)));
    }

    // The giver sends what it holds now, and only while that is the announced version.
    void take(Replica& me, const Replica& giver, const IndexEntry& theirs) {
        const fs::path source = giver.folder / theirs.path;
        if (!fs::is_regular_file(fs::symlink_status(source))) return;
        const std::string bytes = read_bytes(source);
        if (sha256_hex(bytes) != theirs.sha256) return;
        auto plan = me.index->plan_arrival("S", me.folder, me.device, theirs, names_);
        ASSERT_TRUE(plan.ok()) << plan.error();
        const fs::path target = me.folder / plan.value().path;
        switch (plan.value().kind) {
            case store::ArrivalPlan::Kind::Skip:
                return;
            case store::ArrivalPlan::Kind::StoreAside:
                // Nothing is recorded for the copy; our next scan finds it as a new file. A
                // repeated delivery leads to the same name, so a file already there is left alone.
                if (!fs::exists(target)) store_bytes(target, bytes, theirs.modified_ns);
                return;
            case store::ArrivalPlan::Kind::MoveOursThenStore: {
                const fs::path wanted = me.folder / plan.value().aside;
                const fs::path aside = store::free_file_path(wanted.parent_path(), wanted.filename().string());
                fs::create_directories(aside.parent_path());
                fs::rename(target, aside);
                // Our moved copy is indexed right away under its new name, before their bytes take
                // the old path.
                const auto scanned = me.index->scan_paths("S", me.folder, me.device, {fs::relative(aside, me.folder).string()});
                ASSERT_TRUE(scanned.ok()) << scanned.error();
                break;
            }
            case store::ArrivalPlan::Kind::Store:
                if (fs::exists(fs::symlink_status(target))) set_aside(me, target);
                break;
        }
        store_bytes(target, bytes, theirs.modified_ns);
        // Comes after the bytes are in place, because the arrival is recorded with the stamp of
        // the file on disk.
        ASSERT_TRUE(me.index->record_arrival("S", me.folder, theirs.path, theirs.version, theirs.sha256, theirs.modified_by).ok());
    }

    static void store_bytes(const fs::path& target, const std::string& bytes, std::int64_t modified_ns) {
        ScratchHome::write(target, bytes);
        set_time(target, modified_ns);  // the arrival keeps the time every side compares
    }

    void delete_here(Replica& me, const IndexEntry& theirs) {
        // An edit here not indexed yet would make it no deletion of ours.
        ASSERT_TRUE(me.index->scan_paths("S", me.folder, me.device, {theirs.path}).ok());
        // The need was computed before the scan above, so the rule is asked again: an edit just
        // found is concurrent with their deletion, which gives Give, and the file stays.
        if (store::decide(me.index->entry("S", theirs.path), theirs) != Decision::Delete) return;
        set_aside(me, me.folder / theirs.path);
        ASSERT_TRUE(me.index->record_deletion("S", theirs.path, theirs.version).ok());
    }

    std::vector<std::uint64_t> fingerprint() {
        std::vector<std::uint64_t> sequences;
        for (auto& replica : replicas_) sequences.push_back(replica.index->sequence("S"));
        return sequences;
    }

    std::mt19937 random_;
    // Filled in the constructor and not resized later, so references into it and the positions in
    // Message stay valid.
    std::vector<Replica> replicas_;
    std::vector<Message> pool_;
    std::map<std::string, std::string> names_;
    int written_count_ = 0;
    int aside_count_ = 0;
};

struct SyncCase {
    std::size_t replicas;
    unsigned seed;
};

class SyncTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncTest, RandomChangesAndMessagesEndInTheSameFilesWithNothingLost) {
    ScratchHome home;
    Simulation simulation(home.path(), GetParam().replicas, GetParam().seed);
    for (int step = 0; step < 300; ++step) {
        simulation.random_step();
        // A failed ASSERT in a helper returns from that helper alone, so the loop has to ask.
        if (::testing::Test::HasFatalFailure()) return;
    }
    simulation.settle();
    simulation.check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncTest,
                         ::testing::Values(SyncCase{2, 1}, SyncCase{2, 2}, SyncCase{2, 3}, SyncCase{3, 4}, SyncCase{3, 5},
                                           SyncCase{3, 6}),
                         [](const auto& info) {
                             // Test names have to be unique and free of spaces and dashes;
                             // SyncCase{2, 1} becomes `2Replicas_Seed1`.
                             return std::to_string(info.param.replicas) + "Replicas_Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace tarvo::test
