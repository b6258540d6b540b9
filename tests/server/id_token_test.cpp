// Identifier tokens on the real server: an id belongs to the token of the join that first took
// it, while held and for a reservation time after its holder left, across restarts too.
#include <gtest/gtest.h>

#include "binding.hpp"
#include "support.hpp"

using namespace tarvo::test;

namespace {

const std::string token_a = "token-of-installation-a-0123456789";
const std::string token_b = "token-of-installation-b-0123456789";
const std::string token_c = "token-of-installation-c-0123456789";

using Peers = std::map<std::string, std::string>;

// Reads lists until one holds exactly `ids`; that list's peer tags (empty when none came).
Peers settle(Client& c, std::initializer_list<std::string> ids) {
    for (int i = 0; i < 5; ++i) {
        Peers p = c.next_peers();
        if (p.size() == ids.size() && std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return p.contains(id); })) return p;
    }
    return {};
}

// The next message that is not a peer list.
std::optional<std::string> next_message(Client& c) {
    auto m = c.next();
    while (m && m->find("\"peer-list\"") != std::string::npos) m = c.next();
    return m;
}

// Joins `id` on a new connection; the server's first answer (a peer list or an error).
std::string try_join(Net& net, unsigned short port, const std::string& id, const std::optional<std::string>& token) {
    Client c(net, port);
    c.reading().join(id, "g", "x", token);
    return c.next().value_or("<nothing>");
}

bool is_list(const std::string& m) { return m.find("\"peer-list\"") != std::string::npos; }

// Whether every join of `ids` was served: a peer list naming them all comes before any error.
bool served(Client& c, const std::vector<std::string>& ids) {
    for (auto m = c.next(); m && is_list(*m); m = c.next()) {
        if (std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return m->find("\"" + id + "\"") != std::string::npos; })) return true;
    }
    return false;
}

// A connection from `from` joins `ids` of group "g" with `token`, is served and leaves; returns
// once `watcher` sees only `staying` again.
void visit(Net& net, unsigned short port, Client& watcher, const std::vector<std::string>& ids, const std::string& token,
           const char* from, std::initializer_list<std::string> staying) {
    {
        Client c(net, port, std::nullopt, from);
        c.reading();
        for (const auto& id : ids) c.join(id, "g", "v", token);
        EXPECT_TRUE(served(c, ids)) << ids.front() << " from " << from;
    }
    EXPECT_FALSE(settle(watcher, staying).empty()) << ids.front() << " did not leave";
}

std::string refused_metric(const std::string& reason) {
    return "tarvo_reservations_refused_total{reason=\"" + reason + "\"}";
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(IdTokens, AHeldIdIsRefusedToOtherTokensAndTakenOverWithItsOwn) {
    ServerProcess server;
    Net net;
    Client watcher(net, server.port());
    watcher.reading().join("WATCH1", "g", "w");
    auto holder = std::make_unique<Client>(net, server.port());
    holder->reading().join("DEVICE", "g", "a", token_a);
    holder->join("HWID01", "g", "a", token_a);
    const Peers before = settle(watcher, {"WATCH1", "DEVICE", "HWID01"});
    ASSERT_FALSE(before.empty());
    // One connection, one tag for all its ids; another connection, another tag.
    EXPECT_EQ(before.at("DEVICE"), before.at("HWID01"));
    EXPECT_NE(before.at("DEVICE"), before.at("WATCH1"));
    EXPECT_EQ(before.at("DEVICE").size(), 16u);

    struct Intruder {
        const char* what;
        std::optional<std::string> token;
    };
    int n = 0;
    for (const Intruder& c : {Intruder{"without a token", std::nullopt}, Intruder{"with another token", token_b}}) {
        Client intruder(net, server.port());
        intruder.reading().join("DEVICE", "g", "x", c.token);
        EXPECT_EQ(intruder.next(), join_error("id-taken", "DEVICE")) << c.what;
        // The holder keeps receiving what is sent to the id.
        const std::string to_device = relay("offer", "WATCH1", "DEVICE", "{\"n\":" + std::to_string(++n) + "}");
        watcher.send(to_device);
        EXPECT_EQ(next_message(*holder), to_device) << c.what;
    }
    // Nothing changed: the next list only adds a newcomer.
    Client late(net, server.port());
    late.reading().join("LATE01", "g", "l");
    Peers with_late = settle(watcher, {"WATCH1", "DEVICE", "HWID01", "LATE01"});
    with_late.erase("LATE01");
    EXPECT_EQ(with_late, before);

    // The same installation on a newer connection takes the id over at once; the old
    // connection, holding nothing of another token, is closed.
    Client newer(net, server.port());
    newer.reading().join("DEVICE", "g", "a", token_a);
    EXPECT_TRUE(holder->wait_closed());
    EXPECT_EQ(holder->close_code(), 4000);
    newer.join("HWID01", "g", "a", token_a);
    const Peers after = settle(watcher, {"WATCH1", "DEVICE", "HWID01", "LATE01"});
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.at("DEVICE"), after.at("HWID01"));
    EXPECT_NE(after.at("DEVICE"), before.at("DEVICE"));
    for (const char* id : {"DEVICE", "HWID01"}) {
        const std::string m = relay("candidate", "WATCH1", id);
        watcher.send(m);
        EXPECT_EQ(next_message(newer), m) << id;
    }
    const auto metrics = http_get(server.port(), "/metrics").body;
    EXPECT_EQ(metric(metrics, "tarvo_messages_refused_by_reason_total{reason=\"id-taken\"}"), 2);
    EXPECT_EQ(metric(metrics, "tarvo_connections_replaced_total"), 1);
}

TEST(IdTokens, AnIdHeldWithoutATokenIsItsHoldersUntilItsConnectionEnds) {
    ServerProcess server;
    Net net;
    Client watcher(net, server.port());
    watcher.reading().join("WATCH1", "g", "w");
    auto holder = std::make_unique<Client>(net, server.port());
    holder->reading().join("PLAIN1", "g", "p");
    ASSERT_FALSE(settle(watcher, {"WATCH1", "PLAIN1"}).empty());
    for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{token_a}}) {
        EXPECT_EQ(try_join(net, server.port(), "PLAIN1", token), join_error("id-taken", "PLAIN1"));
    }
    // Its holder rejoins it as often as it likes.
    holder->join("PLAIN1", "g", "renamed");
    EXPECT_EQ(watcher.next_list(), (List{{"PLAIN1", "renamed"}, {"WATCH1", "w"}}));

    // No reservation once the connection is gone: anyone may take it, with a token or not.
    holder.reset();
    ASSERT_FALSE(settle(watcher, {"WATCH1"}).empty());
    EXPECT_TRUE(is_list(try_join(net, server.port(), "PLAIN1", std::nullopt)));
    ASSERT_FALSE(settle(watcher, {"WATCH1"}).empty());  // the try's connection came and went
    EXPECT_TRUE(is_list(try_join(net, server.port(), "PLAIN1", token_b)));
}

TEST(IdTokens, TokensOfTheWrongLengthOrTypeAreBadJoins) {
    ServerProcess server;
    Net net;
    struct Case {
        const char* what;
        std::string token_json;  // the idToken member's JSON value
        bool accepted;
    };
    const std::string two_byte_char = "\xc3\xa9";  // one character, two bytes
    std::string sixteen_wide;
    for (int i = 0; i < 16; ++i) sixteen_wide += two_byte_char;
    const std::vector<Case> cases = {
        {"15 characters", "\"" + std::string(15, 't') + "\"", false},
        {"16 characters", "\"" + std::string(16, 't') + "\"", true},
        {"128 characters", "\"" + std::string(128, 't') + "\"", true},
        {"129 characters", "\"" + std::string(129, 't') + "\"", false},
        {"16 characters of two bytes each", "\"" + sixteen_wide + "\"", true},
        {"8 characters of two bytes each", "\"" + sixteen_wide.substr(0, 16) + "\"", false},
        {"a number", "1234567890123456789", false},
        {"null", "null", false},
        {"an object", "{}", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "ID" + std::to_string(++n);
        Client client(net, server.port());
        client.reading().send(R"({"type":"join","payload":{"id":")" + id + R"(","name":"x","companyCode":"g","idToken":)" +
                              c.token_json + "}}");
        const std::string answer = client.next().value_or("<nothing>");
        if (c.accepted) {
            EXPECT_TRUE(is_list(answer)) << c.what << ": " << answer;
        } else {
            EXPECT_EQ(answer, join_error("bad-join", id)) << c.what;
        }
    }
}

TEST(IdTokens, AnIdStaysReservedForItsTokenAfterItsHolderLeavesAndIsFreeAfterwards) {
    ServerProcess server({"--reservation", "2s"});
    Net net;
    Client watcher(net, server.port());
    watcher.reading().join("WATCH1", "g", "w");
    // The holder leaves: its id is reserved for its token, even against a tokenless join.
    auto leave = [&](std::unique_ptr<Client> c) {
        c.reset();
        EXPECT_FALSE(settle(watcher, {"WATCH1"}).empty());
        return std::chrono::steady_clock::now();
    };
    auto holder = std::make_unique<Client>(net, server.port());
    holder->reading().join("DEVICE", "g", "a", token_a);
    ASSERT_FALSE(settle(watcher, {"WATCH1", "DEVICE"}).empty());
    leave(std::move(holder));
    EXPECT_EQ(try_join(net, server.port(), "DEVICE", token_b), join_error("id-taken", "DEVICE"));
    EXPECT_EQ(try_join(net, server.port(), "DEVICE", std::nullopt), join_error("id-taken", "DEVICE"));

    // Its own token takes it back at once; it leaves again.
    auto back = std::make_unique<Client>(net, server.port());
    back->reading().join("DEVICE", "g", "a", token_a);
    EXPECT_TRUE(is_list(back->next().value_or("")));
    ASSERT_FALSE(settle(watcher, {"WATCH1", "DEVICE"}).empty());
    const auto left = leave(std::move(back));

    // Once the reservation has run out, another token takes it.
    std::string answer;
    std::chrono::steady_clock::duration waited{};
    ASSERT_TRUE(net.run_until([&] {
        answer = try_join(net, server.port(), "DEVICE", token_b);
        waited = std::chrono::steady_clock::now() - left;
        if (is_list(answer)) return true;
        EXPECT_EQ(answer, join_error("id-taken", "DEVICE"));
        std::this_thread::sleep_for(100ms);
        return false;
    }));
    EXPECT_GE(waited, 1500ms) << "freed well before the reservation ran out";
}

TEST(IdTokens, ReservationsOutliveARestartThroughTheStateFile) {
    TempDir dir;
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Stopped in order, the server saves on its way out; killed, it must have saved already.
    for (int sig : {SIGTERM, SIGKILL}) {
        const std::string state = (dir.path() / ("state-" + std::to_string(sig) + ".json")).string();
        {
            ServerProcess server({"--state-file", state});
            Net net;
            Client holder(net, server.port());
            holder.reading().join("DEVICE", "group-code-secret", "a", token_a);
            ASSERT_EQ(holder.next_list().size(), 1u);
            if (sig == SIGKILL) {
                ASSERT_TRUE(net.run_until([&] { return read(state).find("\"bindings\":[{") != std::string::npos; })) << "not saved";
            }
            ASSERT_TRUE(server.terminate(sig));
        }
        ServerProcess again({"--state-file", state});
        EXPECT_NE(again.log().find("state file read: 1 id reservations kept"), std::string::npos) << again.log();
        Net net;
        Client intruder(net, again.port());
        intruder.reading().join("DEVICE", "group-code-secret", "x", token_b);
        EXPECT_EQ(intruder.next(), join_error("id-taken", "DEVICE")) << sig;
        Client owner(net, again.port());
        owner.reading().join("DEVICE", "group-code-secret", "a", token_a);
        EXPECT_TRUE(is_list(owner.next().value_or(""))) << sig;
        // In another group the same id is another id.
        Client elsewhere(net, again.port());
        elsewhere.reading().join("DEVICE", "other-group", "x", token_b);
        EXPECT_TRUE(is_list(elsewhere.next().value_or(""))) << sig;
        // The file names no token, id or group.
        const std::string text = read(state);
        for (const std::string& secret : {token_a, std::string("DEVICE"), std::string("group-code-secret")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }

    // A damaged file counts as empty, with a line in the log.
    const std::string state = (dir.path() / "damaged.json").string();
    for (const std::string& damaged : {std::string("{\"version\":1,\"bindings\":[{\"key\":"), std::string("[]"),
                                       std::string("{\"version\":99,\"bindings\":[]}")}) {
        std::ofstream(state, std::ios::trunc) << damaged;
        ServerProcess server({"--state-file", state});
        Net net;
        EXPECT_TRUE(is_list(try_join(net, server.port(), "DEVICE", token_b))) << damaged;
        EXPECT_NE(server.log().find("state file unusable"), std::string::npos) << damaged;
    }
}

TEST(IdTokens, AReservationFloodNeverDisplacesAnIdHeldOrReservedBeforeIt) {
    ServerProcess server({"--max-reservations", "4"});
    Net net;
    Client watcher(net, server.port());
    watcher.reading().join("WATCH1", "g", "w");
    // Two of the four kept bindings: one id whose holder stays connected, one whose holder left.
    auto holder = std::make_unique<Client>(net, server.port());
    holder->reading().join("DEVICE", "g", "a", token_a);
    ASSERT_TRUE(served(*holder, {"DEVICE"}));
    visit(net, server.port(), watcher, {"LEFT01"}, token_c, "127.0.0.1", {"WATCH1", "DEVICE"});

    // A stranger makes five more, each with a token of its own: every join is served, and only
    // the first two are kept once it left.
    for (int i = 1; i <= 5; ++i) {
        visit(net, server.port(), watcher, {"FLOOD" + std::to_string(i)}, token_b + std::to_string(i), "127.0.0.2",
              {"WATCH1", "DEVICE"});
    }
    const auto metrics = http_get(server.port(), "/metrics").body;
    EXPECT_EQ(metric(metrics, refused_metric("max-reservations")), 3);
    EXPECT_EQ(metric(metrics, "tarvo_bindings_kept"), 4);
    EXPECT_EQ(metric(metrics, "tarvo_reservations"), 3);

    for (const char* id : {"LEFT01", "FLOOD1", "FLOOD2"}) {
        EXPECT_EQ(try_join(net, server.port(), id, token_a), join_error("id-taken", id)) << id;
    }
    for (const char* id : {"FLOOD3", "FLOOD4", "FLOOD5"}) {
        EXPECT_TRUE(is_list(try_join(net, server.port(), id, token_a))) << id << " was kept over the limit";
        ASSERT_FALSE(settle(watcher, {"WATCH1", "DEVICE"}).empty());
    }
    // The holder that stayed through the flood leaves now: its id stays reserved.
    holder.reset();
    ASSERT_FALSE(settle(watcher, {"WATCH1"}).empty());
    EXPECT_EQ(try_join(net, server.port(), "DEVICE", token_b), join_error("id-taken", "DEVICE"));
    EXPECT_TRUE(is_list(try_join(net, server.port(), "DEVICE", token_a)));
}

TEST(IdTokens, EachAddressKeepsOnlyItsShareOfBindingsAcrossARestart) {
    TempDir dir;
    const auto state = dir.path() / "state.json";
    const std::vector<std::string> args = {"--max-reservations-per-address", "2", "--state-file", state.string()};
    {
        ServerProcess server(args);
        Net net;
        Client watcher(net, server.port());
        watcher.reading().join("WATCH1", "g", "w");
        // Three ids from one address: all served, two kept. Another address has a share of its own.
        visit(net, server.port(), watcher, {"ADDR21", "ADDR22", "ADDR23"}, token_a, "127.0.0.2", {"WATCH1"});
        visit(net, server.port(), watcher, {"ADDR31"}, token_b, "127.0.0.3", {"WATCH1"});
        EXPECT_EQ(metric(http_get(server.port(), "/metrics").body, refused_metric("max-reservations-per-address")), 1);
        ASSERT_TRUE(server.terminate());
    }
    const std::string saved = read_file(state);
    EXPECT_NE(saved.find("\"addressSalt\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"address\""), std::string::npos) << saved;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "7f000002"}) EXPECT_EQ(saved.find(address), std::string::npos) << address;

    ServerProcess again(args);
    EXPECT_NE(again.log().find("state file read: 3 id reservations kept"), std::string::npos) << again.log();
    Net net;
    Client watcher(net, again.port());
    watcher.reading().join("WATCH1", "g", "w");
    for (const char* id : {"ADDR21", "ADDR22", "ADDR31"}) {
        EXPECT_EQ(try_join(net, again.port(), id, token_c), join_error("id-taken", id)) << id;
    }
    // The holder takes its reservation back from the same address without needing more room;
    // it stays reserved when the holder leaves again.
    visit(net, again.port(), watcher, {"ADDR21"}, token_a, "127.0.0.2", {"WATCH1"});
    // The address's share is still taken after the restart: a new id from it is served but not
    // kept, while one from the other address is.
    visit(net, again.port(), watcher, {"ADDR24"}, token_a, "127.0.0.2", {"WATCH1"});
    visit(net, again.port(), watcher, {"ADDR32"}, token_b, "127.0.0.3", {"WATCH1"});
    EXPECT_EQ(metric(http_get(again.port(), "/metrics").body, refused_metric("max-reservations-per-address")), 1);
    EXPECT_EQ(try_join(net, again.port(), "ADDR21", token_c), join_error("id-taken", "ADDR21"));
    EXPECT_EQ(try_join(net, again.port(), "ADDR32", token_c), join_error("id-taken", "ADDR32"));
    for (const char* id : {"ADDR23", "ADDR24"}) {
        EXPECT_TRUE(is_list(try_join(net, again.port(), id, token_c))) << id << " was kept over the address's share";
        ASSERT_FALSE(settle(watcher, {"WATCH1"}).empty());
    }
}

TEST(IdTokens, AStateFileWithoutAddressesLoadsAndItsEntriesCountForNoAddress) {
    using namespace tarvo::server;
    auto hex = [](const auto& bytes) {
        std::string s;
        for (unsigned char b : bytes) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 0xF];
        return s;
    };
    const auto in_an_hour = std::chrono::duration_cast<std::chrono::milliseconds>(
                                (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch()).count();
    std::string entries;
    for (const char* id : {"OLDID1", "OLDID2", "OLDID3"}) {
        const TokenHash h = TokenHash::of(token_a);
        entries += std::string(entries.empty() ? "" : ",") + R"({"key":")" + hex(binding_key("g", id)) + R"(","salt":")" +
                   hex(h.salt) + R"(","hash":")" + hex(h.digest) + R"(","expires":)" + std::to_string(in_an_hour) + "}";
    }
    const std::string old_text = R"({"version":1,"bindings":[)" + entries + "]}";

    // As the reader sees it: no addresses, a fresh salt, and the same when written and read again.
    std::string why;
    std::size_t skipped = 0;
    const auto read = from_state_text(old_text, why, skipped);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(skipped, 0u);
    ASSERT_EQ(read->bindings.size(), 3u);
    for (const auto& b : read->bindings) EXPECT_FALSE(b.address);
    const auto back = from_state_text(to_state_text(*read), why, skipped);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address_salt, read->address_salt);
    EXPECT_EQ(back->bindings, read->bindings);

    // The server keeps all three although a single address could keep only one.
    TempDir dir;
    const auto state = dir.write("state.json", old_text);
    ServerProcess server({"--state-file", state.string(), "--max-reservations-per-address", "1"});
    EXPECT_NE(server.log().find("state file read: 3 id reservations kept"), std::string::npos) << server.log();
    Net net;
    Client watcher(net, server.port());
    watcher.reading().join("WATCH1", "g", "w");
    for (const char* id : {"OLDID1", "OLDID2", "OLDID3"}) {
        EXPECT_EQ(try_join(net, server.port(), id, token_b), join_error("id-taken", id)) << id;
    }
    visit(net, server.port(), watcher, {"OLDID1"}, token_a, "127.0.0.1", {"WATCH1"});
    // 127.0.0.1 still has its own share.
    visit(net, server.port(), watcher, {"NEWID1"}, token_a, "127.0.0.1", {"WATCH1"});
    EXPECT_EQ(try_join(net, server.port(), "NEWID1", token_b), join_error("id-taken", "NEWID1"));
}
