// The command line: flags, their environment fallbacks and refusals of bad values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "options.hpp"

using tarvo::server::parse_options;

namespace {

// Builds a stand-alone lookup shaped like getenv, with nullptr for a name that is not set. The map
// is captured by value because the tests pass temporaries: a reference would dangle by the time
// parse_options calls the lookup. The returned pointers point into that copy, so they last only as
// long as the closure.
auto env_of(const std::map<std::string, std::string>& vars) {
    return [vars](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

TEST(Options, DefaultsFlagsAndEnvironmentFallbacks) {
    auto d = parse_options({}, env_of({}));
    // Stops the test here when parsing failed, since the lines below dereference the optional.
    ASSERT_TRUE(d.options);
    EXPECT_EQ(d.options->address, "127.0.0.1");
    EXPECT_EQ(d.options->port, 8787);
    EXPECT_EQ(d.options->max_frame, 65536u);
    EXPECT_EQ(d.options->max_ids, 4u);
    EXPECT_EQ(d.options->max_group, 256u);

    // The port and the installer are set here and again as flags below, while the address, ids,
    // group, document and Redis URL come from here alone. One parse therefore shows both the
    // fallback and the precedence.
    const std::map<std::string, std::string> env = {
        {"TARVO_SERVER_ADDRESS", "0.0.0.0"}, {"TARVO_SERVER_PORT", "9000"},
        {"TARVO_SERVER_MAX_IDS", "7"},       {"TARVO_SERVER_RELEASE_DOC", "/env/release.json"},
        {"TARVO_SERVER_INSTALLER", "/env/setup.run"}, {"TARVO_SERVER_MAX_GROUP", "12"},
        {"TARVO_SERVER_REDIS", "redis://:pw@10.0.0.5/1"},
    };
    auto r = parse_options({"--port", "9100", "--max-frame=2048", "--installer", "/flag/setup.run"}, env_of(env));
    ASSERT_TRUE(r.options) << r.message;
    EXPECT_EQ(r.options->address, "0.0.0.0");               // from the environment
    EXPECT_EQ(r.options->port, 9100);                       // the flag wins
    EXPECT_EQ(r.options->max_frame, 2048u);                 // --flag=value form
    EXPECT_EQ(r.options->max_ids, 7u);
    EXPECT_EQ(r.options->max_group, 12u);
    EXPECT_EQ(r.options->release_doc, "/env/release.json");
    EXPECT_EQ(r.options->installer, "/flag/setup.run");
    EXPECT_EQ(r.options->redis, "redis://:pw@10.0.0.5/1");
    // Looks at the first parse, which had no variables, because the second one was given a Redis
    // URL.
    EXPECT_TRUE(d.options->redis.empty());  // alone unless told
}

TEST(Options, BadCommandLinesAreRefused) {
    // Each case breaks one rule: 70000 is above 65535, "12ab" has trailing letters, zero ids and a
    // negative size are out of range, "--bogus" is unknown and the lone "--port" has no value. The
    // last two are a Redis address without its scheme and one with port 0.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},   {"--port", "12ab"},         {"--max-ids", "0"},
        {"--max-frame", "-1"}, {"--bogus"},                {"--port"},
        {"--tls-cert", "c.pem"},  // a certificate without its key
        {"--redis", "localhost:6379"}, {"--redis", "redis://h:0"},
    };
    for (const auto& args : cases) {
        auto r = parse_options(args, env_of({}));
        EXPECT_FALSE(r.options) << args[0];
        EXPECT_EQ(r.exit_code, 2) << args[0];
    }
    // Values from the environment are checked like flags: "many" is not a number, so the parse
    // fails instead of falling back to the default of 256.
    auto bad_env = parse_options({}, env_of({{"TARVO_SERVER_MAX_GROUP", "many"}}));
    EXPECT_FALSE(bad_env.options);
    // Help yields no options either, so a caller has to tell it from a refusal by the exit code: 0
    // here, 2 for a bad command line.
    auto help = parse_options({"--help"}, env_of({}));
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.message.find("--release-doc"), std::string::npos);
}

TEST(Options, AnnounceIsASwitchAndServesPlainWebSocketOnly) {
    EXPECT_FALSE(parse_options({}, env_of({})).options->announce);
    EXPECT_TRUE(parse_options({"--announce", "--address", "0.0.0.0"}, env_of({})).options->announce);
    EXPECT_TRUE(parse_options({}, env_of({{"TARVO_SERVER_ANNOUNCE", "1"}})).options->announce);
    // Installations reach an announced hub by address, which no certificate names.
    auto tls = parse_options({"--announce", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, env_of({}));
    // Certificate and key are both given, so the refusal cannot come from an incomplete pair. The
    // message check below ties it to the announce switch.
    EXPECT_FALSE(tls.options);
    EXPECT_EQ(tls.exit_code, 2);
    EXPECT_NE(tls.message.find("--announce"), std::string::npos);
}

TEST(Options, TokensLimitsAndTimeouts) {
    auto d = parse_options({}, env_of({}));
    ASSERT_TRUE(d.options);
    EXPECT_EQ(d.options->reservation, std::chrono::hours(24 * 30));
    EXPECT_EQ(d.options->state_file, "");
    EXPECT_EQ(d.options->max_per_address, 256u);
    EXPECT_EQ(d.options->max_reservations_per_address, 64u);
    EXPECT_EQ(d.options->header_timeout, std::chrono::seconds(10));

    // Times take a unit; a bare number is seconds.
    auto r = parse_options({"--reservation", "90m", "--header-timeout", "500ms", "--idle-timeout", "7",
                            "--write-timeout=2s", "--max-per-address", "9", "--message-rate", "3"},
                           env_of({{"TARVO_SERVER_STATE_FILE", "/var/lib/x/state.json"}, {"TARVO_SERVER_RESERVATION", "1d"},
                                   {"TARVO_SERVER_MAX_RESERVATIONS_PER_ADDRESS", "5"}}));
    ASSERT_TRUE(r.options) << r.message;
    // The flag's 90 minutes beat the 1d from the environment. Chrono compares across units, so the
    // stored unit does not matter.
    EXPECT_EQ(r.options->reservation, std::chrono::minutes(90));
    EXPECT_EQ(r.options->header_timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(r.options->idle_timeout, std::chrono::seconds(7));
    EXPECT_EQ(r.options->write_timeout, std::chrono::seconds(2));
    EXPECT_EQ(r.options->state_file, "/var/lib/x/state.json");
    EXPECT_EQ(r.options->max_per_address, 9u);
    EXPECT_EQ(r.options->message_rate, 3u);
    EXPECT_EQ(r.options->max_reservations_per_address, 5u);
    const std::string help = parse_options({"--help"}, env_of({})).message;
    // The help text has to name both the flag and its variable.
    EXPECT_NE(help.find("--max-reservations-per-address N"), std::string::npos);
    EXPECT_NE(help.find("[TARVO_SERVER_MAX_RESERVATIONS_PER_ADDRESS]"), std::string::npos);

    // A service manager's state folder holds the file unless one is named.
    auto managed = parse_options({}, env_of({{"STATE_DIRECTORY", "/var/lib/tarvo-server:/other"}}));
    ASSERT_TRUE(managed.options);
    // STATE_DIRECTORY may list several folders separated by colons. The first one is used and
    // "reservations.json" is appended to it.
    EXPECT_EQ(managed.options->state_file, "/var/lib/tarvo-server/reservations.json");
    auto named = parse_options({"--state-file", "/srv/s.json"}, env_of({{"STATE_DIRECTORY", "/var/lib/tarvo-server"}}));
    EXPECT_EQ(named.options->state_file, "/srv/s.json");

    // Covers a space inside a time, an unknown unit, a well-formed time that is too short (10ms,
    // where 500ms passed above), a huge one (99999999d is about 8.64e21 nanoseconds, more than 64
    // bits hold), and counts that are zero, not numeric or negative.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--reservation", "3 days"}, {"--reservation", "5w"}, {"--header-timeout", "10ms"},
             {"--reservation", "99999999d"}, {"--max-per-address", "0"}, {"--message-burst", "x"},
             {"--max-reservations-per-address", "-1"}}) {
        auto b = parse_options(bad, env_of({}));
        EXPECT_FALSE(b.options) << bad[0] << " " << bad[1];
        EXPECT_EQ(b.exit_code, 2);
    }
    // A valid flag ahead of it does not keep "--version" from ending the parse without options.
    auto version = parse_options({"--port", "1", "--version"}, env_of({}));
    EXPECT_FALSE(version.options);
    EXPECT_EQ(version.exit_code, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(version.message.rfind("tarvo-server ", 0), 0u);
}
