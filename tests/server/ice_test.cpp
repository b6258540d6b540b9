// ICE servers handed to each connection: relay credentials against fixed inputs, the message
// the hub sends after a join, renewal before the credentials run out, and the secret kept in.
#include <gtest/gtest.h>

#include "ice.hpp"
#include "options.hpp"
#include "support.hpp"

using namespace tarvo::test;
using tarvo::server::IceConfig;
using tarvo::server::ice_servers_message;
using tarvo::server::turn_credential;

namespace {

// Worked out apart from the server's code:
//   printf '%s' USERNAME | openssl dgst -sha1 -hmac SECRET -binary | base64
struct CredentialCase {
    // Used as the HMAC key exactly as written, spaces included, which the second case covers.
    const char* secret;
    // Unix time in seconds at which the credentials run out, not a duration.
    std::int64_t expiry;
    const char* who;
    // The expiry, a colon and who: 1700043200 and 0123456789abcdef give
    // "1700043200:0123456789abcdef". This text is what gets signed.
    const char* username;
    // Base64 of the 20-byte HMAC-SHA1 digest, hence 28 characters with one "=" at the end.
    const char* credential;
};
constexpr CredentialCase credential_cases[] = {
    {"relay-shared-secret", 1700043200, "0123456789abcdef", "1700043200:0123456789abcdef", "ij4roUsZBjsjZgwRrBGe1Oc8vYh="},
    {"s3cr3t with spaces", 1800000000, "fedcba9876543210", "1800000000:fedcba9876543210", "mkcsgjo1CKa6np9KBb/Osaavjgk="},
};

// Equal to the secret of the first credential case, so the message test can expect that case's
// known credential.
const std::string secret = "relay-shared-secret";

// Whole seconds of the system clock, the unit of the expiry in a username, so the two can be
// compared directly.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The next message that is not a peer list.
std::optional<json::value> next_other(Client& c, std::chrono::steady_clock::duration limit = patience) {
    // The deadline is set once, so peer lists that are skipped use up the limit and a steady
    // stream of them cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = c.next(deadline - std::chrono::steady_clock::now());
        if (!m) return std::nullopt;
        json::value v = json::parse(*m);
        if (v.at("type") != "peer-list") return v;
    }
    return std::nullopt;
}

}  // namespace

TEST(IceCredentials, KnownSecretTimeAndTagGiveKnownUsernameAndCredential) {
    for (const auto& c : credential_cases) {
        const auto made = turn_credential(c.secret, c.expiry, c.who);
        EXPECT_EQ(made.username, c.username);
        EXPECT_EQ(made.credential, c.credential) << c.username;
    }
}

// The expiry is the time passed in plus the lifetime: 1700039600 + 3600 = 1700043200, the expiry
// of the first credential case, whose credential must therefore appear here.
TEST(IceCredentials, MessageListsStunAsGivenAndTurnWithCredentialsValidForTheLifetime) {
    IceConfig config;
    config.stun = {"stun:a.example:3478", "stun:b.example"};
    config.turn = {"turn:a.example:3478", "turns:a.example:5349"};
    config.turn_secret = secret;
    config.turn_ttl = std::chrono::seconds(3600);
    const auto m = json::parse(ice_servers_message(config, 1700039600, "0123456789abcdef"));
    EXPECT_EQ(m.at("type"), "ice-servers");
    // All STUN addresses share one entry and all TURN addresses another; only the TURN entry
    // carries a username and credential.
    const auto expected = json::parse(R"([
        {"urls": ["stun:a.example:3478", "stun:b.example"]},
        {"urls": ["turn:a.example:3478", "turns:a.example:5349"],
         "username": "1700043200:0123456789abcdef", "credential": "ij4roUsZBjsjZgwRrBGe1Oc8vYh="}])");
    EXPECT_EQ(m.at("payload").at("iceServers"), expected);
    // Searches the raw text, so the secret would be found in whichever member it turned up.
    EXPECT_EQ(ice_servers_message(config, 1700039600, "0123456789abcdef").find(secret), std::string::npos);

    config.turn.clear();  // STUN only: no credentials at all
    // The secret is still set here, so it is the empty TURN list alone that removes the second
    // entry.
    EXPECT_EQ(json::parse(ice_servers_message(config, 0, "x")).at("payload").at("iceServers").as_array().size(), 1u);
}

TEST(IceOptions, FlagsEnvironmentSecretFileAndRefusals) {
    using tarvo::server::parse_options;
    // Stands in for getenv, with nullptr for an unset name. The lookup owns a copy of the map, so
    // the pointers it returns stay valid as long as the lookup itself does.
    auto env_of = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    };
    TempDir dir;
    // The file name matters: the credential folder case below passes only the directory, and the
    // secret is found under this name.
    const auto file = (dir.path() / "turn-secret").string();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // any options are parsed.
    std::ofstream(file) << secret << "\n";

    auto none = parse_options({}, env_of({}));
    ASSERT_TRUE(none.options);
    EXPECT_TRUE(none.options->ice.empty());
    EXPECT_EQ(none.options->ice.turn_ttl, std::chrono::hours(12));

    // The list is split at the comma and the space after it is dropped.
    auto flags = parse_options({"--stun", "stun:s.example:3478, stun:t.example", "--turn", "turn:r.example:3478",
                                "--turn-secret-file", file, "--turn-ttl", "1h"}, env_of({}));
    ASSERT_TRUE(flags.options) << flags.message;
    EXPECT_EQ(flags.options->ice.stun, (std::vector<std::string>{"stun:s.example:3478", "stun:t.example"}));
    EXPECT_EQ(flags.options->ice.turn_secret, secret);  // without the file's line break
    EXPECT_EQ(flags.options->ice.turn_ttl, std::chrono::hours(1));

    auto env = parse_options({}, env_of({{"TARVO_SERVER_TURN", "turn:r.example"}, {"TARVO_SERVER_TURN_SECRET", "s"},
                                         {"TARVO_SERVER_STUN", "stun:s.example"}}));
    ASSERT_TRUE(env.options) << env.message;
    EXPECT_TRUE(env.options->ice.has_relay());
    EXPECT_EQ(env.options->ice.stun.size(), 1u);

    // A service manager's credential folder holds the secret.
    auto credential = parse_options({"--turn", "turn:r.example"}, env_of({{"CREDENTIALS_DIRECTORY", dir.path().string()}}));
    ASSERT_TRUE(credential.options) << credential.message;
    EXPECT_EQ(credential.options->ice.turn_secret, secret);

    // A relay needs exactly one source for its secret: none is refused, and so are two at once.
    // The lifetime is checked against the ping interval, here the default one.
    const std::vector<std::vector<std::string>> refused = {
        {"--turn", "turn:r.example"},                                     // no secret
        {"--turn-secret", "s"},                                           // a secret for no relay
        {"--turn", "turn:r.example", "--turn-secret-file", "/nonexistent/secret"},
        {"--turn", "turn:r.example", "--turn-secret", "s", "--turn-secret-file", file},
        {"--stun", "turn:r.example"},                                     // wrong scheme
        {"--turn", "r.example:3478", "--turn-secret", "s"},
        {"--turn", "turn:r.example", "--turn-secret", "s", "--turn-ttl", "1m"},  // under four ping intervals
    };
    // The environment is empty, so no variable can supply what a case leaves out.
    for (const auto& args : refused) {
        auto r = parse_options(args, env_of({}));
        EXPECT_FALSE(r.options) << args[0] << " " << args[1];
        // The secret file given in one case holds this secret, and the refusal must not quote it.
        EXPECT_EQ(r.message.find(secret), std::string::npos);
    }
}

TEST(IceServers, SentAfterAJoinRenewedBeforeExpiryCountedAndSecretKeptIn) {
    // Four seconds is exactly four ping intervals of 1 s, the shortest lifetime the options
    // accept, which keeps the wait for a renewal short.
    ServerProcess server({"--stun", "stun:s.example:3478", "--turn", "turn:r.example:3478", "--turn-ttl", "4s",
                          "--ping-interval", "1"},
                         {{"TARVO_SERVER_TURN_SECRET", secret}});
    Net net;
    Client a(net, server.port());
    a.reading().join("AAAAAA", "g", "a");
    // Before the first peer list: the engine's first connections can use it.
    const auto first = a.next();
    ASSERT_TRUE(first);
    const json::value ice = json::parse(*first);
    ASSERT_EQ(ice.at("type"), "ice-servers") << *first;
    // The list that follows tells this connection's peer tag, needed below to check the username.
    const auto peers = a.next_peers();
    const auto& servers = ice.at("payload").at("iceServers").as_array();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], json::parse(R"({"urls":["stun:s.example:3478"]})"));
    const std::string username(servers[1].at("username").as_string());
    const auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(username.substr(colon + 1), peers.at("AAAAAA"));  // named by the connection's peer tag
    // The test reads the clock later than the server did, and both cut to whole seconds, so two
    // seconds either way are allowed around now plus 4.
    EXPECT_NEAR(std::stoll(username.substr(0, colon)), unix_now() + 4, 2);
    // std::stoll stops at the colon, so it yields the expiry alone. Signing it again with the same
    // secret and tag must reproduce the credential the server sent.
    EXPECT_EQ(servers[1].at("credential"), json::value(turn_credential(secret, std::stoll(username), peers.at("AAAAAA")).credential));

    // Joining another id on the same connection hands out nothing new; time does.
    a.join("AAAAAB", "g", "a2");
    // Skips the peer list that the second join brings. The limit of 6 s outlasts the 4 s lifetime.
    const auto renewed = next_other(a, 6s);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->at("type"), "ice-servers");
    const std::string later(renewed->at("payload").at("iceServers").at(1).at("username").as_string());
    // A strictly later expiry shows that new credentials were made; the first ones sent again
    // would carry an equal number.
    EXPECT_GT(std::stoll(later), std::stoll(username));

    // One for the join and one for the renewal; more may have been handed out by the time the
    // metrics are read.
    EXPECT_GE(metric(http_get(server.port(), "/metrics").body, "tarvo_relay_credentials_total"), 2);
    EXPECT_EQ(server.log().find(secret), std::string::npos);
}

// Without STUN or TURN options a join is answered with its peer list and no credentials are
// counted.
TEST(IceServers, NoneConfiguredNoneSent) {
    ServerProcess server;
    Net net;
    Client a(net, server.port());
    a.reading().join("AAAAAA", "g", "a");
    EXPECT_EQ(a.next_list(), List({{"AAAAAA", "a"}}));
    EXPECT_EQ(metric(http_get(server.port(), "/metrics").body, "tarvo_relay_credentials_total"), 0);
}
