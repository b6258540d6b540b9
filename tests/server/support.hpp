#pragma once
// Test support: the real tarvo-server as a child process on a free loopback port, and
// WebSocket and HTTP clients written with Beast. Waits are for events, with generous limits.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "frame.hpp"

extern char** environ;

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto patience = 10s;  // the longest any single wait may take

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("tarvo-server-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

// tarvo-server started with --port 0; the port is read from its first line of output.
class ServerProcess {
public:
    // `open_files`: the child's soft limit of open files (as a service manager might set it).
    explicit ServerProcess(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                           std::optional<rlim_t> open_files = std::nullopt) {
        log_path_ = dir_.path() / "server.log";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv_s = {TARVO_SERVER_BIN, "--port", "0"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "TARVO_SERVER_", 13) != 0) env_s.emplace_back(*e);
        }
        for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        for (auto& e : env_s) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            if (open_files) {
                rlimit r{};
                getrlimit(RLIMIT_NOFILE, &r);
                r.rlim_cur = *open_files;
                setrlimit(RLIMIT_NOFILE, &r);
            }
            dup2(out[1], 1);
            dup2(log_fd, 2);
            close(out[0]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(log_fd);
        out_fd_ = out[0];
        std::string line = read_line();
        const auto colon = line.rfind(':');
        if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
            throw std::runtime_error("server did not start: " + line + " / " + log());
        }
        port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sends the signal and waits; the wait status, or nothing when the process did not end.
    std::optional<int> terminate(int sig = SIGTERM) {
        kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    std::string read_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out_fd_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    TempDir dir_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    unsigned short port_ = 0;
};

// All clients of a test share one io_context; waiting on one runs them all.
class Net {
public:
    asio::io_context ioc;

    template <class Pred>
    bool run_until(Pred done, std::chrono::steady_clock::duration limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
        }
        return true;
    }
};

class Client {
public:
    // Connects and completes the WebSocket handshake; a receive buffer size makes a reader that
    // the kernel cannot buffer much for.
    // `from`: the local address to connect from (any of 127.0.0.0/8 works on loopback).
    Client(Net& net, unsigned short port, std::optional<int> receive_buffer = std::nullopt, const char* from = nullptr)
        : net_(net), ws_(net.ioc) {
        auto& sock = ws_.next_layer();
        sock.open(tcp::v4());
        if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        if (from) sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.handshake("127.0.0.1", "/");
    }

    ~Client() {
        // The pending read refers to this object: end it before going away.
        error_code ignored;
        ws_.next_layer().close(ignored);
        if (reading_) net_.run_until([&] { return closed_; });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts receiving in the background (a client that never calls this never reads).
    Client& reading() {
        if (!reading_) {
            reading_ = true;
            read_next();
        }
        return *this;
    }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(asio::buffer(bytes));
    }
    // Bytes straight onto the socket: hand-made frames.
    void send_raw(const std::string& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

    void join(const std::string& id, const std::string& group, const std::string& name = "pc",
              const std::optional<std::string>& token = std::nullopt) {
        send(join_text(id, group, name, token));
    }
    static std::string join_text(const std::string& id, const std::string& group, const std::string& name,
                                 const std::optional<std::string>& token = std::nullopt) {
        json::object payload{{"id", id}, {"name", name}, {"companyCode", group}};
        if (token) payload["idToken"] = *token;
        return json::serialize(json::object{{"type", "join"}, {"payload", std::move(payload)}});
    }

    // The next message, or nothing when none arrives in time or the connection closed.
    std::optional<std::string> next(std::chrono::steady_clock::duration limit = patience) {
        reading();
        net_.run_until([&] { return !inbox_.empty() || closed_; }, limit);
        if (inbox_.empty()) return std::nullopt;
        std::string m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }

    // The next message, which must be a peer list: its (id, name) pairs sorted by id.
    std::vector<std::pair<std::string, std::string>> next_list() {
        auto m = next();
        if (!m) return {{"<nothing>", ""}};
        json::value v = json::parse(*m);
        if (v.at("type") != "peer-list") return {{"<not a list>", *m}};
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : v.at("payload").as_array()) {
            out.emplace_back(json::value_to<std::string>(e.at("id")), json::value_to<std::string>(e.at("name")));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The next message, which must be a peer list: each id with its `peer` tag.
    std::map<std::string, std::string> next_peers() {
        std::map<std::string, std::string> out;
        auto m = next();
        if (!m) return {{"<nothing>", ""}};
        json::value v = json::parse(*m);
        if (v.at("type") != "peer-list") return {{"<not a list>", *m}};
        for (const auto& e : v.at("payload").as_array()) {
            out[json::value_to<std::string>(e.at("id"))] = json::value_to<std::string>(e.at("peer"));
        }
        return out;
    }

    bool wait_closed() {
        reading();
        return net_.run_until([&] { return closed_; });
    }
    bool closed() const { return closed_; }
    int close_code() const { return close_code_; }

private:
    void read_next() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed_ = true;
                close_code_ = ws_.reason().code;
                return;
            }
            inbox_.push_back(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            read_next();
        });
    }

    Net& net_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> inbox_;
    bool reading_ = false;
    bool closed_ = false;
    int close_code_ = 0;
};

using List = std::vector<std::pair<std::string, std::string>>;

inline std::string relay(const std::string& type, const std::string& sender, const std::string& receiver,
                         const std::string& payload = "{}") {
    return R"({"type":")" + type + R"(","sender":")" + sender + R"(","receiver":")" + receiver + R"(","payload":)" + payload + "}";
}

struct HttpResult {
    unsigned status = 0;
    std::string body;
    std::optional<std::size_t> content_length;
    std::string content_type;
    std::string allow_origin;
};

inline HttpResult http_get(unsigned short port, const std::string& target, http::verb method = http::verb::get,
                           const std::string& address = "127.0.0.1") {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(patience);
    stream.connect(tcp::endpoint(asio::ip::make_address(address), port));
    http::request<http::empty_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    HttpResult r;
    r.status = res.result_int();
    r.body = res.body();
    if (auto it = res.find(http::field::content_length); it != res.end()) r.content_length = std::stoull(std::string(it->value()));
    r.content_type = std::string(res[http::field::content_type]);
    r.allow_origin = std::string(res[http::field::access_control_allow_origin]);
    return r;
}

// An "error" message as the server sends it for a refused join.
inline std::string join_error(const std::string& code, const std::string& id) {
    return json::serialize(json::object{{"type", "error"}, {"payload", {{"code", code}, {"id", id}}}});
}

// A plain TCP connection from a chosen local address, for hand-made HTTP.
class RawConnection {
public:
    RawConnection(asio::io_context& ioc, unsigned short port, const char* from = "127.0.0.1", std::optional<int> receive_buffer = {})
        : socket_(ioc) {
        socket_.open(tcp::v4());
        if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    static std::string upgrade_request() {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    // Reads until `what` has arrived, the peer closed, or `limit` passed; everything read so far.
    std::string read_until(const std::string& what, std::chrono::steady_clock::duration limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received_.find(what) == std::string::npos && !ended_ && std::chrono::steady_clock::now() < deadline) read_some(100ms);
        return received_;
    }
    // Reads at most `n` bytes, waiting at most `wait`; false once the peer closed or reset.
    bool read_some(std::chrono::milliseconds wait, std::size_t n = 4096) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return !ended_;
        char buf[4096];
        const ssize_t got = ::recv(socket_.native_handle(), buf, std::min(n, sizeof buf), 0);
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        received_.append(buf, static_cast<std::size_t>(got));
        total_ += static_cast<std::size_t>(got);
        return true;
    }
    // The peer closed or reset; also when bytes it sent before a reset still wait unread, which
    // the kernel keeps readable after the reset.
    bool ended() const {
        if (ended_) return true;
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(const_cast<tcp::socket&>(socket_).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
               && info.tcpi_state == TCP_CLOSE;
    }
    std::size_t total() const { return total_; }
    void forget_received() { received_.clear(); }

private:
    tcp::socket socket_;
    std::string received_;
    std::size_t total_ = 0;
    bool ended_ = false;
};

// The value of one line of /metrics, or -1 when it is missing.
inline long long metric(const std::string& metrics, const std::string& name) {
    const auto at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(metrics.substr(at + name.size() + 2));
}

}  // namespace tarvo::test
