// The local network's election and what an installation announces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "election.hpp"

namespace tarvo::lan {
namespace {

// Each hub gets port 40000 and, unless a case names one, the same address, so hubs in a case
// differ just in what the case is about. The tests compare whole hubs, so an expected hub must
// carry the right address too.
Hub hub(std::int64_t started, const std::string& instance, const std::string& address = "10.0.0.2") {
    return Hub{{started, instance}, address, 40000};
}

// The skipped entries are records, not hubs: giving up is tied to a start and an instance id,
// whatever address the hub was seen on. An empty serving means that nobody is elected.
struct ElectionCase {
    const char* what;
    std::vector<Hub> hubs;
    std::vector<Record> skipped;
    std::optional<Hub> serving;
};

// Skipped records drop out first; then the smallest start wins, then the smallest instance id,
// then the smallest address. With starts 300, 100 and 200 the hub of 100 serves, and once its
// record is skipped, 200 does. A record is skipped only if start and id both match, so "aa"
// started again at 150 is a candidate again.
TEST(Election, PicksTheOldestHubNotGivenUpOn) {
    const Hub a = hub(100, "aa"), b = hub(200, "bb"), c = hub(300, "cc");
    // The start of a standing server is 1, as the "t=1" announcement further down shows, so it
    // sorts before an installation's 100 by the ordinary order.
    const Hub standing = hub(standing_server_start, "ss", "10.0.0.9");
    const ElectionCase cases[] = {
        {"nobody announces", {}, {}, std::nullopt},
        {"alone, a hub serves itself", {b}, {}, b},
        {"the oldest start serves", {c, a, b}, {}, a},
        {"equal starts: the smallest instance id", {hub(100, "bb"), hub(100, "ab"), hub(100, "ba")}, {}, hub(100, "ab")},
        {"one hub seen on two addresses: the smaller address", {hub(100, "aa", "10.0.0.7"), hub(100, "aa", "10.0.0.3")}, {},
         hub(100, "aa", "10.0.0.3")},
        {"a standing server is preferred to every installation", {a, standing, b}, {}, standing},
        {"a hub that refused is skipped: the next oldest serves", {a, b, c}, {a.record}, b},
        {"a standing server that missed heartbeats is skipped", {standing, a}, {standing.record}, a},
        {"two hubs given up on", {a, b, c}, {a.record, b.record}, c},
        {"a skipped hub that started again counts again", {hub(150, "aa"), b}, {a.record}, hub(150, "aa")},
        {"a skipped hub with another instance id counts again", {hub(100, "a2"), b}, {a.record}, hub(100, "a2")},
        {"the serving hub left: the next oldest serves", {b, c}, {}, b},
        {"the serving hub left while the next was skipped", {b, c}, {b.record}, c},
        {"every hub given up on", {a, b}, {a.record, b.record}, std::nullopt},
    };
    for (const ElectionCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(elect(k.hubs, k.skipped), k.serving);
        // The answer never depends on the order the hubs were seen in.
        std::vector<Hub> reversed(k.hubs.rbegin(), k.hubs.rend());
        EXPECT_EQ(elect(reversed, k.skipped), k.serving);
    }
}

// By smallest start alone, a hub claiming 0 or less would win even against a standing server. Such
// hubs are left out rather than ranked last: a start of 0 with no rival still elects nobody.
TEST(Election, AHubClaimingAStartBeforeTheEarliestIsNeverElected) {
    const Hub a = hub(100, "aa"), standing = hub(standing_server_start, "ss", "10.0.0.9");
    const ElectionCase cases[] = {
        {"a start of 0 against an installation", {hub(0, "zz"), a}, {}, a},
        {"a start of 0 against a standing server", {hub(0, "zz"), standing, a}, {}, standing},
        {"a negative start", {hub(-1, "zz"), a}, {}, a},
        {"the most negative start", {hub(std::numeric_limits<std::int64_t>::min(), "zz"), a}, {}, a},
        {"a start of 0 alone: nobody serves", {hub(0, "zz")}, {}, std::nullopt},
        {"the earliest start itself counts", {hub(earliest_start, "zz"), a}, {}, hub(earliest_start, "zz")},
        {"one below the earliest, next to a skipped hub", {hub(earliest_start - 1, "zz"), a, standing}, {standing.record}, a},
    };
    for (const ElectionCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(elect(k.hubs, k.skipped), k.serving);
        // Reversing moves the impossible start from the front to the back, so leaving it out
        // cannot hinge on where it stands.
        std::vector<Hub> reversed(k.hubs.rbegin(), k.hubs.rend());
        EXPECT_EQ(elect(reversed, k.skipped), k.serving);
    }
}

TEST(Election, AnnouncesOnlyTheVersionTheStartAndTheInstanceId) {
    const Record own{1765700000123, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
    // Comparing the whole list fixes the order of the keys and fails on any additional entry, so
    // nothing else about the installation can slip into the announcement.
    EXPECT_EQ(txt_of(own), (std::vector<std::string>{"v=1", "t=1765700000123", "i=0f1e2d3c4b5a69788796a5b4c3d2e1f0"}));
    // The name carries just the first eight characters of the instance id; the full id travels in
    // the "i" entry.
    EXPECT_EQ(service_name_of(own), "Tarvo Sync 0f1e2d3c");
    EXPECT_EQ(record_of(txt_of(own)), own);
    EXPECT_EQ(url_of(Hub{own, "192.168.1.20", 45123}), "ws://192.168.1.20:45123/");

    const std::string id = new_instance_id();
    EXPECT_EQ(id.size(), 32u);
    // std::isxdigit is undefined for negative values other than EOF, and char may be signed, hence
    // the cast.
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
    EXPECT_NE(new_instance_id(), id);
}

// One bad or absent entry rejects the whole announcement with nullopt; no half-filled record comes
// back. Unknown keys and entries without "=" are ignored.
TEST(Election, ReadsOnlyVersionOneAnnouncements) {
    struct TxtCase {
        const char* what;
        std::vector<std::string> txt;
        std::optional<Record> record;
    };
    // A start must be digits alone with a value of at least 1, so "+5", " 5" and "000" all fail.
    // The twenty nines exceed the 64-bit maximum of 9223372036854775807 and must be refused, not
    // wrapped or clamped.
    const TxtCase cases[] = {
        {"in any order, with unknown keys", {"x=y", "i=ab", "t=5", "v=1", "novalue"}, Record{5, "ab"}},
        {"a standing server", {"v=1", "t=1", "i=ab"}, Record{standing_server_start, "ab"}},
        {"another version", {"v=2", "t=5", "i=ab"}, std::nullopt},
        {"no version", {"t=5", "i=ab"}, std::nullopt},
        {"no start", {"v=1", "i=ab"}, std::nullopt},
        {"a start that is no number", {"v=1", "t=5x", "i=ab"}, std::nullopt},
        {"an empty start", {"v=1", "t=", "i=ab"}, std::nullopt},
        {"a negative start", {"v=1", "t=-5", "i=ab"}, std::nullopt},
        {"a start of 0", {"v=1", "t=0", "i=ab"}, std::nullopt},
        {"a start of 0 written long", {"v=1", "t=000", "i=ab"}, std::nullopt},
        {"a start of minus 0", {"v=1", "t=-0", "i=ab"}, std::nullopt},
        {"a start with a sign", {"v=1", "t=+5", "i=ab"}, std::nullopt},
        {"a start with a space", {"v=1", "t= 5", "i=ab"}, std::nullopt},
        {"a fractional start", {"v=1", "t=0.5", "i=ab"}, std::nullopt},
        {"a start past the largest number", {"v=1", "t=99999999999999999999", "i=ab"}, std::nullopt},
        {"a start in words", {"v=1", "t=zero", "i=ab"}, std::nullopt},
        {"no instance id", {"v=1", "t=5"}, std::nullopt},
        {"an empty instance id", {"v=1", "t=5", "i="}, std::nullopt},
        {"an instance id with a space", {"v=1", "t=5", "i=a b"}, std::nullopt},
        {"an instance id of 65 characters", {"v=1", "t=5", "i=" + std::string(65, 'a')}, std::nullopt},
    };
    for (const TxtCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(record_of(k.txt), k.record);
    }
}

}  // namespace
}  // namespace tarvo::lan
