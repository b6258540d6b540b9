/*
 * Carries one accepted connection through HTTP until it closes or becomes a WebSocket. run_http
 * picks the plain or TLS form of the session; from then on the session is owned by the handlers of
 * its pending operations. Control loops from read_request through on_request and serve to respond
 * and write_part, and back while the connection is kept alive. The phase tells a late handler
 * whether to go on and gives the single timer its meaning, so it must be set before the timer is
 * armed. Counts and options live in Shared, which has to outlive the session.
 */
#include "http_session.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include "ws_session.hpp"

namespace tarvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::empty_body>;

constexpr std::size_t http_header_limit = 8 * 1024;
// Counted in bytes of the release document; serve reads one byte more than this to notice a longer
// file.
constexpr std::size_t release_doc_limit = 1024 * 1024;
// A response that sends less than this many bytes per second over one write timeout is cut.
constexpr std::uint64_t min_write_rate = 1024;

// The handshake answer RFC 6455 asks for: base64 of the SHA-1 of the client's key followed by the
// fixed GUID. The 20 digest bytes become 28 characters, which with the terminating zero fit `out`.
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

const char* refusal_text(ConnectionRefusal r) {
    return r == ConnectionRefusal::max_per_address ? "too many connections from your address\n"
                                                   : "the server has no room for more connections\n";
}

// Used with `if constexpr`, so that the handshake and shutdown calls are compiled only for the TLS
// stream.
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// Each asynchronous handler captures a shared pointer to the session, so it lives as long as
// something is pending and is destroyed when the last handler is gone. Shared knows it by plain
// pointer, which is why the destructor must unlink it.
template <class Stream>
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // The pack is empty for a plain stream and holds the TLS context for the other. No
    // asynchronous work begins here, because shared_from_this works only once a shared pointer
    // owns the object; start does that part.
    template <class... TlsContext>
    HttpSession(Shared& shared, tcp::socket socket, Slot slot, std::optional<ConnectionRefusal> refusal,
                std::uint64_t number, TlsContext&... tls)
        : shared_(shared), stream_(std::move(socket), tls...), timer_(shared.ioc), slot_(std::move(slot)),
          refusal_(refusal), number_(number) {
        shared_.link(this);
        if (refusal_) ++shared_.refusing;
    }

    // Undoes the constructor's link and count. close_now does nothing when the session is closed
    // already or was upgraded. An upgraded connection is not logged as closed, since it lives on
    // under the same number.
    ~HttpSession() override {
        close_now(reason_);
        shared_.unlink(this);
        if (refusal_) --shared_.refusing;
        if (phase_ != Phase::upgraded && !refusal_) log_line("conn %llu closed: %s", number(), reason_);
    }

    // To be called once, on a session already owned by a shared pointer. Errors of the socket
    // options are ignored: a broken socket shows up at the first read. Refused connections are
    // logged neither here nor in the destructor.
    void start() {
        error_code ec;
        socket().set_option(tcp::no_delay(true), ec);
        socket().non_blocking(true, ec);
        if (!refusal_) {
            const auto remote = socket().remote_endpoint(ec);
            log_line("conn %llu opened from %s:%u", number(), remote.address().to_string().c_str(),
                     static_cast<unsigned>(remote.port()));
        }
        // One header timeout covers the TLS handshake and the first request together; read_request
        // does not arm it again, so a slow handshake leaves less time for the header.
        arm(shared_.options.header_timeout);
        if constexpr (is_tls<Stream>) {
            phase_ = Phase::handshake;
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                // The timer or stop may have closed the session while the handshake was pending;
                // its handler still runs and must not start reading then.
                if (self->phase_ != Phase::handshake) return;
                if (ec) return self->close_now("tls handshake failed");
                self->read_request();
            });
        } else {
            read_request();
        }
    }

    // Cuts the connection at once, without the TLS goodbye that finish sends. `reason` is kept as
    // a pointer and logged in the destructor, so it must outlive the session.
    void stop(const char* reason) override { close_now(reason); }

private:
    // handshake: TLS hello; first_request: until the first request header is complete (header
    // timeout); next_request: waiting on a kept-alive connection (idle timeout); writing: a
    // response goes out (write timeout); closing: saying goodbye; closed; upgraded: handed over
    // to a WebSocket session.
    enum class Phase : std::uint8_t { handshake, first_request, next_request, writing, closing, closed, upgraded };

    tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

    // Whether this connection may read /metrics: one made to a loopback address, to the
    // address given for it, or any with "any".
    bool metrics_allowed() {
        // The test is on the local end of the connection, the address the client connected to, not
        // on the client's own.
        const std::string& allowed = shared_.options.metrics_address;
        if (allowed == "any") return true;
        error_code ec;
        const auto local = socket().local_endpoint(ec);
        if (ec) return false;
        auto address = local.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        if (address.is_loopback()) return true;
        if (allowed.empty()) return false;
        // An address that does not parse sets `ec` and so grants nothing beyond loopback.
        const auto wanted = asio::ip::make_address(allowed, ec);
        return !ec && wanted == address;
    }
    unsigned long long number() const { return static_cast<unsigned long long>(number_); }

    // ---- Timeouts: one timer, whose meaning is the phase's ----

    void arm(std::chrono::milliseconds after) {
        // Replaces the wait that was running. Cancelling cannot recall a handler that is already
        // queued with success, so each wait remembers its generation: one queued as 4 finds 5
        // after a new arm and returns. The waiting handler also keeps the session alive until it
        // fires or is cancelled.
        timer_.expires_after(after);
        timer_.async_wait([self = this->shared_from_this(), generation = ++timer_generation_](error_code ec) {
            if (ec || generation != self->timer_generation_) return;
            self->on_timer();
        });
    }

    void disarm() {
        // Raising the generation silences a handler that is already queued; the cancel releases
        // the one still waiting, and with it its hold on the session.
        ++timer_generation_;
        timer_.cancel();
    }

    void on_timer() {
        switch (phase_) {
            case Phase::handshake:
            case Phase::first_request:
                return timed_out(HttpTimeout::header, "header timed out");
            case Phase::next_request:
                return timed_out(HttpTimeout::idle, "idle timed out");
            case Phase::writing: {
                const auto window = shared_.options.write_timeout;
                // With a window of 10000 ms this asks for 10240 bytes. The floor of 1 makes sure
                // that a window in which nothing went out is always cut.
                const std::uint64_t least = std::max<std::uint64_t>(1, min_write_rate * window.count() / 1000);
                if (written_in_window_ < least) return timed_out(HttpTimeout::write, "write timed out");
                // Enough went out, so the next window starts from zero; a large download may take
                // many windows as long as each one passes.
                written_in_window_ = 0;
                return arm(window);
            }
            case Phase::closing:
                // The peer did not take the TLS goodbye in time; the reason given to finish is
                // kept.
                return close_now(reason_);
            case Phase::closed:
            case Phase::upgraded:
                return;
        }
    }

    // Counts the timeout by its kind, then cuts. The linger option has to be set before close_now
    // closes the socket, as it decides how that close behaves.
    void timed_out(HttpTimeout kind, const char* reason) {
        shared_.count(kind);
        if (kind == HttpTimeout::write) {
            // Reset rather than close: a plain close would leave what the kernel still holds
            // for this reader queued for it, at its pace.
            error_code ignored;
            socket().set_option(asio::socket_base::linger(true, 0), ignored);
        }
        close_now(reason);
    }

    // ---- Ending ----

    void close_now(const char* reason) {
        // Repeated calls are harmless and the first closing reason stays. After an upgrade the
        // stream has been moved away, so it must not be touched here.
        if (phase_ == Phase::closed || phase_ == Phase::upgraded) return;
        // Set before the socket is closed: the close aborts pending operations, and their handlers
        // recognise by the phase that they have nothing left to do.
        phase_ = Phase::closed;
        reason_ = reason;
        disarm();
        error_code ignored;
        socket().close(ignored);
    }

    // Ends in order: TLS says goodbye first, TCP sends its FIN; a peer that does not take the
    // goodbye within a header timeout is cut.
    void finish(const char* reason) {
        phase_ = Phase::closing;
        reason_ = reason;
        arm(shared_.options.header_timeout);
        if constexpr (is_tls<Stream>) {
            // The result does not matter, the socket is closed either way. If the timer was first,
            // this close_now does nothing.
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->close_now(self->reason_); });
        } else {
            error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            close_now(reason);
        }
    }

    // ---- Requests ----

    void read_request() {
        // Reached from start, from the handshake or after a complete response. The phase tells
        // them apart: coming from `writing` means a kept-alive connection, which gets the idle
        // timeout for its whole next request.
        if (phase_ == Phase::closed) return;
        if (phase_ == Phase::writing) {
            phase_ = Phase::next_request;
            arm(shared_.options.idle_timeout);
        } else {
            phase_ = Phase::first_request;  // its timer runs since the connection opened
        }
        // A parser reads a single message, so each request gets a new one. This destroys the
        // previous request; references to it must not be used beyond this point.
        parser_.emplace();
        parser_->header_limit(http_header_limit);
        // The empty body type makes a request that carries a body fail to parse. Bytes after the
        // request stay in buffer_, for the next request or, after an upgrade, as first frames.
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(error_code ec) {
        if (phase_ == Phase::closed) return;
        // The peer ending the connection is told apart from a malformed request only in the logged
        // reason; neither gets an answer.
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return close_now("end of stream");
        if (ec) return close_now("bad http request");
        const Request& req = parser_->get();
        // Comes before the upgrade test, so that a refused connection gets its 503 for a WebSocket
        // request too and never reaches run_websocket.
        if (refusal_) return refuse(req);
        if (beast::websocket::is_upgrade(req)) return upgrade(req);
        serve(req);
    }

    // A connection over the limits is still read up to its first request, so that the client gets
    // a proper answer with a time to retry. Without keep-alive, write_part then ends it through
    // finish.
    void refuse(const Request& req) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::service_unavailable, req.version());
        res->set(http::field::content_type, "text/plain");
        res->set(http::field::retry_after, "10");
        res->body() = refusal_text(*refusal_);
        res->prepare_payload();
        respond(std::move(res), false);
    }

    void upgrade(const Request& req) {
        const auto key = req[http::field::sec_websocket_key];
        // The key is base64 of 16 bytes, hence 24 characters. Only the length is checked, not the
        // alphabet. The answer names version 13 so that a client can tell what is spoken here.
        if (req[http::field::sec_websocket_version] != "13" || key.size() != 24) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
            res->set(http::field::sec_websocket_version, "13");
            res->body() = "WebSocket version 13 with a key is required\n";
            res->prepare_payload();
            return respond(std::move(res), false);
        }
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + websocket_accept(std::string_view(key.data(), key.size())) + "\r\n\r\n";
        // Set before the stream is moved out, so that the destructor's close_now leaves the
        // moved-from socket alone. Disarming drops the timer's hold on this session, which has no
        // further work.
        phase_ = Phase::upgraded;
        disarm();
        // Bytes that followed the request are the first frames.
        const auto rest = buffer_.data();
        // A view into buffer_, which goes away with this session soon after the call; it must not
        // be used after run_websocket returns.
        const std::string_view early(static_cast<const char*>(rest.data()), rest.size());
        run_websocket(shared_, std::move(stream_), std::move(slot_), number_, std::move(answer), early);
    }

    // Takes over the response and sends it in the background. The phase becomes `writing` and the
    // byte count zero before the write timeout is armed, since on_timer judges by both.
    template <class Body>
    void respond(std::shared_ptr<http::response<Body>> res, bool keep_alive) {
        res->keep_alive(keep_alive);
        res->set(http::field::server, "tarvo-server");
        // The program's page has its own origin (tarvo://app): the release document and the
        // installer are public, so any origin may read them.
        res->set(http::field::access_control_allow_origin, "*");
        // The serializer refers to the response without owning it, so the two shared pointers
        // travel together through every write_part until the last piece is out.
        auto serializer = std::make_shared<http::serializer<false, Body>>(*res);
        phase_ = Phase::writing;
        written_in_window_ = 0;
        arm(shared_.options.write_timeout);
        write_part(std::move(res), std::move(serializer), keep_alive);
    }

    // Writes the response piece by piece, so that the write timeout sees how much went out.
    template <class Body>
    void write_part(std::shared_ptr<http::response<Body>> res, std::shared_ptr<http::serializer<false, Body>> sr,
                    bool keep_alive) {
        // Taken before the call below, whose lambda moves `sr` away: the order in which arguments
        // are evaluated is not fixed, so `*sr` there could read an emptied pointer.
        auto& serializer = *sr;
        http::async_write_some(stream_, serializer,
                               [self = this->shared_from_this(), res = std::move(res), sr = std::move(sr), keep_alive](
                                   error_code ec, std::size_t n) mutable {
                                   if (self->phase_ != Phase::writing) return;
                                   // Added up across pieces; on_timer compares the sum with the
                                   // least amount for the window and resets it.
                                   self->written_in_window_ += n;
                                   if (ec) return self->close_now("http write failed");
                                   // One call writes only a part, so the handler passes the
                                   // response and serializer on to the next round until the
                                   // serializer reports the end.
                                   if (!sr->is_done()) return self->write_part(std::move(res), std::move(sr), keep_alive);
                                   if (!keep_alive) return self->finish(self->refusal_ ? "refused" : "http done");
                                   // The phase is still `writing`, by which read_request knows to
                                   // wait with the idle timeout.
                                   self->read_request();
                               });
    }

    // Routes by path alone: the query is cut off, so "/healthz?x=1" is answered like "/healthz".
    // Each branch ends in exactly one respond, directly or through `text`, and returns; a second
    // one would start a write on top of the first.
    void serve(const Request& req) {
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
            // Cleared after prepare_payload, so that HEAD reports the length GET would have: for
            // "ok\n" a Content-Length of 3 and no body.
            if (head) res->body().clear();
            log_line("conn %llu http %u", number(), static_cast<unsigned>(status));
            respond(std::move(res), keep);
        };

        if (req.method() != http::verb::get && !head) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::method_not_allowed, req.version());
            res->set(http::field::allow, "GET, HEAD");
            // Writes a Content-Length of 0, by which a client on a kept-alive connection knows
            // that the answer is complete.
            res->prepare_payload();
            log_line("conn %llu http 405", number());
            return respond(std::move(res), keep);
        }
        if (path == "/healthz") {
            // A load balancer sends new connections elsewhere while the instance is cut off.
            const std::string trouble = shared_.cluster ? shared_.cluster->trouble() : std::string();
            if (!trouble.empty()) return text(http::status::service_unavailable, trouble + "\n", "text/plain");
            return text(http::status::ok, "ok\n", "text/plain");
        }
        if (path == "/metrics") {
            // The same answer as for an unknown path, so a client not allowed here cannot tell
            // that the page exists.
            if (!metrics_allowed()) return text(http::status::not_found, "not found\n", "text/plain");
            return text(http::status::ok, shared_.metrics(), "text/plain; version=0.0.4");
        }
        if (path == "/api/settings") {
            if (shared_.options.release_doc.empty()) return text(http::status::not_found, "no release\n", "text/plain");
            // Read anew for each request, so a replaced document is served without a restart.
            std::ifstream in(shared_.options.release_doc, std::ios::binary);
            std::string doc;
            if (in) {
                // Room for one byte over the limit: a document of exactly 1048576 bytes leaves the
                // read short and sets eof, while a longer one fills the buffer without reaching
                // eof and is refused below.
                doc.resize(release_doc_limit + 1);
                in.read(doc.data(), static_cast<std::streamsize>(doc.size()));
                doc.resize(static_cast<std::size_t>(in.gcount()));
            }
            boost::json::error_code ec;
            // A file that did not open has no eof set and fails here too. The parse only checks
            // that the text is JSON; its result is thrown away and the bytes go out as they were
            // read.
            if (!in.eof() || doc.size() > release_doc_limit || (boost::json::parse(doc, ec), ec)) {
                log_line("release document unreadable or not JSON");
                return text(http::status::internal_server_error, "release document unavailable\n", "text/plain");
            }
            return text(http::status::ok, std::move(doc), "application/json");
        }
        if (path == "/download") {
            if (shared_.options.installer.empty()) return text(http::status::not_found, "no installer\n", "text/plain");
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(shared_.options.installer.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                log_line("installer unreadable");
                return text(http::status::not_found, "no installer\n", "text/plain");
            }
            const auto size = file.size();
            log_line("conn %llu http 200 download", number());
            // HEAD needs only the size, so the file is closed again on return and an empty body is
            // sent with that length.
            if (head) {
                auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
                res->set(http::field::content_type, "application/octet-stream");
                res->content_length(size);
                return respond(std::move(res), keep);
            }
            // The open file moves into the response body and is read piece by piece while sending,
            // so the installer is never held in memory as a whole.
            auto res = std::make_shared<http::response<http::file_body>>(
                std::piecewise_construct, std::make_tuple(std::move(file)), std::make_tuple(http::status::ok, req.version()));
            res->set(http::field::content_type, "application/octet-stream");
            res->prepare_payload();
            return respond(std::move(res), keep);
        }
        return text(http::status::not_found, "not found\n", "text/plain");
    }

    Shared& shared_;
    Stream stream_;
    asio::steady_timer timer_;
    // Handed to the WebSocket session on an upgrade, otherwise held until this session is
    // destroyed.
    Slot slot_;
    // When set, the connection gets only the 503 answer, whatever it asks for.
    std::optional<ConnectionRefusal> refusal_;
    std::uint64_t number_;
    // Can grow to at most 9216 bytes, a header of the full limit and 1024 bytes more.
    beast::flat_buffer buffer_{http_header_limit + 1024};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::uint64_t written_in_window_ = 0;
    std::uint32_t timer_generation_ = 0;
    // Points to text owned elsewhere, here string literals; the destructor logs it.
    const char* reason_ = "closed";
    Phase phase_ = Phase::first_request;
};

}  // namespace

// The shared pointer made here is dropped on return; by then start has left pending handlers that
// own the session. TLS is decided per server, by whether a context is present.
void run_http(Shared& shared, tcp::socket socket, Slot slot, std::optional<ConnectionRefusal> refusal,
              std::uint64_t number) {
    if (shared.tls) {
        std::make_shared<HttpSession<TlsStream>>(shared, std::move(socket), std::move(slot), refusal, number, *shared.tls)->start();
    } else {
        std::make_shared<HttpSession<PlainStream>>(shared, std::move(socket), std::move(slot), refusal, number)->start();
    }
}

}  // namespace tarvo::server
