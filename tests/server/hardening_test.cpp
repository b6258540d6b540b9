// tarvo-server under abuse, on loopback: connection floods, the open-files limit, slow and silent
// HTTP clients, message floods, and the version and help that start nothing.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <optional>

#include "support.hpp"

using namespace tarvo::test;
namespace ws = tarvo::server::ws;

namespace {

// The next message that is not a peer list.
std::optional<std::string> next_message(Client& c, std::chrono::steady_clock::duration limit = patience) {
    auto m = c.next(limit);
    while (m && m->find("\"peer-list\"") != std::string::npos) m = c.next(limit);
    return m;
}

// Two members of group "g" on 127.0.0.1 that relay to each other.
struct Pair {
    Pair(Net& net, unsigned short port) : a(net, port), b(net, port) {
        a.reading().join("AAAAAA", "g");
        b.reading().join("BBBBBB", "g");
        net.run_until([&] {
            auto m = b.next(100ms);
            return m && m->find("AAAAAA") != std::string::npos && m->find("BBBBBB") != std::string::npos;
        });
    }
    // Whether a message from a reaches b.
    bool relays(int n) {
        const std::string m = relay("offer", "AAAAAA", "BBBBBB", "{\"n\":" + std::to_string(n) + "}");
        a.send(m);
        return next_message(b) == m;
    }
    Client a, b;
};

}  // namespace

TEST(Limits, AConnectionFloodFromOneAddressLeavesOtherAddressesAlone) {
    ServerProcess server({"--max-per-address", "20", "--max-connections", "40"});
    Net net;
    Pair pair(net, server.port());

    // 127.0.0.2 opens 50 connections asking for WebSocket: 20 get it, 30 a short 503.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 50; ++i) {
        flood.push_back(std::make_unique<RawConnection>(net.ioc, server.port(), "127.0.0.2"));
        flood.back()->send(RawConnection::upgrade_request());
        if (i % 10 == 9) EXPECT_TRUE(pair.relays(i)) << "during the flood";
    }
    int upgraded = 0, refused = 0;
    for (auto& c : flood) {
        const std::string answer = c->read_until("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 101", 0) == 0) ++upgraded;
        if (answer.rfind("HTTP/1.1 503", 0) == 0 && c->read_until("address\n").find("too many connections from your address") != std::string::npos) {
            ++refused;
        }
    }
    EXPECT_EQ(upgraded, 20);
    EXPECT_EQ(refused, 30);
    EXPECT_TRUE(pair.relays(100));
    // While the flood holds its connections, 127.0.0.1 still joins and is reached.
    Client late(net, server.port());
    late.reading().join("LLLLLL", "g");
    EXPECT_EQ(late.next_list().size(), 3u);
    const std::string to_late = relay("offer", "AAAAAA", "LLLLLL");
    pair.a.send(to_late);
    EXPECT_EQ(next_message(late), to_late);
    EXPECT_EQ(http_get(server.port(), "/healthz").status, 200u);
    // Open now: the pair, the late one, the 20 upgraded and this kept-alive look at the metrics.
    RawConnection watch(net.ioc, server.port());
    EXPECT_TRUE(net.run_until([&] {
        watch.forget_received();
        watch.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return metric(watch.read_until("\ntarvo_bindings_kept "), "tarvo_open_connections") == 24;
    }));

    // Past the limit of all connections together, another address is refused too: 24 + 16 + 4.
    std::vector<std::unique_ptr<RawConnection>> more;
    int full = 0;
    for (int i = 0; i < 20; ++i) {
        more.push_back(std::make_unique<RawConnection>(net.ioc, server.port(), "127.0.0.3"));
        more.back()->send(RawConnection::upgrade_request());
    }
    for (auto& c : more) {
        if (c->read_until("\r\n\r\n").rfind("HTTP/1.1 503", 0) == 0 && c->read_until("connections\n").find("no room") != std::string::npos) ++full;
    }
    EXPECT_EQ(full, 4);
    flood.clear();
    more.clear();
    const auto metrics = http_get(server.port(), "/metrics").body;
    EXPECT_EQ(metric(metrics, "tarvo_connections_refused_total{reason=\"max-per-address\"}"), 30) << metrics;
    EXPECT_EQ(metric(metrics, "tarvo_connections_refused_total{reason=\"max-connections\"}"), 4) << metrics;
    EXPECT_NE(server.log().find("refused: max-per-address"), std::string::npos);
}

TEST(Limits, TheSoftOpenFilesLimitIsRaisedAtStart) {
    // Started as a service manager might start it: 64 open files, more allowed.
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 512) GTEST_SKIP() << "hard limit of open files too low";
    ServerProcess server({"--max-per-address", "400"}, {}, 64);
    EXPECT_NE(server.log().find("open files: soft limit raised from 64 to"), std::string::npos) << server.log();
    Net net;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(std::make_unique<Client>(net, server.port()));
        clients.back()->join("ID" + std::to_string(i), "g" + std::to_string(i));
    }
    for (auto& c : clients) EXPECT_EQ(c->next_list().size(), 1u);
    EXPECT_EQ(http_get(server.port(), "/healthz").status, 200u);
    EXPECT_EQ(server.log().find("accept failed"), std::string::npos);
}

TEST(Limits, SlowOrSilentHttpClientsAreCut) {
    TempDir dir;
    std::string installer(32 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < installer.size(); i += 4096) installer[i] = static_cast<char>(i / 4096);
    const auto path = dir.write("installer.run", installer);
    ServerProcess server({"--installer", path.string(), "--header-timeout", "500ms", "--idle-timeout", "500ms",
                          "--write-timeout", "1s"});
    asio::io_context ioc;
    const std::string download = "GET /download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;   // sent at once
        int receive_buffer;    // bytes the client's socket buffers
        bool trickle;          // then reads a byte every 50 ms
        const char* kind;      // the timeout that must cut it
    };
    const std::vector<Case> cases = {
        {"half a request header", "GET /healthz HTTP/1.1\r\nHost: 127", 65536, false, "header"},
        {"nothing at all", "", 65536, false, "header"},
        {"a kept-alive connection without a next request", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 65536, false, "idle"},
        {"a download read a byte at a time", download, 4096, true, "write"},
    };
    for (const auto& c : cases) {
        RawConnection conn(ioc, server.port(), "127.0.0.1", c.receive_buffer);
        if (!c.request.empty()) conn.send(c.request);
        const auto start = std::chrono::steady_clock::now();
        while (!conn.ended() && std::chrono::steady_clock::now() - start < patience) {
            conn.read_some(50ms, c.trickle ? 1 : 4096);
            conn.forget_received();
            if (c.trickle) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(conn.ended()) << c.what;
        if (c.trickle) EXPECT_LT(conn.total(), installer.size() / 2) << c.what;
        const auto metrics = http_get(server.port(), "/metrics").body;
        EXPECT_GE(metric(metrics, std::string("tarvo_http_timeouts_total{kind=\"") + c.kind + "\"}"), 1) << c.what << metrics;
    }
    // A reader at full speed gets the whole installer.
    EXPECT_TRUE(http_get(server.port(), "/download").body == installer);
    const auto metrics = http_get(server.port(), "/metrics").body;
    EXPECT_EQ(metric(metrics, "tarvo_http_timeouts_total{kind=\"write\"}"), 1);
}

TEST(Limits, MessagesOverTheBudgetAreDroppedAndAFloodClosesItsConnection) {
    // Ten at once, refilled at two a second; two pair requests a minute.
    ServerProcess server({"--message-rate", "2", "--message-burst", "10", "--pair-request-rate", "2"});
    Net net;
    Client b(net, server.port());
    b.reading().join("BBBBBB", "g");
    b.next_list();

    // A burst over the budget: the join took one, nine go through, the rest are dropped.
    Client a(net, server.port());
    a.reading().join("AAAAAA", "g");
    b.next_list();
    for (int i = 1; i <= 15; ++i) a.send(relay("offer", "AAAAAA", "BBBBBB", "{\"n\":" + std::to_string(i) + "}"));
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(next_message(b), relay("offer", "AAAAAA", "BBBBBB", "{\"n\":" + std::to_string(i) + "}"));
    EXPECT_EQ(next_message(b, 700ms), std::nullopt) << "more than the budget went through";
    // The budget refills and the connection stays.
    const std::string later = relay("answer", "AAAAAA", "BBBBBB");
    a.send(later);
    EXPECT_EQ(next_message(b), later);
    EXPECT_FALSE(a.closed());

    // Pair requests have a budget of their own, while other messages still pass.
    Client c(net, server.port());
    c.reading().join("CCCCCC", "g");
    b.next_list();
    for (int i = 1; i <= 3; ++i) c.send(relay("pair-request", "CCCCCC", "BBBBBB", "{\"n\":" + std::to_string(i) + "}"));
    const std::string offer = relay("offer", "CCCCCC", "BBBBBB");
    c.send(offer);
    EXPECT_EQ(next_message(b), relay("pair-request", "CCCCCC", "BBBBBB", "{\"n\":1}"));
    EXPECT_EQ(next_message(b), relay("pair-request", "CCCCCC", "BBBBBB", "{\"n\":2}"));
    EXPECT_EQ(next_message(b), offer);

    // A flood: past the budget and its burst again in drops, the connection is closed.
    Client d(net, server.port());
    d.reading().join("DDDDDD", "g");
    for (int i = 0; i < 40; ++i) d.send(relay("candidate", "DDDDDD", "BBBBBB"));
    EXPECT_TRUE(d.wait_closed());
    EXPECT_EQ(d.close_code(), 1008);
    EXPECT_FALSE(b.closed());
    const auto metrics = http_get(server.port(), "/metrics").body;
    EXPECT_EQ(metric(metrics, "tarvo_over_budget_cut_total"), 1) << metrics;
    EXPECT_GE(metric(metrics, "tarvo_messages_refused_by_reason_total{reason=\"over-budget\"}"), 6 + 1 + 11) << metrics;
}

TEST(Limits, PingsBeyondTheBudgetAreNotAnswered) {
    ServerProcess server({"--message-rate", "1", "--message-burst", "5"});
    Net net;
    Client a(net, server.port());
    a.reading().join("AAAAAA", "g");
    a.next_list();
    // The join took one: four pongs come back, and the two drops leave the connection open.
    std::string pings;
    for (int i = 0; i < 6; ++i) pings += ws::encode_masked(ws::Opcode::ping, "p" + std::to_string(i), 7);
    a.send_raw(pings);
    EXPECT_TRUE(net.run_until([&] {
        return metric(http_get(server.port(), "/metrics").body, "tarvo_messages_refused_by_reason_total{reason=\"over-budget\"}") == 2;
    }));
    EXPECT_FALSE(a.closed());
}

TEST(Program, VersionAndHelpPrintAndExitWithoutBinding) {
    // The port is taken: a program that tried to listen would fail.
    asio::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(taken.local_endpoint().port());
    for (const char* flag : {"--version", "--help"}) {
        const std::string command = std::string(TARVO_SERVER_BIN) + " --port " + port + " " + flag + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_TRUE(out);
        std::string text;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
        const int status = pclose(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << flag << ": " << text;
        if (std::string(flag) == "--version") {
            EXPECT_EQ(text, "tarvo-server " TARVO_VERSION "\n");
        } else {
            EXPECT_NE(text.find("--max-per-address"), std::string::npos);
        }
    }
}

namespace {
// An IPv4 address of this machine other than loopback, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        const auto address = asio::ip::make_address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr));
        if (!address.is_loopback()) found = address.to_string();
    }
    ::freeifaddrs(list);
    return found;
}
}  // namespace

// What the service carries is told on loopback only, unless the operator says where else.
TEST(Metrics, AnsweredOnLoopbackOnlyUnlessAnAddressIsGiven) {
    const auto outside = outside_address();
    if (!outside) GTEST_SKIP() << "no address but loopback here";
    ServerProcess open_server({"--address", "0.0.0.0"});
    EXPECT_EQ(http_get(open_server.port(), "/metrics").status, 200);
    EXPECT_EQ(http_get(open_server.port(), "/metrics", http::verb::get, *outside).status, 404);
    EXPECT_EQ(http_get(open_server.port(), "/healthz", http::verb::get, *outside).status, 200);
    ServerProcess told({"--address", "0.0.0.0", "--metrics-address", *outside});
    EXPECT_EQ(http_get(told.port(), "/metrics", http::verb::get, *outside).status, 200);
    ServerProcess everywhere({"--address", "0.0.0.0", "--metrics-address", "any"});
    EXPECT_EQ(http_get(everywhere.port(), "/metrics", http::verb::get, *outside).status, 200);
}
