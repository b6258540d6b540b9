// Load generator for the signaling benchmark: N WebSocket connections on loopback, five to a
// group, written directly on epoll with hand-made frames so that it costs far less per message
// than the server it measures.
//
// Usage: server_loadgen PORTS SERVER_PIDS [CONNECTIONS] [SECONDS] [WINDOW]
// PORTS and SERVER_PIDS may list several instances, separated by commas: connection i goes to
// the i-th port in turn (so that neighbours sit on different instances), and the resident
// memory is that of all the processes together.
// 1. Reads the server's resident memory, opens every connection (at most 200 handshakes at a
//    time), joins each under its own id, and waits until every connection has a peer list of its
//    complete group. After two idle seconds it reads the resident memory again.
// 2. Each connection keeps WINDOW (default 4) messages in flight to its neighbour in the group: every
//    relayed message that arrives is answered by a new one. Messages arriving during SECONDS
//    (after one second of warm-up) are counted.
// Prints one line: "connections N groups G rss_before B rss_idle B msgs M seconds S".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame.hpp"

namespace ws = tarvo::server::ws;
using Clock = std::chrono::steady_clock;

namespace {

// Connections 0 to 4 form the first group, 5 to 9 the second. Setup waits until every connection
// has seen a peer list with exactly this many ids.
constexpr int group_size = 5;
constexpr int max_connecting = 200;

enum class State { connecting, handshake, open, closed };

// The state of one connection. `index` is its position in `conns` and also the value epoll hands
// back with each event, so the two must stay equal.
struct Conn {
    int fd = -1;
    int index = 0;
    State state = State::connecting;
    // Received bytes not yet consumed; half an HTTP reply or half a frame waits here for the next
    // read.
    std::string in;
    // Bytes still to be sent. The other lambdas add to it, and flush alone sends and removes from
    // the front, which keeps the frames in order.
    std::string out;
    std::string message;  // the frame this connection sends to its neighbour
    // Set by the first complete list, so that a later list does not count the connection in
    // full_lists again.
    bool has_full_list = false;
    // Whether EPOLLOUT is registered now; update compares it with the state of `out` to save
    // needless epoll_ctl calls.
    bool want_write = false;
};

// "9001,9002" gives 9001 and 9002: atoi stops at the comma by itself, then the loop walks to it
// and past it. An empty list gives an empty vector, which main refuses.
std::vector<int> numbers(const char* list) {
    std::vector<int> out;
    for (const char* p = list; *p;) {
        out.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return out;
}

// The first word of each line of the status file is its key. VmRSS is given in kB, hence the
// factor 1024; the result is -1 when the file or the line is not there.
long rss_bytes(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value * 1024;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

// Index 12 gives "C000012". The join message and both ends of a relayed message use this form, so
// they must all build it here.
std::string id_of(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "C%06d", i);
    return b;
}

// The integer division puts neighbours together: indexes 10 to 14 all give "G00002".
std::string group_of(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "G%05d", i / group_size);
    return b;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "loadgen: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: server_loadgen PORTS SERVER_PIDS [CONNECTIONS] [SECONDS] [WINDOW]");
    const std::vector<int> ports = numbers(argv[1]);
    const std::vector<int> server_pids = numbers(argv[2]);
    if (ports.empty() || server_pids.empty()) die("no port or no server");
    auto server_rss = [&] {
        long sum = 0;
        for (int pid : server_pids) sum += rss_bytes(pid);
        return sum;
    };
    const int total = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
    const int window = argc > 5 ? std::atoi(argv[5]) : 4;
    // An incomplete last group could not bring a list of five ids, so setup would wait until its
    // time limit.
    if (total % group_size != 0) die("connections must be a multiple of 5");

    const long rss_before = server_rss();
    const int ep = epoll_create1(0);
    // Sized once and never resized, because epoll events refer to the elements by position.
    std::vector<Conn> conns(total);
    // One receive buffer serves all connections: there is one thread, and on_readable copies the
    // bytes to `in` at once.
    std::vector<char> buf(256 * 1024);
    std::vector<sockaddr_in> addrs(ports.size());
    for (std::size_t k = 0; k < ports.size(); ++k) {
        addrs[k].sin_family = AF_INET;
        addrs[k].sin_port = htons(static_cast<uint16_t>(ports[k]));
        addrs[k].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    const std::string payload =
        R"({"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"a1b2"})";
    for (int i = 0; i < total; ++i) {
        // The neighbour is the next index in the group, wrapping at its end: for i = 9 the base is
        // 5 and (4 + 1) % 5 is 0, so 9 sends to 5.
        const int base = i - i % group_size;
        const std::string to = id_of(base + (i - base + 1) % group_size);
        conns[i].index = i;
        // Encoded once here; during the measurement the finished frame is only copied.
        conns[i].message = ws::encode_masked(
            ws::Opcode::text,
            R"({"type":"candidate","sender":")" + id_of(i) + R"(","receiver":")" + to + R"(","payload":)" + payload + "}",
            0x9e3779b9u * static_cast<unsigned>(i + 1));
    }

    int next_to_open = 0, connecting = 0, open = 0, full_lists = 0;
    enum class Phase { setup, idle, warmup, measure, drain } phase = Phase::setup;
    long long counted = 0;

    // EPOLLOUT is registered only while output waits. Epoll is level-triggered here, so an idle
    // writable socket would otherwise end every wait at once.
    auto update = [&](Conn& c) {
        epoll_event ev{};
        ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
        ev.data.u32 = static_cast<uint32_t>(c.index);
        if (c.want_write != !c.out.empty()) {
            c.want_write = !c.out.empty();
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    };
    // Sends until `out` is empty or the kernel takes no more. On EAGAIN the rest stays in `out`,
    // and update asks for a writable event to continue.
    auto flush = [&](Conn& c) {
        while (!c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) break;
                die("send failed");
            }
            c.out.erase(0, static_cast<size_t>(n));
        }
        update(c);
    };
    auto open_more = [&] {
        while (next_to_open < total && connecting < max_connecting) {
            Conn& c = conns[next_to_open++];
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (c.fd < 0) die("socket failed (raise ulimit -n)");
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const sockaddr_in& addr = addrs[static_cast<std::size_t>(c.index) % addrs.size()];
            // A non-blocking connect normally reports EINPROGRESS. The outcome arrives through
            // epoll, as a writable socket or as an error event.
            if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) die("connect failed");
            // Only queued here; the main loop flushes it once the socket becomes writable.
            c.out =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            c.state = State::handshake;
            c.want_write = true;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(c.index);
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            ++connecting;
        }
    };

    // A peer list only advances setup. Any other text counts as a relayed message and queues
    // exactly one new one, which keeps the number in flight steady.
    auto on_message = [&](Conn& c, std::string_view text) {
        // Searching only the first 30 characters keeps this test cheap for the many relayed
        // messages.
        if (text.substr(0, 30).find("\"peer-list\"") != std::string_view::npos) {
            int ids = 0;
            for (size_t p = text.find("\"id\""); p != std::string_view::npos; p = text.find("\"id\"", p + 1)) ++ids;
            if (ids == group_size && !c.has_full_list) {
                c.has_full_list = true;
                ++full_lists;
            }
            return;
        }
        if (phase == Phase::measure) ++counted;
        if (phase == Phase::warmup || phase == Phase::measure) c.out += c.message;
    };

    // Empties the socket, finishes the handshake if it is still due, then handles each complete
    // frame. Replies are only queued; the caller must flush.
    auto on_readable = [&](Conn& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EAGAIN) break;
                die("recv failed");
            }
            if (n == 0) die("server closed a connection");
            c.in.append(buf.data(), static_cast<size_t>(n));
            // A read that does not fill the buffer has most likely emptied the socket, which saves
            // a recv ending in EAGAIN. Bytes arriving later raise a new event.
            if (static_cast<size_t>(n) < buf.size()) break;
        }
        size_t pos = 0;
        if (c.state == State::handshake) {
            const size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) die("handshake refused");
            // Frames may follow the reply in the same read; the loop below starts with them.
            pos = end + 4;
            c.state = State::open;
            // Makes room for open_more to start another handshake.
            --connecting;
            ++open;
            c.out += ws::encode_masked(ws::Opcode::text,
                                       R"({"type":"join","payload":{"id":")" + id_of(c.index) + R"(","name":"bench","companyCode":")" +
                                           group_of(c.index) + R"("}})",
                                       7);
        }
        while (c.in.size() - pos >= 2) {
            const auto* b = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
            size_t len = b[1] & 0x7F, header = 2;
            if (len == 126) {
                if (c.in.size() - pos < 4) break;
                // A length of 126 means that the next two bytes hold the real one: 0x01 0x2C gives
                // 300.
                len = (size_t{b[2]} << 8) | b[3];
                header = 4;
            } else if (len == 127) {
                if (c.in.size() - pos < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
                header = 10;
            }
            // An incomplete frame stays in `in` from its first byte, so the next read parses it
            // again from the start.
            if (c.in.size() - pos < header + len) break;
            const std::string_view body(c.in.data() + pos + header, len);
            const int op = b[0] & 0x0F;
            if (op == 0x1) on_message(c, body);
            else if (op == 0x9) c.out += ws::encode_masked(ws::Opcode::pong, body, 3);
            else if (op == 0x8) die("server closed a connection with a close frame");
            pos += header + len;
        }
        // One erase after the loop moves the remaining bytes once instead of once per frame. The
        // body views point into `in`, so it must not change earlier.
        c.in.erase(0, pos);
    };

    const auto start = Clock::now();
    auto phase_start = start;
    long rss_idle = 0;
    std::vector<epoll_event> events(1024);
    for (;;) {
        const auto now = Clock::now();
        if (phase == Phase::setup) {
            open_more();
            if (full_lists == total) {
                phase = Phase::idle;
                phase_start = now;
            } else if (now - start > std::chrono::seconds(120)) {
                std::fprintf(stderr, "loadgen: %d open, %d with full lists\n", open, full_lists);
                die("setup did not finish within 120 s");
            }
        } else if (phase == Phase::idle && now - phase_start > std::chrono::seconds(2)) {
            // Read before the first relayed message, so that message buffers do not enter the idle
            // figure.
            rss_idle = server_rss();
            phase = Phase::warmup;
            phase_start = now;
            for (auto& c : conns) {
                // Fills the window: 10000 connections with a window of 4 put 40000 messages in
                // flight.
                for (int k = 0; k < window; ++k) c.out += c.message;
                flush(c);
            }
        } else if (phase == Phase::warmup && now - phase_start > std::chrono::seconds(1)) {
            phase = Phase::measure;
            phase_start = Clock::now();
        } else if (phase == Phase::measure && now - phase_start > std::chrono::seconds(seconds)) {
            // The time really taken, since the wait below and the handling of events can end the
            // phase later than asked.
            const double elapsed = std::chrono::duration<double>(now - phase_start).count();
            phase = Phase::drain;
            std::printf("connections %d groups %d rss_before %ld rss_idle %ld msgs %lld seconds %.3f\n", total,
                        total / group_size, rss_before, rss_idle, counted, elapsed);
            std::fflush(stdout);
            for (auto& c : conns) close(c.fd);
            return 0;
        }
        // The 50 ms limit lets the phase tests above run even when no socket has an event, as in
        // the idle phase.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[events[i].data.u32];
            if (events[i].events & (EPOLLERR | EPOLLHUP)) die("connection failed");
            if (events[i].events & EPOLLIN) on_readable(c);
            flush(c);
        }
    }
}
