// What instances keep in Redis, as pure functions: names that give nothing away, sealed member
// entries, the join decision and the --redis address.
#include <gtest/gtest.h>

#include "cluster.hpp"

using namespace tarvo::server;
using namespace tarvo::server::cluster;

namespace {
// Both tokens contain "installation", which the token test looks for in the stored text, and they
// differ in a single letter.
const std::string token_a = "token-of-installation-a-0123456789";
const std::string token_b = "token-of-installation-b-0123456789";
}  // namespace

// The keys must be repeatable, because separate instances have to arrive at the same name, and a
// change of one letter must give another key.
TEST(ClusterKeys, NameGroupsAndIdsByHashesThatTellThemApart) {
    const std::string group = group_key("ACME-CODE");
    EXPECT_EQ(group.size(), 64u);
    EXPECT_EQ(group, group_key("ACME-CODE"));
    EXPECT_NE(group, group_key("ACME-CODF"));
    EXPECT_EQ(group.find("ACME"), std::string::npos);
    // An id's key is the state file's binding key, and depends on its group.
    EXPECT_EQ(id_key("g", "DEVICE").size(), 64u);
    EXPECT_NE(id_key("g", "DEVICE"), id_key("h", "DEVICE"));
    // Joined without a boundary, both pairs would read "abc" and share one key; the split between
    // group and id has to count.
    EXPECT_NE(id_key("ab", "c"), id_key("a", "bc"));
    EXPECT_EQ(members_key(group), "tarvo:g:" + group);
    // The same name used for different purposes must not land on one key.
    EXPECT_NE(instance_key("x"), holder_key("x"));
    EXPECT_NE(holder_key("x"), binding_name("x"));
    // A member of a dead instance is gone from the others' lists well within 15 s.
    EXPECT_LE(presence_expiry_ms + presence_interval_ms, 13'000);
}

TEST(ClusterSeal, OpensOnlyWithItsGroupsCodeAndUndamaged) {
    // The name has an apostrophe and a two-byte UTF-8 letter, so the round trip through text and
    // sealing must keep both.
    const Entry e{"DEVICE", "Anna's laptop \xc3\xa9", "00112233aabbccdd"};
    const std::string sealed = seal("ACME-CODE", entry_text(e));
    // Neither the entry's fields nor the group code may be readable in the sealed text.
    for (const char* clear : {"DEVICE", "Anna", "ACME", "00112233aabbccdd"}) EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;
    EXPECT_NE(sealed, seal("ACME-CODE", entry_text(e)));  // a fresh nonce each time
    const auto opened = unseal("ACME-CODE", sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(parse_entry(*opened), e);
    EXPECT_FALSE(unseal("ACME-CODF", sealed));
    std::string damaged = sealed;
    // Puts '1' where a '0' stood and '0' anywhere else, so the character really changes, whatever
    // the random nonce made of it.
    damaged[40] = damaged[40] == '0' ? '1' : '0';
    EXPECT_FALSE(unseal("ACME-CODE", damaged));
    for (const char* bad : {"", "zz", "00"}) EXPECT_FALSE(unseal("ACME-CODE", bad)) << bad;
    // An entry is an array of three strings: two elements are too few, and a number in third place
    // is refused.
    for (const char* bad : {"[]", "[\"a\",\"b\"]", "[\"a\",\"b\",1]", "{}", "x"}) EXPECT_FALSE(parse_entry(bad)) << bad;
}

// Only a hash is stored, and it must survive the trip through text well enough to recognise its
// own token.
TEST(ClusterTokens, AStoredHashReadsBackAndMatchesOnlyItsToken) {
    const TokenHash h = TokenHash::of(token_a);
    const std::string text = token_text(h);
    EXPECT_EQ(text.find("installation"), std::string::npos);
    const auto back = parse_token(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_TRUE(back->matches(token_a));
    EXPECT_FALSE(back->matches(token_b));
    // "00:11" has the colon but still fails, so the separator alone does not make a valid text.
    for (const char* bad : {"", ":", "00:11", "no colon"}) EXPECT_FALSE(parse_token(bad)) << bad;
}

TEST(ClusterClaim, DecidesAJoinOfAnIdHeldOrBoundElsewhere) {
    const TokenHash bound_a = TokenHash::of(token_a);
    // An absent token is nullopt. The views point into the constants above, which outlive the
    // test.
    const std::optional<std::string_view> none, with_a = token_a, with_b = token_b;
    struct Case {
        const char* what;
        std::optional<std::string_view> token;
        std::optional<TokenHash> bound;
        bool held_elsewhere;
        Claim expected;
    };
    // When a token is bound, only that token gets in: it joins if the id is free and takes over if
    // another instance holds it. An id that is held but unbound is refused even with a token,
    // since there is nothing to compare it with. A free, unbound id lets anyone join.
    const Case cases[] = {
        {"free, no token", none, std::nullopt, false, Claim::join},
        {"free, a token", with_a, std::nullopt, false, Claim::join},
        {"reserved, its token", with_a, bound_a, false, Claim::join},
        {"reserved, another token", with_b, bound_a, false, Claim::refuse},
        {"reserved, no token", none, bound_a, false, Claim::refuse},
        {"held and bound, its token", with_a, bound_a, true, Claim::take_over},
        {"held and bound, another token", with_b, bound_a, true, Claim::refuse},
        {"held unbound, a token", with_a, std::nullopt, true, Claim::refuse},
        {"held unbound, no token", none, std::nullopt, true, Claim::refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(decide(c.token, c.bound, c.held_elsewhere), c.expected) << c.what;
}

TEST(ClusterAddress, ReadsRedisUrlsAndSocketPaths) {
    struct Case {
        const char* url;
        std::optional<Address> expected;
    };
    // Left-out parts fall back to port 6379 and database 0. A user name is accepted but not kept,
    // and a socket path leaves the host empty. Refused are ports outside 1 to 65535, a database
    // that is no number, an unclosed bracket and a relative socket path.
    const Case cases[] = {
        {"redis://localhost", Address{"localhost", 6379, "", "", 0}},
        {"redis://10.0.0.5:6380/2", Address{"10.0.0.5", 6380, "", "", 2}},
        {"redis://:s3cret@redis.internal:7000", Address{"redis.internal", 7000, "", "s3cret", 0}},
        {"redis://user:pw@h/1", Address{"h", 6379, "", "pw", 1}},
        {"redis://[::1]:6390", Address{"::1", 6390, "", "", 0}},
        {"/run/redis/redis.sock", Address{"", 6379, "/run/redis/redis.sock", "", 0}},
        {"unix:///run/redis.sock?db=3", Address{"", 6379, "/run/redis.sock", "", 3}},
        {"http://h", std::nullopt},
        {"redis://", std::nullopt},
        {"redis://h:0", std::nullopt},
        {"redis://h:70000", std::nullopt},
        {"redis://h:x", std::nullopt},
        {"redis://h/x", std::nullopt},
        {"redis://[::1", std::nullopt},
        {"unix://relative.sock", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto got = parse_address(c.url, why);
        // Stops the test on a mismatch, so the fields below are read only when both sides hold an
        // address.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.url << ": " << why;
        if (!got) {
            // A refusal must come with a reason to show the user.
            EXPECT_FALSE(why.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(got->host, c.expected->host) << c.url;
        EXPECT_EQ(got->port, c.expected->port) << c.url;
        EXPECT_EQ(got->socket, c.expected->socket) << c.url;
        EXPECT_EQ(got->password, c.expected->password) << c.url;
        EXPECT_EQ(got->db, c.expected->db) << c.url;
    }
}
