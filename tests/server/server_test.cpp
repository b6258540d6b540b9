// tarvo-server on loopback with real WebSocket clients: presence, relaying, containment of
// hostile input, the update service, TLS and stopping.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace tarvo::test;
namespace ws = tarvo::server::ws;

namespace {

// Gives each TEST_F its own server process and a fresh Net, so ids, groups and queued lists can't
// leak from one test into the next. Tests that need command line options use plain TEST and start
// a ServerProcess themselves.
class Signaling : public ::testing::Test {
protected:
    // A client that joined `id` in `group` and has seen its first peer list.
    std::unique_ptr<Client> joined(const std::string& id, const std::string& group, const std::string& name = "pc") {
        // Reading starts before the join is written, but nothing is awaited here: the first list
        // stays for the test to take with next_list(). A test that skips it will find that list
        // where it expects a relayed message.
        auto c = std::make_unique<Client>(net, server.port());
        c->reading().join(id, group, name);
        return c;
    }

    // The clients are locals of the test body and go first. Their destructors still run `net` to
    // finish a pending read, so `net` has to outlive them; the server is killed last because it is
    // declared first.
    ServerProcess server;
    Net net;
};

// Lets an expected list be written inline in the EXPECT macros, which can't take a bare braced
// list. Entries must stand in id order, because next_list() sorts what it received before it is
// compared.
List list(std::initializer_list<std::pair<std::string, std::string>> entries) { return List(entries); }

}  // namespace

TEST_F(Signaling, GroupsSeeAndReachOnlyTheirOwnMembers) {
    auto a = joined("AAAAAA", "blue", "a");
    auto b = joined("BBBBBB", "blue", "b");
    auto c = joined("CCCCCC", "green", "c");
    // Joins can land in one window or two: read lists until the group is complete.
    auto settle = [](Client& cl, const List& want) {
        // If a and b land in separate windows, a first sees itself alone and then both, so the
        // first mismatch is not yet a failure. Lists read on the way are consumed, which leaves
        // the inbox empty once the wanted one matches.
        for (int i = 0; i < 3; ++i) {
            if (cl.next_list() == want) return true;
        }
        return false;
    };
    EXPECT_TRUE(settle(*a, list({{"AAAAAA", "a"}, {"BBBBBB", "b"}})));
    EXPECT_TRUE(settle(*b, list({{"AAAAAA", "a"}, {"BBBBBB", "b"}})));
    // The only list c gets so far names c alone, although two other clients joined the same
    // server.
    EXPECT_EQ(c->next_list(), list({{"CCCCCC", "c"}}));

    // A message across groups is dropped; the receiver's next message is from its own group.
    a->send(relay("offer", "AAAAAA", "CCCCCC"));
    // d's join makes the server send c something after a's offer. Had the offer crossed groups, c
    // would read it here in place of the two-entry list, so no timed wait for silence is needed.
    auto d = joined("DDDDDD", "green", "d");
    EXPECT_EQ(c->next_list(), list({{"CCCCCC", "c"}, {"DDDDDD", "d"}}));
    // Takes d's own copy of the list out of its inbox.
    d->next_list();
    const std::string own = relay("offer", "DDDDDD", "CCCCCC");
    d->send(own);
    EXPECT_EQ(c->next(), own);

    // A pair request across groups finds nobody and is answered as offline.
    a->send(relay("pair-request", "AAAAAA", "CCCCCC", R"({"name":"a","myHardwareId":"H1"})"));
    // When nothing arrives, "null" is parsed instead and at() throws on it, which fails the test
    // without dereferencing an empty optional.
    auto answer = json::parse(a->next().value_or("null"));
    EXPECT_EQ(answer.at("type"), "pair-response");
    EXPECT_EQ(answer.at("payload").at("decision"), "offline");
}

TEST_F(Signaling, ListsFollowJoinsRenamesAndLeaves) {
    auto a = joined("AAAAAA", "g", "a");
    // Reading the list before the next change keeps the two in separate windows, so each list
    // below reflects exactly one step.
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "a"}}));
    auto b = joined("BBBBBB", "g", "");
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "a"}, {"BBBBBB", ""}}));
    EXPECT_EQ(b->next_list(), list({{"AAAAAA", "a"}, {"BBBBBB", ""}}));

    // Joining again under the same id with the real name updates the list.
    b->join("BBBBBB", "g", "b");
    // Still two entries: the second join replaces the name held for BBBBBB rather than adding
    // another member.
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "a"}, {"BBBBBB", "b"}}));
    EXPECT_EQ(b->next_list(), list({{"AAAAAA", "a"}, {"BBBBBB", "b"}}));

    // The destructor closes the TCP socket without a WebSocket close handshake, so the server has
    // to drop the id on a plain disconnect.
    b.reset();  // the connection goes away
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "a"}}));
}

TEST_F(Signaling, BurstOfChangesYieldsOneListPerMember) {
    auto a = joined("AAAAAA", "g", "a");
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "a"}}));

    // Four joins in one write: the server handles them together, well inside one window.
    Client b(net, server.port());
    // Separate join() calls would be separate writes and might straddle a window. Encoding the
    // frames by hand puts them into one buffer, masked as the protocol demands of clients.
    std::string burst;
    for (const char* id : {"B1", "B2", "B3", "B4"}) burst += ws::encode_masked(ws::Opcode::text, Client::join_text(id, "g", "b"), 0x5a5a1234);
    b.send_raw(burst);
    const List all = list({{"AAAAAA", "a"}, {"B1", "b"}, {"B2", "b"}, {"B3", "b"}, {"B4", "b"}});
    EXPECT_EQ(a->next_list(), all);
    // This connection holds four of the ids and still gets a single list, not one for each id.
    EXPECT_EQ(b.next_list(), all);

    // The next change brings the next list: nothing came in between.
    auto c = joined("CCCCCC", "g", "c");
    const List with_c = list({{"AAAAAA", "a"}, {"B1", "b"}, {"B2", "b"}, {"B3", "b"}, {"B4", "b"}, {"CCCCCC", "c"}});
    // A leftover list from the burst would be read here first and fail the comparison, as it would
    // lack CCCCCC.
    EXPECT_EQ(a->next_list(), with_c);
    EXPECT_EQ(b.next_list(), with_c);
}

TEST_F(Signaling, RelaysEveryClientTypeByteForByte) {
    auto a = joined("AAAAAA", "g");
    auto b = joined("BBBBBB", "g");
    a->next_list();
    b->next_list();
    if (a->next(300ms)) b->next_list();  // the two joins may have taken two windows

    // relay() pastes the payload in as it stands, so the tests control each byte. Parsing and
    // writing the JSON anew would show in the odd form below: 2.50 would lose its zero and the
    // spacing would vanish.
    const std::vector<std::string> messages = {
        relay("identity-query", "AAAAAA", "BBBBBB", R"({"name":"Büro-PC ✓"})"),
        relay("identity-response", "AAAAAA", "BBBBBB", R"({"name":"a","myHardwareId":"HW0001"})"),
        relay("identity-confirm", "AAAAAA", "BBBBBB", R"({"name":"a","myHardwareId":"HW0001"})"),
        relay("pair-request", "AAAAAA", "BBBBBB", R"({"name":"a","myHardwareId":"HW0001"})"),
        relay("pair-response", "AAAAAA", "BBBBBB", R"({"name":"a","decision":"accept","myHardwareId":"HW0001"})"),
        relay("pair-nonce", "AAAAAA", "BBBBBB", R"({"publicKey":"MFkw","nonce":"bm9uY2U="})"),
        relay("pair-reveal", "AAAAAA", "BBBBBB", R"({"nonce":"bm9uY2U="})"),
        relay("offer", "AAAAAA", "BBBBBB", R"({"type":"offer","sdp":"v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\n"})"),
        relay("answer", "AAAAAA", "BBBBBB", R"({"type":"answer","sdp":"v=0\r\n"})"),
        relay("candidate", "AAAAAA", "BBBBBB", R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})"),
        // Odd but valid forms pass through untouched: spacing, member order, escapes, extras.
        "{ \"payload\" : [1, 2.50, {\"k\": \"\\u00e9\\n\"}] ,\n \"receiver\":\"BBBBBB\", \"type\":\"candidate\", \"sender\":\"AAAAAA\", \"extra\":true }",
        relay("offer", "AAAAAA", "BBBBBB", "{\"sdp\":\"" + std::string(60000, 'x') + "\"}"),
    };
    // Everything is sent before b reads anything, so the loop after it checks the order of
    // delivery as well as the content.
    for (const auto& m : messages) a->send(m);
    for (const auto& m : messages) EXPECT_EQ(b->next(), m);

    // A message split into fragments, with a ping between them, arrives whole.
    const std::string whole = relay("answer", "AAAAAA", "BBBBBB", R"({"type":"answer","sdp":"fragmented"})");
    // Bytes 0-19, 20-29 and the rest from 30 travel in three frames, and only the last is marked
    // final. The protocol allows control frames between fragments, so the ping must not disturb
    // the assembly. Its pong is handled inside Beast and never reaches a's inbox.
    a->send_raw(ws::encode_masked(ws::Opcode::text, whole.substr(0, 20), 7, false) +
                ws::encode_masked(ws::Opcode::ping, "p", 7) +
                ws::encode_masked(ws::Opcode::continuation, whole.substr(20, 10), 7, false) +
                ws::encode_masked(ws::Opcode::continuation, whole.substr(30), 7, true));
    EXPECT_EQ(b->next(), whole);
}

TEST_F(Signaling, ForgedSendersAreDroppedAndTheGenuineGoesThrough) {
    auto a = joined("AAAAAA", "g");
    auto b = joined("BBBBBB", "g");
    a->next_list();
    b->next_list();
    // The first five must vanish. The sixth names BBBBBB and then AAAAAA as sender; the later one
    // is a's own id, so it is delivered. The std::string wrappers give the braced list a single
    // element type.
    for (const std::string& forged : {
             relay("offer", "BBBBBB", "BBBBBB"),  // another member's id
             relay("offer", "ZZZZZZ", "BBBBBB"),  // an id nobody holds
             relay("offer", "", "BBBBBB"),
             std::string(R"({"type":"offer","receiver":"BBBBBB","payload":{}})"),                 // no sender
             std::string(R"({"type":"offer","sender":7,"receiver":"BBBBBB","payload":{}})"),      // not a string
             std::string(R"({"type":"offer","sender":"BBBBBB","sender":"AAAAAA","receiver":"BBBBBB","payload":{}})")}) {
        a->send(forged);
    }
    // With duplicate members the last one counts, as for the receiving client: this is genuine.
    const std::string dup = R"({"type":"offer","sender":"BBBBBB","sender":"AAAAAA","receiver":"BBBBBB","payload":{}})";
    const std::string genuine = relay("offer", "AAAAAA", "BBBBBB", R"({"n":1})");
    a->send(genuine);
    // Relays from one connection keep their order, so finding the sixth message first proves that
    // the five before it were dropped.
    EXPECT_EQ(b->next(), dup);
    EXPECT_EQ(b->next(), genuine);
    EXPECT_EQ(server.log().find("sdp"), std::string::npos);
}

TEST_F(Signaling, PairRequestToAnIdNobodyHoldsIsAnsweredOffline) {
    auto a = joined("AAAAAA", "g");
    a->next_list();
    a->send(relay("pair-request", "AAAAAA", "NOBODY", R"({"name":"a","myHardwareId":"HW0001"})"));
    auto answer = json::parse(a->next().value_or("null"));
    // The answer poses as coming from the requested id, with that id as its name too. Both sides
    // are parsed before comparing, so member order and spacing don't matter.
    EXPECT_EQ(answer, json::parse(R"({"type":"pair-response","sender":"NOBODY","receiver":"AAAAAA",
                                      "payload":{"name":"NOBODY","decision":"offline"}})"));
    // Other types to an absent id are dropped without an answer: the next message is the list.
    a->send(relay("offer", "AAAAAA", "NOBODY"));
    auto b = joined("BBBBBB", "g");
    // The size is enough: next_list() reports a missing message or one of another type as a single
    // marker entry, which can't be mistaken for two members.
    EXPECT_EQ(a->next_list().size(), 2u);
}

TEST_F(Signaling, HeartbeatsAreAnsweredInKindJoinedOrNot) {
    // This client never joins, so the reply can't depend on membership.
    Client fresh(net, server.port());
    fresh.reading().send(R"({"type":"heartbeat"})");
    EXPECT_EQ(json::parse(fresh.next().value_or("null")), json::parse(R"({"type":"heartbeat"})"));
    auto a = joined("AAAAAA", "g");
    a->next_list();
    a->send(R"({"type":"heartbeat","sender":"AAAAAA"})");
    // The reply carries the type alone; the sender given in the request is not echoed.
    EXPECT_EQ(json::parse(a->next().value_or("null")), json::parse(R"({"type":"heartbeat"})"));
}

TEST_F(Signaling, BadFramesAreRefusedWithoutHarm) {
    auto a = joined("AAAAAA", "g");
    auto b = joined("BBBBBB", "g");
    a->next_list();
    b->next_list();
    struct Case {
        const char* what;
        std::string frame;  // hand-made, masked
    };
    auto text = [](const std::string& t) { return ws::encode_masked(ws::Opcode::text, t, 0x01020304); };
    // Each frame is well formed at the WebSocket level; what is wrong is the message inside or its
    // binary type. None may cost a its connection, not even the invalid UTF-8, since a goes on
    // sending after each one.
    const std::vector<Case> cases = {
        {"not JSON", text("hello")},
        {"truncated JSON", text(R"({"type":"offer",)")},
        {"JSON array", text("[1,2,3]")},
        {"JSON string", text(R"("offer")")},
        {"invalid UTF-8", text("{\"type\":\"offer\",\"sender\":\"AAAAAA\",\"receiver\":\"BBBBBB\",\"payload\":\"\xff\xfe\"}")},
        {"unknown type", text(relay("gossip", "AAAAAA", "BBBBBB"))},
        {"type not a string", text(R"({"type":1,"sender":"AAAAAA","receiver":"BBBBBB"})")},
        {"peer list from a client", text(R"({"type":"peer-list","sender":"AAAAAA","receiver":"BBBBBB","payload":[]})")},
        {"join without payload", text(R"({"type":"join"})")},
        {"join with an empty id", text(Client::join_text("", "g", "x"))},
        {"join with an overlong id", text(Client::join_text(std::string(100, 'I'), "g", "x"))},
        {"join into another group", text(Client::join_text("A2", "other", "x"))},
        {"receiver missing", text(R"({"type":"offer","sender":"AAAAAA","payload":{}})")},
        {"binary frame", ws::encode_masked(ws::Opcode::binary, relay("offer", "AAAAAA", "BBBBBB"), 9)},
        {"deeply nested", text(R"({"type":"offer","sender":"AAAAAA","receiver":"BBBBBB","payload":)" + std::string(200, '[') + std::string(200, ']') + "}")},
    };
    // Numbers the genuine messages from 1 to 15, so one that is lost or late can't pass for that
    // of another case.
    int n = 0;
    for (const auto& c : cases) {
        a->send_raw(c.frame);
        const std::string genuine = relay("offer", "AAAAAA", "BBBBBB", "{\"n\":" + std::to_string(++n) + "}");
        a->send(genuine);
        // The bad frame went ahead on the same connection, so it has been dealt with by the time
        // this arrives; anything relayed from it would have been read first.
        EXPECT_EQ(b->next(), genuine) << c.what;
    }
    // The refused joins were answered; none of it changed the group: no list arrived, and a
    // relay before any join is refused too.
    for (const char* error : {R"({"type":"error","payload":{"code":"bad-join"}})", R"({"type":"error","payload":{"code":"bad-join"}})",
                              R"({"type":"error","payload":{"code":"bad-join"}})", R"({"type":"error","payload":{"code":"other-group","id":"A2"}})"}) {
        // a has not been read during the loop, so its replies are waiting in the order of the
        // cases: no payload, empty id, overlong id, other group. An error as the very first
        // message also shows that the eight cases before the joins got no answer.
        EXPECT_EQ(a->next(), error);
    }
    Client stranger(net, server.port());
    stranger.send(relay("offer", "AAAAAA", "BBBBBB"));
    auto c = joined("CCCCCC", "g", "c");
    // The first list since the loop. Had a refused join changed the group, an earlier list would
    // be read here, or an extra id would appear in this one.
    EXPECT_EQ(a->next_list(), list({{"AAAAAA", "pc"}, {"BBBBBB", "pc"}, {"CCCCCC", "c"}}));
    EXPECT_FALSE(a->closed());
}

// A small frame limit keeps the oversized cases cheap. In each round a third client joins,
// misbehaves and is closed, while a and b check that they lose nothing but that member.
TEST(Containment, OversizedAndMalformedFramesCloseOnlyTheirConnection) {
    ServerProcess server({"--max-frame", "1024"});
    Net net;
    // Clients must be declared after the Net they use, because their destructors still run it.
    Client a(net, server.port()), b(net, server.port());
    a.reading().join("AAAAAA", "g");
    b.reading().join("BBBBBB", "g");
    a.next_list();
    b.next_list();
    if (a.next(300ms)) b.next_list();

    struct Case {
        const char* what;
        std::string bytes;
        int code;
    };
    // 0x81 is a final text frame, and 0xff sets the mask bit and length code 127, so eight length
    // bytes follow: 0x0000010000000000, or 2^40. The mask key ends the 14 bytes and no payload is
    // sent. The explicit size is needed because a plain C string would end at the first zero byte.
    std::string huge_header("\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);  // announces 1 TiB
    // 1009 is the close code for a message that is too big, 1002 the one for a protocol error. The
    // two fragments of 800 bytes each fit under 1024, but their sum of 1600 does not, so the limit
    // has to cover the assembled message.
    const std::vector<Case> cases = {
        {"message over the limit", ws::encode_masked(ws::Opcode::text, relay("offer", "MMMMMM", "AAAAAA", "\"" + std::string(2000, 'x') + "\""), 3), 1009},
        {"fragments adding up over the limit",
         ws::encode_masked(ws::Opcode::text, std::string(800, ' '), 3, false) + ws::encode_masked(ws::Opcode::continuation, std::string(800, ' '), 3), 1009},
        {"header announcing a terabyte", huge_header, 1009},
        {"unmasked frame", std::string("\x81\x02{}", 4), 1002},
        {"reserved opcode", ws::encode_masked(static_cast<ws::Opcode>(3), "x", 3), 1002},
        {"continuation without a start", ws::encode_masked(ws::Opcode::continuation, "x", 3), 1002},
    };
    for (const auto& c : cases) {
        // Each round takes the same id again, which relies on the previous holder having left the
        // group.
        Client m(net, server.port());
        m.reading().join("MMMMMM", "g");
        EXPECT_EQ(a.next_list().size(), 3u) << c.what;
        EXPECT_EQ(b.next_list().size(), 3u) << c.what;
        m.next_list();
        m.send_raw(c.bytes);
        EXPECT_TRUE(m.wait_closed()) << c.what;
        // The code is taken from the close frame when the read fails, so it means something only
        // after wait_closed(). It stays 0 if the connection dropped without a close frame.
        EXPECT_EQ(m.close_code(), c.code) << c.what;
        // Its id leaves the group and the others go on.
        EXPECT_EQ(a.next_list().size(), 2u) << c.what;
        EXPECT_EQ(b.next_list().size(), 2u) << c.what;
        const std::string genuine = relay("candidate", "AAAAAA", "BBBBBB");
        a.send(genuine);
        // Reading the relay also leaves b's inbox empty for the next round.
        EXPECT_EQ(b.next(), genuine) << c.what;
    }
    EXPECT_EQ(server.log().find("xxxxxxxx"), std::string::npos);  // payloads are never logged
}

TEST(Containment, JoinsBeyondTheLimitsAreRefused) {
    ServerProcess server({"--max-ids", "2", "--max-group", "3"});
    Net net;
    Client a(net, server.port());
    a.reading();
    for (const char* id : {"A1", "A2", "A3"}) a.join(id, "g", "a");  // the third is one too many
    // The refusal is expected ahead of the list: it is answered at once, while the list waits for
    // its window to end.
    EXPECT_EQ(a.next(), join_error("too-many-ids", "A3"));
    EXPECT_EQ(a.next_list(), list({{"A1", "a"}, {"A2", "a"}}));

    Client b(net, server.port());
    b.reading();
    for (const char* id : {"B1", "B2"}) b.join(id, "g", "b");  // the group holds three ids at most
    // b holds only two ids itself, within --max-ids. It is the group that is full: A1, A2 and B1
    // make three, so the limit counts ids and not connections.
    EXPECT_EQ(b.next(), join_error("group-full", "B2"));
    EXPECT_EQ(b.next_list(), list({{"A1", "a"}, {"A2", "a"}, {"B1", "b"}}));
    EXPECT_EQ(a.next_list(), list({{"A1", "a"}, {"A2", "a"}, {"B1", "b"}}));

    // The refused connections still work: B1 reaches A2, and the refused id reaches no one.
    b.send(relay("offer", "B2", "A1"));
    const std::string genuine = relay("offer", "B1", "A2");
    b.send(genuine);
    // A1 and A2 share one connection, so an offer accepted from B2 would have shown up here before
    // the genuine one.
    EXPECT_EQ(a.next(), genuine);
}

// A reader that takes nothing in must be removed once its queue passes the limit. c acts as the
// witness: it learns of the removal from a peer list that no longer names SSSSSS.
TEST(Containment, SlowReaderIsCutOffWhileOthersGoOn) {
    // Every frame queued for a reader counts against its queue: messages relayed to it and the
    // pongs to its own pings alike.
    for (const bool pongs : {false, true}) {
        // The message rate and burst are set far above what the loop sends, so that the queue
        // limit of 256 KiB is what ends the connection.
        ServerProcess server({"--max-queue", "262144", "--message-rate", "1000000", "--message-burst", "1000000"});
        Net net;
        Client a(net, server.port()), c(net, server.port());
        Client slow(net, server.port(), 4096);  // joins, then never reads
        a.reading().join("AAAAAA", "g");
        c.reading().join("CCCCCC", "g");
        slow.join("SSSSSS", "g");
        // Flooding starts only after c has seen both ids together; before that, a list without
        // SSSSSS could be taken for the removal. The predicate consumes lists until one fits.
        ASSERT_TRUE(net.run_until([&] {
            auto l = c.next(100ms);
            return l && l->find("SSSSSS") != std::string::npos && l->find("AAAAAA") != std::string::npos;
        }));

        // Once the kernel buffers are full, four of these (about 240 KB) still fit the queue and
        // the fifth exceeds 262144 bytes.
        const std::string big = relay("offer", "AAAAAA", "SSSSSS", "\"" + std::string(60000, 'x') + "\"");
        // 125 bytes is the largest payload a control frame may have. 500 pings ask for about 63 KB
        // of pongs, so a round weighs much the same in both variants.
        std::string pings;
        for (int i = 0; i < 500; ++i) pings += ws::encode_masked(ws::Opcode::ping, std::string(125, 'p'), 3);
        bool cut = false;
        // True only for a peer list without the slow client. An empty optional counts as not gone,
        // so a timed-out next() can be passed straight in.
        auto gone = [&](const std::optional<std::string>& m) {
            return m && m->find("peer-list") != std::string::npos && m->find("SSSSSS") == std::string::npos;
        };
        for (int i = 0; i < 2000 && !cut; ++i) {  // at most 120 MB; a few MB are enough
            try {
                if (pongs) slow.send_raw(pings); else a.send(big);
            } catch (const std::exception&) {
                break;  // the slow reader's own socket was cut while it wrote
            }
            // Emptying c now and then shows the removal early. It also runs the shared io_context,
            // which lets a's pending read go on.
            if (i % 10 == 9) {
                while (auto m = c.next(1ms)) cut = cut || gone(m);
            }
        }
        // After a failed write, or if the list is still on its way, the removal is confirmed here
        // within the usual patience.
        if (!cut) net.run_until([&] { return cut = gone(c.next(100ms)); });
        EXPECT_TRUE(cut) << "the slow reader is still in the group" << (pongs ? " (pongs)" : "");
        const std::string genuine = relay("answer", "AAAAAA", "CCCCCC");
        a.send(genuine);
        auto m = c.next();
        while (m && m->find("peer-list") != std::string::npos) m = c.next();
        EXPECT_EQ(m, genuine);
        EXPECT_NE(server.log().find("slow reader"), std::string::npos);
    }
}

TEST(UpdateService, ServesConfiguredFilesAndOtherwiseNotFound) {
    TempDir dir;
    const std::string doc = R"({"activeRelease":{"version":"1.4.0","release_notes":"Fixes\nmore","size_bytes":300000}})";
    std::string installer(300000, '\0');
    // The i / 256 term makes neighbouring blocks differ: byte 0 is 0 and byte 256 is 1792 + 1,
    // which is 1 as a char. Plain i * 7 would repeat every 256 bytes and hide a skipped or doubled
    // block.
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7 + i / 256);
    const auto doc_path = dir.write("release.json", doc);
    const auto installer_path = dir.write("TarvoSync_Installer.run", installer);

    struct Case {
        const char* target;
        http::verb method;
        unsigned with_files;
        unsigned without_files;
    };
    // The last row expects 405 even without files, so the method is judged before the file is
    // looked for. /healthz and /metrics don't depend on the files.
    const std::vector<Case> cases = {
        {"/api/settings", http::verb::get, 200, 404},
        {"/api/settings?lang=en", http::verb::get, 200, 404},
        {"/download", http::verb::get, 200, 404},
        {"/healthz", http::verb::get, 200, 200},
        {"/metrics", http::verb::get, 200, 200},
        {"/nothing-here", http::verb::get, 404, 404},
        {"/api/settings", http::verb::post, 405, 405},
    };
    // One file is set by option and the other through the environment, which covers both ways.
    // ServerProcess strips inherited TARVO_SERVER_ variables, so the second server really has
    // neither.
    ServerProcess with({"--release-doc", doc_path.string()}, {{"TARVO_SERVER_INSTALLER", installer_path.string()}});
    ServerProcess without;
    for (const auto& c : cases) {
        EXPECT_EQ(http_get(with.port(), c.target, c.method).status, c.with_files) << c.target;
        EXPECT_EQ(http_get(without.port(), c.target, c.method).status, c.without_files) << c.target;
    }
    auto settings = http_get(with.port(), "/api/settings");
    EXPECT_EQ(settings.body, doc);
    EXPECT_EQ(settings.content_type, "application/json");
    EXPECT_EQ(settings.allow_origin, "*") << "the program's page reads it from its own origin";
    auto download = http_get(with.port(), "/download");
    // The length is optional in HttpResult, so a response without that header fails here too.
    EXPECT_EQ(download.content_length, installer.size());
    EXPECT_EQ(download.allow_origin, "*");
    // Compared inside EXPECT_TRUE so that a failure doesn't print 300000 binary bytes.
    EXPECT_TRUE(download.body == installer);

    // Metrics in the Prometheus text format, following the connections and messages.
    Net net;
    Client a(net, with.port()), b(net, with.port());
    a.reading().join("AAAAAA", "g");
    b.reading().join("BBBBBB", "g");
    a.next_list();
    b.next_list();
    a.send(relay("offer", "AAAAAA", "BBBBBB"));
    b.next();
    a.send("not json");
    const std::string genuine = relay("offer", "AAAAAA", "BBBBBB", "[]");
    a.send(genuine);
    // Skips any list still queued. Once the last offer has arrived, the server has handled
    // everything a sent before it, so the counters can be read without a race.
    while (auto m = b.next()) {
        if (*m == genuine) break;
    }
    auto metrics = http_get(with.port(), "/metrics");
    EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4");
    // Two offers were relayed and one message was refused; peer lists don't count as relayed, nor
    // does the metrics request as a connection. The trailing newline keeps a value of 1 from
    // matching 10.
    for (const char* line : {"tarvo_connections 2\n", "tarvo_groups 1\n", "tarvo_messages_relayed_total 2\n",
                             "tarvo_messages_refused_total 1\n", "tarvo_messages_refused_by_reason_total{reason=\"not-json\"} 1\n",
                             "# TYPE tarvo_messages_relayed_total counter\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
}

TEST(Lifecycle, TerminateClosesConnectionsAndExitsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        ServerProcess server;
        Net net;
        Client a(net, server.port());
        a.reading().join("AAAAAA", "g");
        a.next_list();
        const auto status = server.terminate(sig);
        // ASSERT, because the next line dereferences the status; it is empty when the process
        // outlives the wait.
        ASSERT_TRUE(status);
        // A process killed by the signal's default action would not count as exited, so this shows
        // that the server handles the signal itself.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_TRUE(a.wait_closed());
    }
}

TEST(Tls, WssAndHttpsWithACertificate) {
    TempDir dir;
    const auto key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
    // -nodes leaves the key without a passphrase, so the server can load it unattended.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost -keyout " +
                             key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
    ServerProcess server({"--tls-cert", cert.string(), "--tls-key", key.string()});

    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The certificate is self-signed, so it is loaded as its own trust anchor; with verify_peer
    // the handshake fails if the server presents a different one.
    ctx.load_verify_file(cert.string());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Client speaks plain TCP only, so the TLS layers are stacked by hand. They must be opened
    // from the inside out: TCP connect, TLS handshake, then the WebSocket upgrade.
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/");
    ws.write(asio::buffer(Client::join_text("AAAAAA", "g", "a")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto list = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(list.at("type"), "peer-list");
    EXPECT_EQ(list.at("payload").at(0).at("id"), "AAAAAA");
    EXPECT_EQ(list.at("payload").at(0).at("name"), "a");
    ws.close(websocket::close_code::normal);

    // A second connection to the same port shows that plain HTTPS requests and WebSockets share
    // one TLS listener.
    asio::ssl::stream<tcp::socket> https(ioc, ctx);
    https.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    https.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
    req.set(http::field::host, "localhost");
    http::write(https, req);
    http::response<http::string_body> res;
    beast::flat_buffer http_buffer;
    http::read(https, http_buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
}
