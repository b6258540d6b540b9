// Several tarvo-server instances sharing one real redis-server, started by each test on a free
// loopback port with a folder of its own: shared peer lists and routing, bindings honoured on
// every instance, reservations outliving the instances, a dead instance's members leaving the
// others' lists, Redis going away and coming back, a Redis that refuses (a wrong password, a
// read-only replica, a full one) and one address's bindings kept within its share.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <regex>

#include "cluster.hpp"
#include "support.hpp"

using namespace tarvo::test;

namespace {

// Two different tokens for the same id: the tests bind an id with the first, and expect a join
// with the second, or with none, to be refused.
const std::string token_a = "token-of-installation-a-0123456789";
const std::string token_b = "token-of-installation-b-0123456789";
// Serves as the Redis password and, in the last test, as the TURN secret too, so one search of the
// log covers both.
const std::string password = "instances-share-this-secret";
using Peers = std::map<std::string, std::string>;

// Tries the fixed folders first and then PATH in its own order, so a copy in /usr/bin wins over
// one found through PATH. An empty result makes the fixture skip its tests.
std::optional<std::string> redis_binary() {
    std::vector<std::string> folders = {"/usr/bin", "/usr/sbin", "/usr/local/bin"};
    // PATH may be unset, and a string stream must not be built from a null pointer.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream s(path);
        for (std::string dir; std::getline(s, dir, ':');) folders.push_back(dir);
    }
    for (const auto& dir : folders) {
        const auto p = std::filesystem::path(dir) / "redis-server";
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// Port 0 lets the system choose. The acceptor closes on return, which frees the number for
// redis-server to bind.
unsigned short free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// What a raw RESP connection gets back for `commands` (inline form) once `until` arrived.
std::string redis_say(unsigned short port, const std::string& commands, const std::string& until) {
    try {
        asio::io_context ioc;
        RawConnection c(ioc, port);
        c.send(commands);
        return c.read_until(until, 2s);
    } catch (const std::exception&) {
        // A failed connection becomes an empty reply, which the loop in start() reads as "not up
        // yet".
        return {};
    }
}

// A reply as plain values.
struct Answer {
    int type = 0;  // REDIS_REPLY_*; 0: no reply
    std::string text;
    long long integer = 0;
    std::vector<Answer> elements;
};

Answer answer_of(const redisReply* r) {
    Answer a;
    if (!r) return a;
    a.type = r->type;
    a.integer = r->integer;
    if (r->str) a.text.assign(r->str, r->len);
    for (std::size_t i = 0; i < r->elements; ++i) a.elements.push_back(answer_of(r->element[i]));
    return a;
}

// redis-server on a free port, without persistence, with a password and any further settings;
// stopped and started again on the same port and folder.
class RedisServer {
public:
    explicit RedisServer(std::string binary, std::vector<std::string> settings = {})
        : binary_(std::move(binary)), settings_(std::move(settings)), port_(free_port()) {
        start();
    }
    ~RedisServer() { stop(); }

    void start() {
        const std::string port = std::to_string(port_), folder = dir_.path().string();
        std::vector<std::string> args = {binary_, "--port", port, "--bind", "127.0.0.1", "--dir", folder, "--save", "",
                                         "--appendonly", "no", "--rdbcompression", "no", "--requirepass", password};
        args.insert(args.end(), settings_.begin(), settings_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int log = open((folder + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (redis_say(port_, "PING\r\n", "\r\n").find("NOAUTH") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
            std::this_thread::sleep_for(20ms);
        }
    }

    void stop() {
        // Makes a second call harmless, as when the destructor runs after a test has stopped
        // Redis. It also keeps kill() from getting 0 or -1, which would signal a whole group of
        // processes.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Waits for the process to be gone, so that start() can bind the same port again.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string url(const std::string& with_password = password) const {
        return "redis://:" + with_password + "@127.0.0.1:" + std::to_string(port_);
    }

    // One command as its arguments (no quoting to go wrong), on a connection of its own.
    Answer call(const std::vector<std::string>& args) const {
        redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeval{2, 0});
        if (!c || c->err) {
            if (c) redisFree(c);
            return {};
        }
        auto run = [&](const std::vector<std::string>& command) {
            std::vector<const char*> argv;
            std::vector<std::size_t> lens;
            for (const auto& a : command) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
            Answer a = answer_of(r);
            if (r) freeReplyObject(r);
            return a;
        };
        run({"AUTH", password});
        Answer a = run(args);
        redisFree(c);
        return a;
    }

    // The keys whose names match `pattern`.
    std::vector<std::string> keys(const std::string& pattern) const {
        std::vector<std::string> out;
        std::string cursor = "0";
        do {
            const Answer a = call({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
            if (a.elements.size() != 2) break;
            cursor = a.elements[0].text;
            for (const auto& k : a.elements[1].elements) out.push_back(k.text);
        } while (cursor != "0");
        return out;
    }

    long long used_memory() const {
        std::smatch m;
        const std::string info = call({"INFO", "memory"}).text;
        return std::regex_search(info, m, std::regex("used_memory:([0-9]+)")) ? std::stoll(m[1]) : -1;
    }

    // Everything Redis holds, as its dump file has it.
    std::string dump() const {
        // SAVE runs synchronously, so the file is complete once its reply is in. Waiting for two
        // OKs, one for AUTH and one for SAVE, keeps the read from ending after the login.
        redis_say(port_, "AUTH " + password + "\r\nSAVE\r\n", "+OK\r\n+OK\r\n");
        std::ifstream in(dir_.path() / "dump.rdb", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    TempDir dir_;
    std::string binary_;
    std::vector<std::string> settings_;
    unsigned short port_;
    pid_t pid_ = -1;
};

// An exception counts as unhealthy, so this can be polled while an instance is still starting.
bool healthy(unsigned short port) {
    try {
        return http_get(port, "/healthz").status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Waits until `done` holds, checking every 100 ms.
template <class Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is checked at least once. A slow check can
    // run past the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The next message that is not a peer list.
std::optional<std::string> next_message(Client& c, std::chrono::steady_clock::duration limit = patience) {
    // One deadline covers the whole wait, so a stream of skipped peer lists cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return std::nullopt;
        auto m = c.next(left);
        if (!m || m->find("\"peer-list\"") == std::string::npos) return m;
    }
}

// Reads until a peer list holds exactly `ids`; its peer tags (empty when none came in time).
Peers until_peers(Client& c, std::set<std::string> ids, std::chrono::steady_clock::duration limit = patience) {
    // Messages read on the way are consumed: a relayed message that arrives before the wanted list
    // is lost to a later next_message.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return {};
        auto m = c.next(left);
        if (!m) return {};
        const json::value v = json::parse(*m);
        if (v.at("type") != "peer-list") continue;
        Peers p;
        for (const auto& e : v.at("payload").as_array()) {
            p[json::value_to<std::string>(e.at("id"))] = json::value_to<std::string>(e.at("peer"));
        }
        std::set<std::string> got;
        for (const auto& [id, tag] : p) got.insert(id);
        // The match is exact, so a list with one member more or less is passed over. This lets
        // callers wait for someone to leave as well as to join.
        if (got == ids) return p;
    }
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What became of a join: "joined" when a peer list lists the id, else the error's code.
std::string answer_to_join(Client& c, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto m = c.next(deadline - std::chrono::steady_clock::now());
        if (!m) break;
        const json::value v = json::parse(*m);
        if (v.at("type") == "error") return json::value_to<std::string>(v.at("payload").at("code"));
        if (v.at("type") != "peer-list") continue;
        for (const auto& e : v.at("payload").as_array()) {
            if (e.at("id") == id.c_str()) return "joined";
        }
    }
    return "no answer";
}

struct FloodJoin {
    std::string group, id, token;
    std::string binding() const { return tarvo::server::cluster::binding_name(tarvo::server::cluster::id_key(group, id)); }
};

// Connections from one address that never come back: in each round, every connection joins
// four ids of a group of its own with a token of its own, then leaves; the connections take the
// instances in turn. What each join was answered.
std::map<std::string, int> flood(Net& net, const std::vector<ServerProcess*>& instances, const std::string& from, int rounds,
                                 int connections, std::vector<FloodJoin>& joins) {
    std::map<std::string, int> answers;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<Client>(net, instances[i % instances.size()]->port(), std::nullopt, from.c_str()));
            clients.back()->reading();
        }
        for (int k = 0; k < 4; ++k) {
            std::vector<FloodJoin> step;
            for (int i = 0; i < connections; ++i) {
                const std::string tag = from + "-" + std::to_string(round) + "-" + std::to_string(i);
                step.push_back({"group-" + tag, "ID" + std::to_string(k), "token-of-" + tag + "-0123456789"});
                clients[i]->join(step.back().id, step.back().group, "n", step.back().token);
            }
            for (int i = 0; i < connections; ++i) ++answers[answer_to_join(*clients[i], step[i].id)];
            joins.insert(joins.end(), step.begin(), step.end());
        }
    }
    return answers;
}

long long metric_sum(const std::vector<ServerProcess*>& instances, const std::string& name) {
    long long n = 0;
    for (auto* s : instances) n += metric(http_get(s->port(), "/metrics").body, name);
    return n;
}

class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        const auto binary = redis_binary();
        if (!binary) GTEST_SKIP() << "redis-server not found (scripts/install-deps.sh installs Debian's redis-server)";
        binary_ = *binary;
        redis = std::make_unique<RedisServer>(binary_);
    }

    // A Redis of its own for the test, with these settings.
    void use_redis(const std::vector<std::string>& settings) {
        redis.reset();
        redis = std::make_unique<RedisServer>(binary_, settings);
    }

    // An instance that has reached Redis.
    std::unique_ptr<ServerProcess> instance(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--redis", redis->url(), "--list-delay", "50"};
        args.insert(args.end(), more.begin(), more.end());
        auto s = std::make_unique<ServerProcess>(args);
        EXPECT_TRUE(eventually([&] { return healthy(s->port()); }, patience)) << s->log();
        return s;
    }

    std::string binary_;
    std::unique_ptr<RedisServer> redis;
    Net net;
};

}  // namespace

TEST_F(Instances, SharePeerListsAndRelayBothWaysInOrder) {
    auto s1 = instance(), s2 = instance(), s3 = instance();
    Client a(net, s1->port()), b(net, s2->port()), c(net, s3->port());
    a.reading().join("AAAA01", "g", "a", token_a);
    b.reading().join("BBBB01", "g", "b");
    c.reading().join("CCCC01", "g", "c");
    // Every instance lists every member, with the same peer tags.
    const Peers from_a = until_peers(a, {"AAAA01", "BBBB01", "CCCC01"});
    ASSERT_FALSE(from_a.empty());
    EXPECT_EQ(until_peers(b, {"AAAA01", "BBBB01", "CCCC01"}), from_a);
    EXPECT_EQ(until_peers(c, {"AAAA01", "BBBB01", "CCCC01"}), from_a);
    // Three distinct values in the set mean that no two members share a peer tag.
    EXPECT_EQ(std::set<std::string>({from_a.at("AAAA01"), from_a.at("BBBB01"), from_a.at("CCCC01")}).size(), 3u);

    // Both ways at once, each way in order.
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        a.send(relay("candidate", "AAAA01", "BBBB01", std::to_string(i)));
        b.send(relay("candidate", "BBBB01", "AAAA01", std::to_string(i)));
    }
    for (int i = 0; i < count; ++i) {
        // The whole text is compared, so a lost, repeated, reordered or altered message fails at
        // its number.
        ASSERT_EQ(next_message(b), relay("candidate", "AAAA01", "BBBB01", std::to_string(i)));
        ASSERT_EQ(next_message(a), relay("candidate", "BBBB01", "AAAA01", std::to_string(i)));
    }
    // Another group, held on another instance, is not reached; nobody holds the receiver.
    Client other(net, s2->port());
    other.reading().join("OTHER1", "h", "o");
    // Waits until OTHER1 has really joined, so the offline answer below comes from the group
    // boundary and not from an id that is still unknown.
    ASSERT_FALSE(until_peers(other, {"OTHER1"}).empty());
    c.send(relay("pair-request", "CCCC01", "OTHER1"));
    const auto offline = next_message(c);
    ASSERT_TRUE(offline);
    EXPECT_NE(offline->find("\"offline\""), std::string::npos) << *offline;

    const auto m1 = http_get(s1->port(), "/metrics").body, m2 = http_get(s2->port(), "/metrics").body;
    // Exactly the 200 messages from AAAA01 to BBBB01 left the first instance and reached the
    // second. The pair request above went through the third instance and adds nothing to these two
    // counts.
    EXPECT_EQ(metric(m1, "tarvo_messages_forwarded_total"), count);
    EXPECT_EQ(metric(m2, "tarvo_messages_from_instances_total"), count);
    EXPECT_EQ(metric(m1, "tarvo_redis_up"), 1);
}

TEST_F(Instances, HonourATokenBoundOnAnyOfThem) {
    auto s1 = instance(), s2 = instance();
    auto holder = std::make_unique<Client>(net, s1->port());
    holder->reading().join("DEVICE", "g", "a", token_a);
    Client watcher(net, s2->port());
    watcher.reading().join("WATCH1", "g", "w");
    const Peers before = until_peers(watcher, {"DEVICE", "WATCH1"});
    ASSERT_FALSE(before.empty());

    for (const auto& token : {std::optional<std::string>{token_b}, std::optional<std::string>{}}) {
        Client intruder(net, s2->port());
        intruder.reading().join("DEVICE", "g", "x", token);
        // Uses next() and not next_message, so the refusal must be the very first message: an
        // intruder gets no peer list before it.
        EXPECT_EQ(intruder.next(), join_error("id-taken", "DEVICE")) << token.value_or("no token");
    }
    // Its own token takes it over from the other instance, whose connection is let go.
    Client newer(net, s2->port());
    newer.reading().join("DEVICE", "g", "a", token_a);
    EXPECT_TRUE(holder->wait_closed());
    EXPECT_EQ(holder->close_code(), 4000);
    const Peers after = until_peers(watcher, {"DEVICE", "WATCH1"});
    ASSERT_FALSE(after.empty());
    // The id stays but its peer tag changes on takeover, so a tag cannot be kept as a lasting name
    // for an id.
    EXPECT_NE(after.at("DEVICE"), before.at("DEVICE"));
    const std::string m = relay("offer", "WATCH1", "DEVICE");
    // Shows that routing follows the takeover: the message must reach the new connection and not
    // the instance that held the id before.
    watcher.send(m);
    EXPECT_EQ(next_message(newer), m);
}

TEST_F(Instances, KeepAReservationWhileEveryInstanceRestartsAndNothingInClear) {
    {
        auto s1 = instance(), s2 = instance();
        Client watcher(net, s2->port());
        watcher.reading().join("WATCH1", "SECRET-GROUP-CODE", "w");
        {
            Client holder(net, s1->port());
            holder.reading().join("DEVICE", "SECRET-GROUP-CODE", "Anna's laptop", token_a);
            // The watcher is on the other instance, so once it sees DEVICE the join has passed
            // through Redis and the dump below has something to show.
            ASSERT_FALSE(until_peers(watcher, {"DEVICE", "WATCH1"}).empty());
            // Redis never holds a group code, an id, a name or a token as it was given.
            const std::string dump = redis->dump();
            // An empty dump would let every search below succeed without proving anything.
            ASSERT_FALSE(dump.empty());
            for (const std::string& clear : {std::string("SECRET-GROUP"), std::string("DEVICE"), std::string("Anna"), token_a}) {
                EXPECT_EQ(dump.find(clear), std::string::npos) << clear;
            }
        }
        // Waits for the holder's departure to spread before the instances stop, so only the
        // reservation, not a live connection, can protect the id afterwards.
        ASSERT_FALSE(until_peers(watcher, {"WATCH1"}).empty());
        EXPECT_TRUE(s1->terminate(SIGTERM));
        EXPECT_TRUE(s2->terminate(SIGTERM));
    }
    // These processes start with no memory of the earlier joins, so the refusals below must rest
    // on what Redis kept.
    auto s1 = instance(), s2 = instance();
    for (const auto& token : {std::optional<std::string>{token_b}, std::optional<std::string>{}}) {
        Client intruder(net, s2->port());
        intruder.reading().join("DEVICE", "SECRET-GROUP-CODE", "x", token);
        EXPECT_EQ(intruder.next(), join_error("id-taken", "DEVICE")) << token.value_or("no token");
    }
    Client back(net, s1->port());
    back.reading().join("DEVICE", "SECRET-GROUP-CODE", "a", token_a);
    EXPECT_FALSE(until_peers(back, {"DEVICE"}).empty());
}

TEST_F(Instances, CountAnIdsPairRequestsOnEveryInstance) {
    const std::vector<std::string> three_a_minute = {"--redis", redis->url(), "--pair-request-rate", "3"};
    // Started directly because instance() takes no extra flags, hence the separate wait for health
    // on the next line.
    ServerProcess s1(three_a_minute), s2(three_a_minute);
    ASSERT_TRUE(eventually([&] { return healthy(s1.port()) && healthy(s2.port()); }, patience));
    Client target(net, s2.port());
    target.reading().join("TARGET", "g", "t");
    auto asker = std::make_unique<Client>(net, s1.port());
    asker->reading().join("ASKER1", "g", "a", token_a);
    ASSERT_FALSE(until_peers(target, {"ASKER1", "TARGET"}).empty());
    for (int i = 0; i < 3; ++i) {
        const std::string m = relay("pair-request", "ASKER1", "TARGET", std::to_string(i));
        asker->send(m);
        EXPECT_EQ(next_message(target), m);
    }
    // On a new connection to another instance the id's budget is spent all the same.
    Client moved(net, s2.port());
    moved.reading().join("ASKER1", "g", "a", token_a);
    EXPECT_TRUE(asker->wait_closed());
    // The fourth request, after three that were delivered through the first instance.
    moved.send(relay("pair-request", "ASKER1", "TARGET", "3"));
    const std::string offer = relay("offer", "ASKER1", "TARGET");
    moved.send(offer);
    // The offer acts as a marker: had the fourth request been relayed, it would arrive first and
    // this comparison would fail. It also shows that offers still pass once the pair-request
    // budget is spent.
    EXPECT_EQ(next_message(target), offer);
    EXPECT_EQ(metric(http_get(s2.port(), "/metrics").body, "tarvo_messages_refused_by_reason_total{reason=\"over-budget\"}"), 1);
}

TEST_F(Instances, ForgetADeadInstancesMembersWhileItsClientsTakeTheirIdsBack) {
    auto s1 = instance(), s2 = instance();
    Client watcher(net, s2->port());
    watcher.reading().join("WATCH1", "g", "w");
    {
        Client holder(net, s1->port()), plain(net, s1->port());
        holder.reading().join("DEVICE", "g", "a", token_a);
        plain.reading().join("PLAIN1", "g", "p");
        ASSERT_FALSE(until_peers(watcher, {"DEVICE", "PLAIN1", "WATCH1"}).empty());
        // SIGKILL leaves the instance no chance to withdraw its members, so its entries stay in
        // Redis until they expire.
        EXPECT_TRUE(s1->terminate(SIGKILL));
    }
    const auto died = std::chrono::steady_clock::now();
    // The client with a token comes back through the other instance and has its id at once.
    Client back(net, s2->port());
    back.reading().join("DEVICE", "g", "a", token_a);
    // PLAIN1 is still expected here although its instance is dead: the token holder gets in before
    // the expiry, without waiting for it.
    EXPECT_FALSE(until_peers(back, {"DEVICE", "PLAIN1", "WATCH1"}, 2s).empty());
    // What the dead instance held leaves the lists within the presence expiry.
    EXPECT_FALSE(until_peers(watcher, {"DEVICE", "WATCH1"}, 15s).empty());
    // Measured from the death itself, since the watcher's own 15 seconds began only after the
    // rejoin.
    EXPECT_LT(std::chrono::steady_clock::now() - died, 15s);
}

TEST_F(Instances, KeepServingWhileRedisIsAwayAndAnnounceAgainWhenItIsBack) {
    auto s1 = instance(), s2 = instance();
    // Two clients share the first instance and one is on the second, which gives a local path and
    // a path through Redis to compare.
    Client a(net, s1->port()), b(net, s1->port()), c(net, s2->port());
    a.reading().join("AAAA01", "g", "a", token_a);
    b.reading().join("BBBB01", "g", "b");
    c.reading().join("CCCC01", "g", "c");
    ASSERT_FALSE(until_peers(a, {"AAAA01", "BBBB01", "CCCC01"}).empty());

    redis->stop();
    // Both instances must notice the loss before the checks below, or the late join could still be
    // decided the normal way.
    EXPECT_TRUE(eventually([&] { return !healthy(s1->port()) && !healthy(s2->port()); }, patience));
    const auto health = http_get(s1->port(), "/healthz");
    EXPECT_EQ(health.status, 503u);
    EXPECT_NE(health.body.find("redis"), std::string::npos) << health.body;
    // Its own connections go on; a join that needs the others is refused for now.
    const std::string local = relay("offer", "AAAA01", "BBBB01");
    a.send(local);
    EXPECT_EQ(next_message(b), local);
    Client late(net, s1->port());
    late.reading().join("LATE01", "g", "l");
    EXPECT_EQ(late.next(), join_error("unavailable", "LATE01"));

    redis->start();  // empty: what the instances hold, they publish again
    EXPECT_TRUE(eventually([&] { return healthy(s1->port()) && healthy(s2->port()); }, 10s));
    const auto back = std::chrono::steady_clock::now();
    bool crossed = false;
    // Healthy again does not yet mean that the other instance's members can be reached, so a
    // freshly numbered offer is sent each round, with up to 500 ms to arrive, until one gets
    // across.
    for (int i = 0; !crossed && std::chrono::steady_clock::now() - back < 10s; ++i) {
        a.send(relay("offer", "AAAA01", "CCCC01", std::to_string(i)));
        const auto m = next_message(c, 500ms);
        crossed = m.has_value();
    }
    EXPECT_TRUE(crossed);
    // The binding made before is known again: another token is refused on the other instance.
    Client intruder(net, s2->port());
    intruder.reading().join("AAAA01", "g", "x", token_b);
    EXPECT_EQ(intruder.next(), join_error("id-taken", "AAAA01"));
    const auto metrics = http_get(s1->port(), "/metrics").body;
    EXPECT_GE(metric(metrics, "tarvo_redis_reconnects_total"), 1);
    EXPECT_GE(metric(metrics, "tarvo_redis_errors_total"), 1);
}

TEST_F(Instances, HandOutRelayCredentialsAfterAJoinDecidedThroughRedis) {
    // The secret goes in through the environment, while the Redis URL with the same password is a
    // flag.
    ServerProcess s({"--redis", redis->url(), "--turn", "turn:r.example:3478"}, {{"TARVO_SERVER_TURN_SECRET", password}});
    ASSERT_TRUE(eventually([&] { return healthy(s.port()); }, patience)) << s.log();
    Client a(net, s.port());
    a.reading().join("AAAA01", "g", "a", token_a);
    const auto first = next_message(a);
    ASSERT_TRUE(first);
    const auto ice = json::parse(*first);
    ASSERT_EQ(ice.at("type"), "ice-servers") << *first;
    const auto& relay_entry = ice.at("payload").at("iceServers").at(0);
    EXPECT_EQ(relay_entry.at("urls"), json::parse(R"(["turn:r.example:3478"])"));
    const std::string username(relay_entry.at("username").as_string());
    // The username has a colon, and what follows it must equal the client's peer tag. next_message
    // above drops peer lists, so a list has to arrive after the credentials for this to find one.
    EXPECT_EQ(until_peers(a, {"AAAA01"}).at("AAAA01"), username.substr(username.find(':') + 1));
    EXPECT_EQ(s.log().find(password), std::string::npos);
}

TEST_F(Instances, StayUpAndSayWhyWhileRedisRefusesToLetThemIn) {
    const std::string dead_master = std::to_string(free_port());
    struct Case {
        const char* what;
        std::vector<std::string> settings;
        std::string password;
        std::string refusal;              // what /healthz tells
        std::vector<std::string> let_in;  // what makes Redis let the instance in
    };
    const std::vector<Case> cases = {
        {"a wrong password", {}, "not-the-password", "WRONGPASS", {"ACL", "SETUSER", "default", ">not-the-password"}},
        {"a read-only replica", {"--replicaof", "127.0.0.1", dead_master, "--replica-read-only", "yes"}, password, "READONLY",
         {"REPLICAOF", "NO", "ONE"}},
        {"a full Redis", {"--maxmemory", "1", "--maxmemory-policy", "noeviction"}, password, "OOM", {"CONFIG", "SET", "maxmemory", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_redis(c.settings);
        ServerProcess s({"--redis", redis->url(c.password), "--list-delay", "50"});
        // Refused again and again: still up, telling why, refusing the joins that need Redis.
        ASSERT_TRUE(eventually([&] { return metric(http_get(s.port(), "/metrics").body, "tarvo_redis_errors_total") >= 3; }, patience))
            << s.log();
        const auto health = http_get(s.port(), "/healthz");
        EXPECT_EQ(health.status, 503u);
        EXPECT_NE(health.body.find(c.refusal), std::string::npos) << health.body;
        {
            Client early(net, s.port());
            early.reading().join("EARLY1", "g", "e", token_a);
            EXPECT_EQ(early.next(), join_error("unavailable", "EARLY1"));
        }
        // Told once, not at every attempt.
        EXPECT_EQ(count_of(s.log(), "redis: refused"), 1u) << s.log();

        ASSERT_NE(redis->call(c.let_in).type, REDIS_REPLY_ERROR);
        EXPECT_TRUE(eventually([&] { return healthy(s.port()); }, 15s)) << s.log();
        Client later(net, s.port());
        later.reading().join("EARLY1", "g", "e", token_a);
        EXPECT_FALSE(until_peers(later, {"EARLY1"}).empty());
        EXPECT_EQ(s.terminate(SIGTERM), std::optional<int>(0)) << s.log();
    }
}

TEST_F(Instances, KeepServingWhileRedisRefusesWritesAndCarryOnOnceItTakesThemAgain) {
    const std::string dead_master = std::to_string(free_port());
    struct Case {
        const char* what;
        std::vector<std::string> refuse, accept;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"full", {"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "0"}, "OOM"},
        {"made a replica", {"REPLICAOF", "127.0.0.1", dead_master}, {"REPLICAOF", "NO", "ONE"}, "READONLY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_redis({});
        auto s1 = instance(), s2 = instance();
        Client a(net, s1->port()), b(net, s1->port());
        a.reading().join("AAAA01", "g", "a", token_a);
        b.reading().join("BBBB01", "g", "b");
        ASSERT_FALSE(until_peers(a, {"AAAA01", "BBBB01"}).empty());

        ASSERT_EQ(redis->call(c.refuse).type, REDIS_REPLY_STATUS);
        {
            Client late(net, s2->port());
            late.reading().join("LATE01", "g", "l", token_b);
            EXPECT_EQ(next_message(late), join_error("unavailable", "LATE01"));
        }
        EXPECT_TRUE(eventually([&] { return http_get(s1->port(), "/healthz").body.find(c.refusal) != std::string::npos; }, patience))
            << s1->log();
        const std::string local = relay("offer", "AAAA01", "BBBB01");
        a.send(local);
        EXPECT_EQ(next_message(b), local);

        ASSERT_EQ(redis->call(c.accept).type, REDIS_REPLY_STATUS);
        EXPECT_TRUE(eventually([&] { return healthy(s1->port()) && healthy(s2->port()); }, 15s)) << s1->log();
        // The binding made before holds on the other instance; joins through Redis work again.
        Client intruder(net, s2->port());
        intruder.reading().join("AAAA01", "g", "x", token_b);
        EXPECT_EQ(next_message(intruder), join_error("id-taken", "AAAA01"));
        Client late(net, s2->port());
        late.reading().join("LATE01", "g", "l", token_b);
        EXPECT_FALSE(until_peers(late, {"AAAA01", "BBBB01", "LATE01"}).empty());
        EXPECT_EQ(s1->terminate(SIGTERM), std::optional<int>(0)) << s1->log();
        EXPECT_EQ(s2->terminate(SIGTERM), std::optional<int>(0)) << s2->log();
    }
}

TEST_F(Instances, KeepOneAddressFromFillingRedisAndSurviveWhenItIsFull) {
    const std::vector<std::string> share_of_8 = {"--max-reservations-per-address", "8", "--max-per-address", "1000"};
    auto s1 = instance(share_of_8), s2 = instance(share_of_8);
    // Room for what a flood holds at once, not for what it would leave behind unchecked.
    redis->call({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    redis->call({"CONFIG", "SET", "maxmemory", std::to_string(redis->used_memory() + 1024 * 1024)});
    constexpr int rounds = 10, connections = 50, joins_made = rounds * connections * 4;

    std::vector<FloodJoin> joins;
    auto answers = flood(net, {s1.get(), s2.get()}, "127.0.0.1", rounds, connections, joins);
    EXPECT_EQ(answers["joined"], joins_made);
    // Eight bindings for the address on both instances together, each kept for hours only.
    const auto bindings = redis->keys("tarvo:b:*");
    ASSERT_EQ(bindings.size(), 8u);
    for (const auto& b : bindings) {
        const auto left = std::chrono::milliseconds(redis->call({"PTTL", b}).integer);
        EXPECT_GT(left, std::chrono::hours(1)) << b;
        EXPECT_LT(left, std::chrono::hours(24)) << b;
    }
    EXPECT_EQ(metric_sum({s1.get(), s2.get()}, "tarvo_reservations_refused_total{reason=\"max-reservations-per-address\"}"),
              joins_made - 8);
    EXPECT_EQ(metric_sum({s1.get(), s2.get()}, "tarvo_redis_errors_total"), 0);
    EXPECT_TRUE(healthy(s1->port()) && healthy(s2->port()));

    const std::set<std::string> bound(bindings.begin(), bindings.end());
    const auto kept = std::find_if(joins.begin(), joins.end(), [&](const FloodJoin& j) { return bound.contains(j.binding()); });
    const auto beyond = std::find_if(joins.begin(), joins.end(), [&](const FloodJoin& j) { return !bound.contains(j.binding()); });
    ASSERT_NE(kept, joins.end());
    ASSERT_NE(beyond, joins.end());
    {
        // Within the share, an id stays its token's; beyond it, it is free once its holder left.
        Client intruder(net, s2->port(), std::nullopt, "127.0.0.3");
        intruder.reading().join(kept->id, kept->group, "x", token_b);
        EXPECT_EQ(answer_to_join(intruder, kept->id), "id-taken");
        Client other(net, s2->port(), std::nullopt, "127.0.0.3");
        other.reading().join(beyond->id, beyond->group, "x", token_b);
        EXPECT_EQ(answer_to_join(other, beyond->id), "joined");
    }
    {
        // Its token back: from then on the binding lasts the reservation time.
        Client back(net, s1->port());
        back.reading().join(kept->id, kept->group, "n", kept->token);
        EXPECT_EQ(answer_to_join(back, kept->id), "joined");
    }
    EXPECT_TRUE(eventually([&] { return redis->call({"PTTL", kept->binding()}).integer > std::chrono::milliseconds(std::chrono::hours(24 * 29)).count(); },
                           patience));

    // Unchecked, the same flood fills Redis: its joins are refused for as long as it is full.
    s1.reset();
    s2.reset();
    const std::vector<std::string> unchecked = {"--max-reservations-per-address", "1000000", "--max-per-address", "1000"};
    auto s3 = instance(unchecked), s4 = instance(unchecked);
    answers = flood(net, {s3.get(), s4.get()}, "127.0.0.2", rounds, connections, joins);
    EXPECT_GT(answers["unavailable"], 0);
    // Kept full (with less room than it holds, so that no connection's freed buffer makes room
    // for a moment): every instance stays up and says so, and a fresh one starts all the same;
    // once Redis has room again, they all serve.
    redis->call({"CONFIG", "SET", "maxmemory", std::to_string(redis->used_memory() / 2)});
    ServerProcess fresh({"--redis", redis->url(), "--list-delay", "50"});
    const std::vector<ServerProcess*> all = {s3.get(), s4.get(), &fresh};
    for (const ServerProcess* s : all) {
        EXPECT_TRUE(eventually([&] { return http_get(s->port(), "/healthz").body.find("OOM") != std::string::npos; }, patience)) << s->log();
    }
    redis->call({"CONFIG", "SET", "maxmemory", "0"});
    for (const ServerProcess* s : all) {
        EXPECT_TRUE(eventually([&] { return healthy(s->port()); }, 15s)) << s->log();
    }
    Client after(net, fresh.port());
    after.reading().join("AFTER1", "g", "a", token_a);
    EXPECT_EQ(answer_to_join(after, "AFTER1"), "joined");
    for (ServerProcess* s : all) EXPECT_EQ(s->terminate(SIGTERM), std::optional<int>(0)) << s->log();
}
