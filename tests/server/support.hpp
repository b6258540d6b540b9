#pragma once
// Test support: the real tarvo-server as a child process on a free loopback port, and
// WebSocket and HTTP clients written with Beast. Waits are for events, with generous limits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
    explicit ServerProcess(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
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
    Client(Net& net, unsigned short port, std::optional<int> receive_buffer = std::nullopt)
        : net_(net), ws_(net.ioc) {
        auto& sock = ws_.next_layer();
        sock.open(tcp::v4());
        if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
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

    void join(const std::string& id, const std::string& group, const std::string& name = "pc") {
        send(join_text(id, group, name));
    }
    static std::string join_text(const std::string& id, const std::string& group, const std::string& name) {
        return json::serialize(json::object{{"type", "join"}, {"payload", {{"id", id}, {"name", name}, {"companyCode", group}}}});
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

inline HttpResult http_get(unsigned short port, const std::string& target, http::verb method = http::verb::get) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(patience);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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

}  // namespace tarvo::test
