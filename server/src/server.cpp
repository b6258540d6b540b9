#include "server.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include "frame.hpp"
#include "hub.hpp"

namespace tarvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = Hub::Clock;

namespace {

constexpr std::size_t http_header_limit = 8 * 1024;
constexpr std::size_t release_doc_limit = 1024 * 1024;
constexpr unsigned refusals_logged_per_connection = 20;

// One line per event on stderr. Never given message contents, ids, names or group codes.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
    char line[512];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::size_t n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    va_list ap;
    va_start(ap, fmt);
    const int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    n = std::min(sizeof line - 2, n + static_cast<std::size_t>(m < 0 ? 0 : m));
    line[n++] = '\n';
    std::fwrite(line, 1, n, stderr);
}

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Bytes read from plain sockets land here first; only an unfinished frame is copied into the
// connection's own buffer, so an idle connection holds no read buffer.
char* scratch_buffer() {
    static std::array<char, 64 * 1024> buffer;
    return buffer.data();
}
constexpr std::size_t scratch_size = 64 * 1024;

}  // namespace

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void sweep() = 0;     // ping, or cut a connection that stayed silent
    virtual void shut_now(const char* reason) = 0;
    SessionBase* prev = nullptr;
    SessionBase* next = nullptr;
};

struct Server::Impl {
    Impl(asio::io_context& ioc, Options opts)
        : ioc(ioc),
          options(std::move(opts)),
          hub(Limits{options.max_frame, options.max_ids, options.max_group, options.list_delay}),
          acceptor(ioc),
          list_timer(ioc),
          sweep_timer(ioc),
          retry_timer(ioc) {}

    asio::io_context& ioc;
    Options options;
    Hub hub;
    std::unique_ptr<ssl::context> tls;
    tcp::acceptor acceptor;
    asio::steady_timer list_timer;
    asio::steady_timer sweep_timer;
    asio::steady_timer retry_timer;
    bool lists_armed = false;
    bool stopping = false;
    SessionBase* sessions = nullptr;  // every live connection, for the sweep and for stopping
    std::uint64_t next_number = 1;
    std::uint64_t websockets = 0;
    std::uint64_t slow_readers_cut = 0;
    std::uint64_t answered_offline = 0;

    void link(SessionBase* s) {
        s->next = sessions;
        if (sessions) sessions->prev = s;
        sessions = s;
    }
    void unlink(SessionBase* s) {
        if (s->prev) s->prev->next = s->next; else sessions = s->next;
        if (s->next) s->next->prev = s->prev;
        s->prev = s->next = nullptr;
    }

    void arm_lists() {
        if (stopping || lists_armed) return;
        const auto due = hub.next_list_due();
        if (!due) return;
        lists_armed = true;
        list_timer.expires_at(*due);
        list_timer.async_wait([this](error_code ec) {
            lists_armed = false;
            if (ec || stopping) return;
            hub.send_due_lists(Clock::now());
            arm_lists();
        });
    }

    void arm_sweep() {
        sweep_timer.expires_after(options.ping_interval);
        sweep_timer.async_wait([this](error_code ec) {
            if (ec || stopping) return;
            for (SessionBase* s = sessions; s;) {
                SessionBase* next = s->next;
                s->sweep();
                s = next;
            }
            arm_sweep();
        });
    }

    void accept();
    std::string metrics() const;
};

namespace {

template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, tcp::socket>;

template <class Stream>
class Session final : public SessionBase, public Member, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(Server::Impl& srv, tcp::socket socket, Args&&... args)
        : srv_(srv), stream_(std::move(socket), std::forward<Args>(args)...), reader_(srv.options.max_frame),
          number_(srv.next_number++) {
        srv_.link(this);
    }

    ~Session() override {
        srv_.unlink(this);
        uncount();
        if (in_group()) {
            srv_.hub.leave(*this, Clock::now());
            srv_.arm_lists();
        }
        log_line("conn %llu closed: %s", static_cast<unsigned long long>(number_), reason_);
    }

    void start() {
        error_code ec;
        auto& sock = socket();
        sock.set_option(tcp::no_delay(true), ec);
        sock.non_blocking(true, ec);
        const auto remote = sock.remote_endpoint(ec);
        log_line("conn %llu opened from %s:%u", static_cast<unsigned long long>(number_),
                 remote.address().to_string().c_str(), static_cast<unsigned>(remote.port()));
        if constexpr (is_tls<Stream>) {
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->shut_now("tls handshake failed");
                self->read_request();
            });
        } else {
            read_request();
        }
    }

    // Member
    void deliver(std::shared_ptr<const std::string> frame) override {
        if (dead_ || closing_ || phase_ != Phase::websocket) return;
        queued_ += frame->size();
        if (queued_ > srv_.options.max_queue) {
            // A reader this far behind is cut off; the hub is left from a fresh handler, since
            // this call may come from inside the hub.
            closing_ = true;
            ++srv_.slow_readers_cut;
            asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->shut_now("slow reader"); });
            return;
        }
        queue_.push_back(std::move(frame));
        schedule_write();
    }

    void sweep() override {
        if (phase_ == Phase::websocket && !closing_) {
            if (!seen_) return shut_now("no answer to ping");
            seen_ = false;
            send_control(ws::Opcode::ping, {});
            return;
        }
        // The TLS handshake, an unfinished or idle HTTP request, an unanswered close.
        if (writing_ && phase_ != Phase::websocket) {
            idle_sweeps_ = 0;
            return;
        }
        if (++idle_sweeps_ >= 2) shut_now("timed out");
    }

    void shut_now(const char* reason) override {
        if (dead_) return;
        dead_ = true;
        closing_ = true;
        reason_ = reason;
        uncount();
        if (in_group()) {
            srv_.hub.leave(*this, Clock::now());
            srv_.arm_lists();
        }
        error_code ec;
        socket().close(ec);
        queue_.clear();
    }

private:
    enum class Phase : std::uint8_t { http, websocket };

    struct HttpState {
        beast::flat_buffer buffer{http_header_limit + 1024};
        std::optional<http::request_parser<http::empty_body>> parser;
    };

    tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
    void uncount() {
        if (counted_) --srv_.websockets;
        counted_ = false;
    }
    unsigned long long number() const { return static_cast<unsigned long long>(number_); }

    // ---- HTTP ----

    void read_request() {
        if (dead_) return;
        if (!http_) http_ = std::make_unique<HttpState>();
        http_->parser.emplace();
        http_->parser->header_limit(http_header_limit);
        http::async_read(stream_, http_->buffer, *http_->parser,
                         [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(error_code ec) {
        if (dead_) return;
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return shut_now("end of stream");
        if (ec) return shut_now("bad http request");
        idle_sweeps_ = 0;
        auto& req = http_->parser->get();
        if (beast::websocket::is_upgrade(req)) return upgrade(req);
        serve(req);
    }

    void upgrade(const http::request<http::empty_body>& req) {
        const auto key = req[http::field::sec_websocket_key];
        if (req[http::field::sec_websocket_version] != "13" || key.size() != 24) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
            res->set(http::field::sec_websocket_version, "13");
            res->body() = "WebSocket version 13 with a key is required\n";
            res->prepare_payload();
            return respond(std::move(res), false);
        }
        std::string head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + websocket_accept(std::string_view(key.data(), key.size())) + "\r\n\r\n";
        // Bytes that followed the request are the first frames.
        const auto rest = http_->buffer.data();
        in_.assign(static_cast<const char*>(rest.data()), rest.size());
        http_.reset();
        phase_ = Phase::websocket;
        ++srv_.websockets;
        counted_ = true;
        seen_ = true;
        log_line("conn %llu websocket", number());
        queue_.push_back(std::make_shared<const std::string>(std::move(head)));
        queued_ += queue_.back()->size();
        schedule_write();
        consume(nullptr, 0);
        if (!closing_) read_frames();
    }

    template <class Response>
    void respond(std::shared_ptr<Response> res, bool keep_alive) {
        res->keep_alive(keep_alive);
        res->set(http::field::server, "tarvo-server");
        // The program's page has its own origin (tarvo://app): the release document and the
        // installer are public, so any origin may read them.
        res->set(http::field::access_control_allow_origin, "*");
        writing_ = true;
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep_alive](error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->shut_now("http write failed");
            if (!keep_alive) return self->finish("http done");
            self->read_request();
        });
    }

    void serve(const http::request<http::empty_body>& req) {
        const bool keep = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        auto target = req.target();
        std::string_view path(target.data(), target.size());
        path = path.substr(0, path.find('?'));

        auto text = [&](http::status status, std::string body, const char* type) {
            auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
            res->set(http::field::content_type, type);
            res->body() = std::move(body);
            res->prepare_payload();
            if (head) res->body().clear();
            log_line("conn %llu http %u", number(), static_cast<unsigned>(status));
            respond(std::move(res), keep);
        };

        if (req.method() != http::verb::get && !head) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::method_not_allowed, req.version());
            res->set(http::field::allow, "GET, HEAD");
            res->prepare_payload();
            log_line("conn %llu http 405", number());
            return respond(std::move(res), keep);
        }
        if (path == "/healthz") return text(http::status::ok, "ok\n", "text/plain");
        if (path == "/metrics") return text(http::status::ok, srv_.metrics(), "text/plain; version=0.0.4");
        if (path == "/api/settings") {
            if (srv_.options.release_doc.empty()) return text(http::status::not_found, "no release\n", "text/plain");
            std::ifstream in(srv_.options.release_doc, std::ios::binary);
            std::string doc;
            if (in) {
                doc.resize(release_doc_limit + 1);
                in.read(doc.data(), static_cast<std::streamsize>(doc.size()));
                doc.resize(static_cast<std::size_t>(in.gcount()));
            }
            boost::json::error_code ec;
            if (!in.eof() || doc.size() > release_doc_limit || (boost::json::parse(doc, ec), ec)) {
                log_line("release document unreadable or not JSON");
                return text(http::status::internal_server_error, "release document unavailable\n", "text/plain");
            }
            return text(http::status::ok, std::move(doc), "application/json");
        }
        if (path == "/download") {
            if (srv_.options.installer.empty()) return text(http::status::not_found, "no installer\n", "text/plain");
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(srv_.options.installer.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                log_line("installer unreadable");
                return text(http::status::not_found, "no installer\n", "text/plain");
            }
            const auto size = file.size();
            log_line("conn %llu http 200 download", number());
            if (head) {
                auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
                res->set(http::field::content_type, "application/octet-stream");
                res->content_length(size);
                return respond(std::move(res), keep);
            }
            auto res = std::make_shared<http::response<http::file_body>>(
                std::piecewise_construct, std::make_tuple(std::move(file)), std::make_tuple(http::status::ok, req.version()));
            res->set(http::field::content_type, "application/octet-stream");
            res->prepare_payload();
            return respond(std::move(res), keep);
        }
        return text(http::status::not_found, "not found\n", "text/plain");
    }

    // ---- WebSocket ----

    void read_frames() {
        if (dead_) return;
        auto self = this->shared_from_this();
        if constexpr (is_tls<Stream>) {
            if (!tls_buffer_) tls_buffer_ = std::make_unique<char[]>(tls_buffer_size);
            stream_.async_read_some(asio::buffer(tls_buffer_.get(), tls_buffer_size), [self](error_code ec, std::size_t n) {
                if (self->dead_) return;
                if (ec) return self->shut_now(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "end of stream" : "read failed");
                self->consume(self->tls_buffer_.get(), n);
                if (!self->closing_) self->read_frames();
            });
        } else {
            socket().async_wait(tcp::socket::wait_read, [self](error_code ec) {
                if (self->dead_) return;
                if (ec) return self->shut_now("read failed");
                char* buf = scratch_buffer();
                const std::size_t n = self->socket().read_some(asio::buffer(buf, scratch_size), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) return self->read_frames();
                if (ec) return self->shut_now(ec == asio::error::eof ? "end of stream" : "read failed");
                self->consume(buf, n);
                if (!self->closing_) self->read_frames();
            });
        }
    }

    // Decodes and handles every complete frame in what was held plus data[0, n).
    void consume(char* data, std::size_t n) {
        seen_ = true;
        if (n == 0 && in_.empty()) return;
        char* base = data;
        std::size_t size = n;
        if (!in_.empty()) {
            if (n > 0) in_.append(data, n);
            base = in_.data();
            size = in_.size();
        }
        std::size_t pos = 0;
        while (!closing_ && pos < size) {
            std::size_t used = 0;
            const ws::Event e = reader_.next(base + pos, size - pos, used);
            if (e.kind == ws::Event::Kind::need_more) break;
            pos += used;
            on_event(e);
        }
        if (closing_) {
            std::string().swap(in_);
        } else if (base == in_.data()) {
            in_.erase(0, pos);
        } else {
            in_.assign(base + pos, size - pos);
        }
        if (in_.empty() && in_.capacity() > 0) std::string().swap(in_);
    }

    void on_event(const ws::Event& e) {
        using K = ws::Event::Kind;
        switch (e.kind) {
            case K::need_more:
            case K::fragment:
            case K::pong:
                break;
            case K::text: {
                const Verdict v = srv_.hub.handle(*this, e.data, Clock::now());
                if (is_refusal(v)) {
                    refused(v);
                } else if (v == Verdict::joined || v == Verdict::took_over) {
                    log_line("conn %llu %s (holds %zu ids)", number(), to_string(v), ids_held());
                } else if (v == Verdict::answered_offline) {
                    ++srv_.answered_offline;
                }
                srv_.arm_lists();
                break;
            }
            case K::binary:
                srv_.hub.count(Verdict::binary);
                refused(Verdict::binary);
                break;
            case K::ping:
                send_control(ws::Opcode::pong, e.data);
                break;
            case K::close:
                begin_close(e.code, "closed by peer");
                break;
            case K::error:
                if (e.code == ws::CloseCode::too_big) {
                    srv_.hub.count(Verdict::too_large);
                    refused(Verdict::too_large);
                    begin_close(e.code, "message too large");
                } else {
                    begin_close(e.code, "protocol error");
                }
                break;
        }
    }

    void refused(Verdict v) {
        if (refusals_logged_ < refusals_logged_per_connection) {
            log_line("conn %llu refused: %s", number(), to_string(v));
        } else if (refusals_logged_ == refusals_logged_per_connection) {
            log_line("conn %llu refused: %s (further refusals of this connection not logged)", number(), to_string(v));
        }
        if (refusals_logged_ <= refusals_logged_per_connection) ++refusals_logged_;
    }

    void send_control(ws::Opcode op, std::string_view payload) {
        if (closing_ || phase_ != Phase::websocket) return;
        auto frame = std::make_shared<const std::string>(ws::encode(op, payload));
        queued_ += frame->size();
        queue_.push_back(std::move(frame));
        schedule_write();
    }

    // Answers or sends a close frame, leaves the hub and closes once the frame is written.
    void begin_close(ws::CloseCode code, const char* reason) {
        if (closing_) return;
        reason_ = reason;
        if (in_group()) {
            srv_.hub.leave(*this, Clock::now());
            srv_.arm_lists();
        }
        auto frame = std::make_shared<const std::string>(ws::encode_close(code));
        queued_ += frame->size();
        queue_.push_back(std::move(frame));
        closing_ = true;
        close_after_write_ = true;
        idle_sweeps_ = 0;
        schedule_write();
    }

    void schedule_write() {
        if (writing_ || write_posted_ || dead_) return;
        // Written from a fresh handler, so that everything queued while handling the current
        // read goes out in one system call.
        write_posted_ = true;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->write_posted_ = false;
            self->start_write();
        });
    }

    void start_write() {
        if (writing_ || dead_ || queue_.empty()) return;
        writing_ = true;
        inflight_.swap(queue_);
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(inflight_.size());
        for (const auto& f : inflight_) buffers.emplace_back(f->data(), f->size());
        asio::async_write(stream_, buffers, [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->on_written(ec, n);
        });
    }

    void on_written(error_code ec, std::size_t n) {
        writing_ = false;
        queued_ -= std::min(queued_, n);
        inflight_.clear();
        if (inflight_.capacity() > 16) decltype(inflight_)().swap(inflight_);
        if (dead_) return;
        if (ec) return shut_now("write failed");
        if (!queue_.empty()) return start_write();
        if (queue_.capacity() > 16) decltype(queue_)().swap(queue_);
        if (close_after_write_) finish(reason_);
    }

    // Ends the connection in order: TLS says goodbye first, TCP sends its FIN, then it closes.
    void finish(const char* reason) {
        reason_ = reason;
        closing_ = true;
        idle_sweeps_ = 0;
        if constexpr (is_tls<Stream>) {
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->shut_now(self->reason_); });
        } else {
            error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            shut_now(reason);
        }
    }

    static constexpr std::size_t tls_buffer_size = 16 * 1024;

    Server::Impl& srv_;
    Stream stream_;
    ws::Reader reader_;
    std::uint64_t number_;
    std::unique_ptr<HttpState> http_;
    std::string in_;
    std::vector<std::shared_ptr<const std::string>> queue_;
    std::vector<std::shared_ptr<const std::string>> inflight_;
    std::unique_ptr<char[]> tls_buffer_;  // TLS connections only
    std::size_t queued_ = 0;
    const char* reason_ = "closed";
    Phase phase_ = Phase::http;
    bool closing_ = false;
    bool dead_ = false;
    bool writing_ = false;
    bool write_posted_ = false;
    bool close_after_write_ = false;
    bool seen_ = false;
    bool counted_ = false;  // in the count of open WebSocket connections
    std::uint8_t idle_sweeps_ = 0;
    std::uint8_t refusals_logged_ = 0;
};

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            log_line("accept failed: %s", ec.message().c_str());
            retry_timer.expires_after(std::chrono::milliseconds(100));
            retry_timer.async_wait([this](error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        if (tls) {
            std::make_shared<Session<ssl::stream<tcp::socket>>>(*this, std::move(socket), *tls)->start();
        } else {
            std::make_shared<Session<tcp::socket>>(*this, std::move(socket))->start();
        }
        accept();
    });
}

std::string Server::Impl::metrics() const {
    std::ostringstream out;
    auto metric = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n' << name << ' ' << value << '\n';
    };
    metric("tarvo_connections", "gauge", "Open WebSocket connections.", websockets);
    metric("tarvo_groups", "gauge", "Groups with at least one connection.", hub.group_count());
    metric("tarvo_messages_relayed_total", "counter", "Messages delivered to the connection holding the receiver.", hub.relayed());
    metric("tarvo_messages_refused_total", "counter", "Messages refused, for every reason.", hub.refused());
    out << "# HELP tarvo_messages_refused_by_reason_total Messages refused, by reason.\n"
           "# TYPE tarvo_messages_refused_by_reason_total counter\n";
    for (std::size_t i = 0; i < verdict_count; ++i) {
        const auto v = static_cast<Verdict>(i);
        if (is_refusal(v)) out << "tarvo_messages_refused_by_reason_total{reason=\"" << to_string(v) << "\"} " << hub.verdicts(v) << '\n';
    }
    metric("tarvo_pair_requests_answered_offline_total", "counter", "Pair requests answered as offline.", answered_offline);
    metric("tarvo_slow_readers_cut_total", "counter", "Connections cut off for not reading.", slow_readers_cut);
    return out.str();
}

Server::Server(asio::io_context& ioc, Options options) : impl_(std::make_unique<Impl>(ioc, std::move(options))) {
    auto& o = impl_->options;
    if (!o.tls_cert.empty()) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        error_code ec;
        impl_->tls->use_certificate_chain_file(o.tls_cert, ec);
        if (ec) throw std::runtime_error("cannot load the TLS certificate: " + ec.message());
        impl_->tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
        if (ec) throw std::runtime_error("cannot load the TLS key: " + ec.message());
    }
    error_code ec;
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + o.address);
    const tcp::endpoint endpoint(address, o.port);
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " + ec.message());
}

Server::~Server() = default;

std::uint16_t Server::port() const {
    error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start() {
    impl_->accept();
    impl_->arm_sweep();
}

void Server::stop() {
    auto& s = *impl_;
    if (s.stopping) return;
    s.stopping = true;
    error_code ec;
    s.acceptor.close(ec);
    s.list_timer.cancel();
    s.sweep_timer.cancel();
    s.retry_timer.cancel();
    for (SessionBase* p = s.sessions; p; p = p->next) p->shut_now("server stopping");
}

}  // namespace tarvo::server
