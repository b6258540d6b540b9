// The folder index as the page reaches it: two installations' command tables, each with its own
// index, exchange a share's entries the way partners do, and entries from outside are checked
// before they reach the index.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "bridge/dispatcher.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using tarvo::bridge::Answer;
using tarvo::bridge::Dispatcher;

namespace {

// Holds two installations in one process. They share a scratch home but keep separate index files
// and separate device folders, so one side learns of the other's entries only when a test passes
// them through the command calls.
class IndexCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        desk_.set_index_file(home_.path() / "desk.db");
        laptop_.set_index_file(home_.path() / "laptop.db");
        fs::create_directories(folder("OnDesk"));
        fs::create_directories(folder("OnLaptop"));
    }
    // Commands get only the last name, such as "OnDesk", as deviceFolder. This layout under the
    // home must match the one they resolve it to, or the tests would write files where no scan
    // looks.
    fs::path folder(const std::string& name) const { return home_.path() / "Downloads" / "TarvoSync" / name; }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a mismatch the parse still runs, and it throws if the answer holds no valid JSON.
    static json::value ok(const Answer& answer) {
        EXPECT_EQ(answer.kind, Answer::Kind::Json) << answer.error;
        return json::parse(answer.json);
    }

    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // next command reads it. Binary mode keeps the bytes, and so the size and hash, the same on
    // every platform.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The names are spliced into the JSON unescaped, so they must hold no quotes or backslashes.
    // `self` becomes the key of the device's counter in the versions: scanning a new file as
    // "DESK" gives {"DESK":1}.
    json::value scan(Dispatcher& side, const std::string& device_folder, const std::string& self) {
        return ok(side.call("index_scan", R"({"share":"s","deviceFolder":")" + device_folder + R"(","self":")" + self + R"("})"));
    }

    // Sends `from`'s entries above what it has confirmed to `to`, as an index frame would.
    void exchange(Dispatcher& from, const std::string& from_key, Dispatcher& to) {
        // Starts from 0 on each call, so a second exchange reads from the beginning again, up to
        // 100 entries.
        const auto changes = ok(from.call("index_changes", R"({"share":"s","after":0,"limit":100})"));
        json::object args{{"share", "s"}, {"partner", from_key}, {"entries", changes.at("entries")}};
        ok(to.call("index_store_remote", json::serialize(args)));
    }

    tarvo::test::ScratchHome home_;
    // Built from home_.path(), so it must stay declared after home_. Members are destroyed in
    // reverse order, so both dispatchers go before the override and the scratch directory do.
    tarvo::test::HomeOverride home_override_{home_.path()};
    Dispatcher desk_;
    Dispatcher laptop_;
};

TEST_F(IndexCommandsTest, PartnersExchangeEntriesAndPlaceWhatArrives) {
    write(folder("OnDesk") / "docs" / "a.txt", "from the desk");
    const auto report = scan(desk_, "OnDesk", "DESK");
    EXPECT_EQ(report.at("changed").as_int64(), 1);

    const auto changes = ok(desk_.call("index_changes", R"({"share":"s","after":0,"limit":10})"));
    // A reference into `changes`, which must outlive it; the entry is used down to the end of the
    // test.
    const auto& entry = changes.at("entries").as_array().at(0).as_object();
    EXPECT_EQ(entry.at("path").as_string(), "docs/a.txt");
    EXPECT_EQ(entry.at("version").at("DESK").as_int64(), 1);
    // Nanoseconds travel as text: a JSON number would round them.
    EXPECT_TRUE(entry.at("mtime").is_string());
    EXPECT_EQ(entry.at("sha256").as_string().size(), 64u);

    exchange(desk_, "DESK", laptop_);
    const auto state = ok(laptop_.call("index_state", R"({"share":"s","partner":"DESK"})"));
    // What the laptop holds for DESK is counted in the desk's own sequence numbers. With one entry
    // stored, that mark equals the entry's seq.
    EXPECT_EQ(state.at("remote").as_int64(), entry.at("seq").as_int64());

    // The laptop lacks the file: the desk gives it, and names the file on its disk.
    exchange(laptop_, "LAPTOP", desk_);
    const auto needs = ok(desk_.call("index_needs", R"({"share":"s","partner":"LAPTOP","deviceFolder":"OnDesk","limit":10})"));
    ASSERT_EQ(needs.as_array().size(), 1u);
    EXPECT_EQ(needs.as_array()[0].at("decision").as_string(), "give");
    EXPECT_EQ(needs.as_array()[0].at("file").as_string(), (folder("OnDesk") / "docs" / "a.txt").string());

    json::object plan_args{{"share", "s"}, {"deviceFolder", "OnLaptop"}, {"self", "LAPTOP"}, {"entry", entry}, {"names", json::object{}}};
    const auto plan = ok(laptop_.call("index_plan_arrival", json::serialize(plan_args)));
    EXPECT_EQ(plan.at("kind").as_string(), "store");
    EXPECT_EQ(plan.at("path").as_string(), "docs/a.txt");

    // Landed: the laptop's entry takes the desk's version, so neither side needs anything.
    write(folder("OnLaptop") / "docs" / "a.txt", "from the desk");
    // The version is handed over as the desk sent it, {"DESK":1}, with no count for the laptop,
    // because receiving a file is not an edit.
    json::object landed{{"share", "s"}, {"deviceFolder", "OnLaptop"}, {"path", "docs/a.txt"}, {"version", entry.at("version")},
                        {"sha256", entry.at("sha256")}, {"by", "DESK"}};
    ok(laptop_.call("index_record_arrival", json::serialize(landed)));
    // The scan finds the file just written but counts no change, since its content matches the
    // recorded arrival. A count of 1 would mean the arrival was taken for a local edit.
    EXPECT_EQ(scan(laptop_, "OnLaptop", "LAPTOP").at("changed").as_int64(), 0);
    exchange(laptop_, "LAPTOP", desk_);
    // The same query gave one "give" before the laptop reported its copy.
    EXPECT_TRUE(ok(desk_.call("index_needs", R"({"share":"s","partner":"LAPTOP","deviceFolder":"OnDesk","limit":10})")).as_array().empty());
}

TEST_F(IndexCommandsTest, RefusesEntriesItCannotTrust) {
    const std::string sha(64, 'a');
    // Each case below departs from one well-formed entry in a single field, so the refusal can be
    // tied to that field. The 64 letters in `sha` have the form of a hash without belonging to a
    // file.
    const auto with = [&](const std::string& entry) {
        return R"({"share":"s","partner":"P","entries":[)" + entry + "]}";
    };
    const struct {
        std::string entry, error;
    } cases[] = {
        {R"({"path":"../up.txt","size":1,"mtime":"1","sha256":")" + sha + R"(","version":{"P":1},"by":"P","seq":1})", "up.txt"},
        {R"({"path":".versions/x","size":1,"mtime":"1","sha256":")" + sha + R"(","version":{"P":1},"by":"P","seq":1})", ".versions"},
        {R"({"path":"a.txt","size":1,"mtime":1,"sha256":")" + sha + R"(","version":{"P":1},"by":"P","seq":1})", "mtime"},
        {R"({"path":"a.txt","size":1,"mtime":"1","sha256":"beef","version":{"P":1},"by":"P","seq":1})", "SHA-256"},
        {R"({"path":"a.txt","size":1,"mtime":"1","sha256":")" + sha + R"(","version":{"P":0},"by":"P","seq":1})", "counters"},
        {R"({"path":"a.txt","size":1,"mtime":"1","sha256":")" + sha + R"(","version":{},"by":"P","seq":1})", "empty version"},
        {R"({"path":"a.txt","size":-1,"mtime":"1","sha256":")" + sha + R"(","version":{"P":1},"by":"P","seq":1})", "size"},
        {R"({"path":"a.txt","size":1,"mtime":"1","sha256":")" + sha + R"(","version":{"P":1},"seq":1})", "device"},
    };
    for (const auto& c : cases) {
        const Answer answer = desk_.call("index_store_remote", with(c.entry));
        EXPECT_EQ(answer.kind, Answer::Kind::Error) << c.entry;
        // Matching part of the message catches an entry that is refused for some other reason than
        // the one its case is about.
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
    }
    // A deletion needs no hash.
    const Answer tombstone = desk_.call("index_store_remote", with(R"({"path":"a.txt","size":0,"mtime":"1","sha256":"","version":{"P":2},"by":"P","deleted":true,"seq":2})"));
    EXPECT_EQ(tombstone.kind, Answer::Kind::Json) << tombstone.error;

    // Adoptions of many paths are checked as a whole as well.
    for (const char* adoptions : {R"([{"path":"a.txt"}])", R"([{"path":"a.txt","version":{"P":0}}])", R"({"path":"a.txt"})"}) {
        const Answer refused = desk_.call("index_adopt_all", std::string(R"({"share":"s","adoptions":)") + adoptions + "}");
        EXPECT_EQ(refused.kind, Answer::Kind::Error) << adoptions;
    }
    // Only an error is ruled out here, as the test doesn't depend on which other kind of answer
    // comes back.
    const Answer adopted = desk_.call("index_adopt_all", R"({"share":"s","adoptions":[{"path":"a.txt","version":{"P":3}},{"path":"b.txt","version":{"P":1}}]})");
    EXPECT_NE(adopted.kind, Answer::Kind::Error) << adopted.error;
}

TEST_F(IndexCommandsTest, APartnersDeletionGoesThroughTheIndex) {
    write(folder("OnDesk") / "old.txt", "old");
    // Gives old.txt the version {"DESK":1}, which the deletions below are compared with.
    scan(desk_, "OnDesk", "DESK");
    const auto with = [](const std::string& entry) {
        return R"({"share":"s","deviceFolder":"OnDesk","self":"DESK","entry":)" + entry + "}";
    };
    const std::string sha(64, 'a');
    // A file is no deletion.
    const Answer file = desk_.call("index_apply_deletion", with(R"({"path":"old.txt","size":1,"mtime":"1","sha256":")" + sha +
                                                                   R"(","version":{"P":1},"by":"P","seq":1})"));
    EXPECT_EQ(file.kind, Answer::Kind::Error);
    // A deletion that never saw our version leaves the file; one that did moves it aside.
    const std::string blind = R"({"path":"old.txt","size":0,"mtime":"1","sha256":"","version":{"P":1},"by":"P","deleted":true,"seq":1})";
    // {"P":1} has no count for DESK, so neither version covers the other and the local file wins.
    // That outcome is an ordinary answer of false, not an error.
    EXPECT_EQ(ok(desk_.call("index_apply_deletion", with(blind))), json::value(false));
    EXPECT_TRUE(fs::exists(folder("OnDesk") / "old.txt"));
    // {"DESK":1,"P":1} includes the desk's count and adds P's own, so it is newer than {"DESK":1}.
    // This relies on the blind deletion having left the local version as it was.
    const std::string seen = R"({"path":"old.txt","size":0,"mtime":"1","sha256":"","version":{"DESK":1,"P":1},"by":"P","deleted":true,"seq":2})";
    EXPECT_EQ(ok(desk_.call("index_apply_deletion", with(seen))), json::value(true));
    EXPECT_FALSE(fs::exists(folder("OnDesk") / "old.txt"));
    EXPECT_TRUE(fs::exists(folder("OnDesk") / ".versions"));
}

TEST_F(IndexCommandsTest, ANoticeWithoutAVersionSetsTheCopyAsideRatherThanDeletingIt) {
    write(folder("OnDesk") / "sub" / "plain.txt", "kept");
    // No scan comes first, so the copy is set aside without an index entry for it.
    const auto aside = ok(desk_.call("set_aside", R"({"deviceFolder":"OnDesk","fileName":"sub/plain.txt"})"));
    // The folder goes too once its only file has left it.
    EXPECT_FALSE(fs::exists(folder("OnDesk") / "sub"));
    // The subfolder is kept below .versions, so copies from different folders stay apart. The
    // file's new name is not checked.
    EXPECT_EQ(fs::path(std::string(aside.as_string())).parent_path(), folder("OnDesk") / ".versions" / "sub");
    const Answer missing = desk_.call("set_aside", R"({"deviceFolder":"OnDesk","fileName":"sub/plain.txt"})");
    EXPECT_EQ(missing.kind, Answer::Kind::Error);
    // The first call already moved the file, so the second meets the system's "no such file" code.
    // The closing bracket in the pattern keeps longer codes such as 20 from matching.
    EXPECT_NE(missing.error.find("os error 2)"), std::string::npos) << missing.error;
}

}  // namespace
