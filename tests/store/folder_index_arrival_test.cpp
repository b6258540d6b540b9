// What a partner's word does to the folder here: an arrival keeps the time its maker gave the
// version (so every side judges a later conflict alike), a deletion removes only a copy it has
// seen, and a conflict copy that is here already is not written twice.
#include "index_fixture.hpp"

namespace tarvo::test {
namespace {

using store::ArrivalPlan;
using store::merge_versions;
using ArrivalTest = IndexTest;

constexpr std::int64_t kMade = 1'600'000'000'000'000'000;

IndexEntry partners_file(const std::string& path, VersionVector version, const std::string& content, std::int64_t made = kMade) {
    IndexEntry entry = file_entry(std::move(version), sha256_hex(content), made, "peer");
    entry.path = path;
    entry.size = content.size();
    return entry;
}

IndexEntry partners_tombstone(const std::string& path, VersionVector version) {
    IndexEntry entry = tombstone(std::move(version));
    entry.path = path;
    return entry;
}

TEST_F(ArrivalTest, AnArrivalKeepsItsMakersTimeAndTheDiskKeepsItsOwn) {
    write("a.txt", "theirs");
    const auto landed = index().record_arrival("S", folder(), "a.txt", {{"peer", 1}}, sha256_hex("theirs"), "peer", kMade);
    ASSERT_TRUE(landed.ok()) << landed.error();
    EXPECT_EQ(entry("a.txt").modified_ns, kMade);
    // The file itself is dated when it landed; the scan sees no change in it.
    EXPECT_EQ(scan().changed, 0u);
    EXPECT_EQ(entry("a.txt").modified_ns, kMade);
    // Touched here with the same bytes: still the same version, with the maker's time.
    set_time(folder() / "a.txt", kMade + 5);
    EXPECT_EQ(scan().changed, 0u);
    EXPECT_EQ(entry("a.txt").modified_ns, kMade);
    EXPECT_EQ(entry("a.txt").version, (VersionVector{{"peer", 1}}));
}

TEST_F(ArrivalTest, AFileSavedOverRightAfterItLandedIsThisSidesChange) {
    write("b.txt", "saved over by a person");
    const auto landed = index().record_arrival("S", folder(), "b.txt", {{"peer", 1}}, sha256_hex("theirs"), "peer", kMade);
    EXPECT_FALSE(landed.ok());
    // The scan takes it as this side's own version, which then meets the partner's as concurrent.
    EXPECT_EQ(scan().changed, 1u);
    EXPECT_EQ(entry("b.txt").version, (VersionVector{{"me", 1}}));
}

TEST_F(ArrivalTest, ADeletionRemovesOnlyACopyItHasSeen) {
    const struct {
        const char* what;
        VersionVector tombstone;
        bool edited_since;  // the copy here was edited after it was indexed, and not scanned yet
        bool goes;
    } cases[] = {
        {"the deleting side had seen our version", {{"me", 1}, {"peer", 1}}, false, true},
        {"the deleting side never had our version", {{"peer", 2}}, false, false},
        {"the same version, not newer", {{"me", 1}}, false, false},
        {"seen, but edited here since", {{"me", 1}, {"peer", 1}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        fs::create_directories(folder());
        reopen();
        ASSERT_TRUE(index().forget_share("S").ok());
        write("d/notes.txt", "ours");
        scan();
        if (c.edited_since) write("d/notes.txt", "ours, longer");
        const auto removed = index().apply_deletion("S", folder(), "me", partners_tombstone("d/notes.txt", c.tombstone));
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_EQ(removed.value(), c.goes);
        EXPECT_EQ(fs::exists(folder() / "d" / "notes.txt"), !c.goes);
        EXPECT_EQ(entry("d/notes.txt").deleted, c.goes);
        if (!c.goes) continue;
        // Kept in ".versions", in its folder there.
        ASSERT_TRUE(fs::exists(folder() / ".versions" / "d"));
        const auto kept = fs::directory_iterator(folder() / ".versions" / "d")->path();
        EXPECT_EQ(read_bytes(kept), "ours");
        EXPECT_EQ(entry("d/notes.txt").version, c.tombstone);
    }
}

TEST_F(ArrivalTest, ADeletionOfAPathGoneHereTooTakesItsVector) {
    write("gone.txt", "x");
    scan();
    fs::remove(folder() / "gone.txt");
    const auto removed = index().apply_deletion("S", folder(), "me", partners_tombstone("gone.txt", {{"peer", 3}}));
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(removed.value());
    EXPECT_TRUE(entry("gone.txt").deleted);
    EXPECT_EQ(entry("gone.txt").version, (VersionVector{{"me", 2}, {"peer", 3}}));
}

TEST_F(ArrivalTest, AMoveTakesTheCopyAlongOnlyWhenItIsTheVersionTheMoverHad) {
    const struct {
        const char* what;
        VersionVector tombstone;
        std::string moved_content;
        bool target_taken;
        bool moves;
    } cases[] = {
        {"the mover had our version", {{"me", 1}, {"peer", 1}}, "ours", false, true},
        {"the mover never had it", {{"peer", 1}}, "ours", false, false},
        {"other bytes at the new path", {{"me", 1}, {"peer", 1}}, "theirs", false, false},
        {"something at the new path here", {{"me", 1}, {"peer", 1}}, "ours", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        fs::create_directories(folder());
        ASSERT_TRUE(index().forget_share("S").ok());
        write("old/a.txt", "ours");
        if (c.target_taken) write("new/a.txt", "mine too");
        scan();
        IndexEntry moved = partners_file("new/a.txt", merge_versions(c.tombstone, {{"peer", 2}}), c.moved_content);
        const auto done = index().apply_move("S", folder(), "me", partners_tombstone("old/a.txt", c.tombstone), moved);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), c.moves);
        EXPECT_EQ(fs::exists(folder() / "old"), !c.moves);
        if (!c.moves) continue;
        EXPECT_EQ(read_bytes(folder() / "new" / "a.txt"), "ours");
        EXPECT_TRUE(entry("old/a.txt").deleted);
        EXPECT_EQ(entry("new/a.txt").version, moved.version);
        EXPECT_EQ(entry("new/a.txt").modified_ns, kMade);
        EXPECT_EQ(scan().changed, 0u);
    }
}

TEST_F(ArrivalTest, AConflictCopyThatIsHereAlreadyIsNotWrittenAgain) {
    const std::map<std::string, std::string> names{{"me", "Desk"}, {"peer", "Laptop"}, {"third", "Tablet"}};
    write("plan.txt", "ours");
    set_time(folder() / "plan.txt", kMade + 10);
    scan();
    const IndexEntry ours = entry("plan.txt");

    // Theirs loses and its conflict copy came already (from another member): nothing to write.
    const IndexEntry loser = partners_file("plan.txt", {{"peer", 1}}, "theirs", kMade);
    write(store::conflict_path("plan.txt", kMade, "Laptop"), "theirs");
    auto plan = index().plan_arrival("S", folder(), "me", loser, names);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan.value().kind, ArrivalPlan::Kind::Skip);

    // Theirs wins and ours has its conflict copy already: the winner simply takes the name.
    const IndexEntry winner = partners_file("plan.txt", {{"third", 1}}, "the tablet's", kMade + 20);
    write(store::conflict_path("plan.txt", ours.modified_ns, "Desk"), "ours");
    plan = index().plan_arrival("S", folder(), "me", winner, names);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan.value().kind, ArrivalPlan::Kind::Store);
    EXPECT_EQ(plan.value().path, "plan.txt");
    EXPECT_EQ(plan.value().replace_size, 4u);

    // Without such a copy, ours moves aside first.
    fs::remove(folder() / store::conflict_path("plan.txt", ours.modified_ns, "Desk"));
    plan = index().plan_arrival("S", folder(), "me", winner, names);
    EXPECT_EQ(plan.value().kind, ArrivalPlan::Kind::MoveOursThenStore);
}

}  // namespace
}  // namespace tarvo::test
