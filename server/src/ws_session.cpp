#include "ws_session.hpp"

#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "frame.hpp"

namespace tarvo::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = Hub::Clock;

constexpr unsigned refusals_logged_per_connection = 20;
constexpr std::size_t tls_buffer_size = 16 * 1024;
// Sent to a connection whose ids a newer connection of the same holder took over.
constexpr auto close_replaced = static_cast<ws::CloseCode>(4000);

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class WsSession final : public Session, public Member, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Shared& shared, Stream stream, Slot slot, std::uint64_t number)
        : shared_(shared), stream_(std::move(stream)), slot_(std::move(slot)), reader_(shared.options.max_frame),
          number_(number) {
        if (const auto* key = slot_.key()) shared_.hub.set_address(*this, key->to_string());
        shared_.link(this);
        ++shared_.websockets;
    }

    ~WsSession() override {
        fail(reason_);
        shared_.unlink(this);
        log_line("conn %llu closed: %s", number(), reason_);
    }

    void start(std::string answer, std::string_view early) {
        seen_ = true;
        log_line("conn %llu websocket", number());
        send(std::make_shared<const std::string>(std::move(answer)));
        in_.assign(early);
        consume(nullptr, 0);
        read_frames();
    }

    // Member
    void deliver(std::shared_ptr<const std::string> frame) override { send(std::move(frame)); }

    // The join it waited for was decided: what arrived meanwhile is handled, then reading goes on.
    void resume() override {
        asio::post(stream_.get_executor(), [self = std::move(held_)] {
            if (!self) return;
            self->paused_ = false;
            self->consume(nullptr, 0);
            self->read_frames();
        });
    }

    void replaced() override {
        if (phase_ != Phase::open) return;
        ++shared_.replaced;
        // The hub has already let it go; nothing more it sends is handled.
        phase_ = Phase::closing;
        reason_ = "replaced by a newer connection";
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->send_close(close_replaced); });
    }

    // Session
    void sweep() override {
        if (phase_ == Phase::open) {
            if (!seen_) return fail("no answer to ping");
            seen_ = false;
            send(std::make_shared<const std::string>(ws::encode(ws::Opcode::ping, {})));
            shared_.hub.renew_ice(*this, std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count());
        } else if (phase_ == Phase::closing && ++closing_sweeps_ >= 2) {
            fail("timed out");  // the close frame or the TLS goodbye went unanswered
        }
    }

    void stop(const char* reason) override { fail(reason); }

private:
    // open: frames are read and handled; closing: a close frame is on its way out (or the
    // connection is being cut) and nothing more is handled; closed: the socket is closed.
    enum class Phase : std::uint8_t { open, closing, closed };

    tcp::socket& socket() { return lowest_layer(stream_); }
    static tcp::socket& lowest_layer(tcp::socket& s) { return s; }
    static tcp::socket& lowest_layer(TlsStream& s) { return s.next_layer(); }
    unsigned long long number() const { return static_cast<unsigned long long>(number_); }

    // ---- The one way out ----

    // Ends the connection: leaves the hub, closes the socket and drops what was queued.
    void fail(const char* reason) {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        reason_ = reason;
        --shared_.websockets;
        leave_hub();
        error_code ignored;
        socket().close(ignored);
        queue_.clear();
        queued_ = 0;
        std::string().swap(in_);
    }

    void leave_hub() {
        // Let go from a fresh handler: this may be the last reference, and the caller goes on.
        if (held_) asio::post(stream_.get_executor(), [self = std::move(held_)] {});
        if (!in_group() && !waiting()) return;
        shared_.hub.leave(*this, Clock::now());
        shared_.after_hub();
    }

    // Answers or sends a close frame: the ids leave the hub at once, the socket closes once the
    // frame is out.
    void begin_close(ws::CloseCode code, const char* reason) {
        if (phase_ != Phase::open) return;
        phase_ = Phase::closing;
        reason_ = reason;
        leave_hub();
        send_close(code);
    }

    void send_close(ws::CloseCode code) {
        if (phase_ == Phase::closed) return;
        closing_sweeps_ = 0;
        if (!push(std::make_shared<const std::string>(ws::encode_close(code)))) fail(reason_);
    }

    // Ends in order once everything queued is out: TLS says goodbye first, TCP sends its FIN.
    void finish() {
        if constexpr (is_tls<Stream>) {
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->fail(self->reason_); });
        } else {
            error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            fail(reason_);
        }
    }

    // ---- Sending: one queue for every frame ----

    // Queues a frame while the connection is open; a reader too far behind is cut off.
    void send(std::shared_ptr<const std::string> frame) {
        if (phase_ != Phase::open) return;
        if (push(std::move(frame))) return;
        ++shared_.slow_readers_cut;
        phase_ = Phase::closing;
        reason_ = "slow reader";
        // Ended from a fresh handler: this may run inside the hub, which it must leave.
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->fail(self->reason_); });
    }

    // Queues a frame unless that would pass the queue limit.
    bool push(std::shared_ptr<const std::string> frame) {
        if (queued_ + frame->size() > shared_.options.max_queue) return false;
        queued_ += frame->size();
        queue_.push_back(std::move(frame));
        schedule_write();
        return true;
    }

    void schedule_write() {
        if (writing_ || write_posted_ || phase_ == Phase::closed) return;
        // Written from a fresh handler, so that everything queued while handling the current
        // read goes out in one system call.
        write_posted_ = true;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->write_posted_ = false;
            self->start_write();
        });
    }

    void start_write() {
        if (writing_ || phase_ == Phase::closed || queue_.empty()) return;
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
        if (phase_ == Phase::closed) return;
        if (ec) return fail("write failed");
        if (!queue_.empty()) return start_write();
        if (queue_.capacity() > 16) decltype(queue_)().swap(queue_);
        if (phase_ == Phase::closing) finish();
    }

    // ---- Receiving ----

    // Reads on, unless a join waits for the other instances (the messages after it wait too).
    void read_frames() {
        if (phase_ != Phase::open || paused_ || reading_) return;
        reading_ = true;
        auto self = this->shared_from_this();
        if constexpr (is_tls<Stream>) {
            if (!tls_buffer_) tls_buffer_ = std::make_unique<char[]>(tls_buffer_size);
            stream_.async_read_some(asio::buffer(tls_buffer_.get(), tls_buffer_size), [self](error_code ec, std::size_t n) {
                self->reading_ = false;
                if (self->phase_ == Phase::closed) return;
                if (ec) return self->fail(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "end of stream" : "read failed");
                self->consume(self->tls_buffer_.get(), n);
                self->read_frames();
            });
        } else {
            // Waits for readability without a buffer, then reads into the shared scratch buffer.
            socket().async_wait(tcp::socket::wait_read, [self](error_code ec) {
                self->reading_ = false;
                if (self->phase_ == Phase::closed) return;
                if (ec) return self->fail("read failed");
                char* buf = self->shared_.scratch.get();
                const std::size_t n = self->socket().read_some(asio::buffer(buf, Shared::scratch_size), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) return self->read_frames();
                if (ec) return self->fail(ec == asio::error::eof ? "end of stream" : "read failed");
                self->consume(buf, n);
                self->read_frames();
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
        while (phase_ == Phase::open && !paused_ && pos < size) {
            std::size_t used = 0;
            const ws::Event e = reader_.next(base + pos, size - pos, used);
            if (e.kind == ws::Event::Kind::need_more) break;
            pos += used;
            on_event(e);
        }
        if (phase_ != Phase::open) {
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
        const auto now = Clock::now();
        switch (e.kind) {
            case K::need_more:
            case K::fragment:
            case K::pong:
                break;
            case K::text: {
                const Verdict v = shared_.hub.handle(*this, e.data, now);
                shared_.after_hub();
                if (v == Verdict::waiting) {
                    // No read is under way meanwhile: the answer's handler keeps the session.
                    paused_ = true;
                    held_ = this->shared_from_this();
                }
                if (v == Verdict::over_budget) return over_budget(now);
                if (is_refusal(v)) {
                    refused(v);
                } else if (v == Verdict::joined || v == Verdict::took_over) {
                    log_line("conn %llu %s (holds %zu ids)", number(), to_string(v), ids_held());
                } else if (v == Verdict::answered_offline) {
                    ++shared_.answered_offline;
                }
                break;
            }
            case K::binary:
                if (!shared_.hub.admit(*this, now)) return over_budget(now);
                shared_.hub.count(Verdict::binary);
                refused(Verdict::binary);
                break;
            case K::ping:
                if (!shared_.hub.admit(*this, now)) return over_budget(now);
                send(std::make_shared<const std::string>(ws::encode(ws::Opcode::pong, e.data)));
                break;
            case K::close:
                begin_close(e.code, "closed by peer");
                break;
            case K::error:
                if (e.code == ws::CloseCode::too_big) {
                    shared_.hub.count(Verdict::too_large);
                    refused(Verdict::too_large);
                    begin_close(e.code, "message too large");
                } else {
                    begin_close(e.code, "protocol error");
                }
                break;
        }
    }

    // The message was dropped; a connection that keeps sending over its budget is closed.
    void over_budget(Clock::time_point now) {
        refused(Verdict::over_budget);
        if (!shared_.hub.exhausted(*this, now)) return;
        ++shared_.over_budget_cut;
        begin_close(ws::CloseCode::policy, "over its message budget");
    }

    void refused(Verdict v) {
        if (refusals_logged_ < refusals_logged_per_connection) {
            log_line("conn %llu refused: %s", number(), to_string(v));
        } else if (refusals_logged_ == refusals_logged_per_connection) {
            log_line("conn %llu refused: %s (further refusals of this connection not logged)", number(), to_string(v));
        }
        if (refusals_logged_ <= refusals_logged_per_connection) ++refusals_logged_;
    }

    Shared& shared_;
    Stream stream_;
    Slot slot_;
    ws::Reader reader_;
    std::uint64_t number_;
    std::string in_;  // an unfinished frame, only while one is arriving
    std::vector<std::shared_ptr<const std::string>> queue_;
    std::vector<std::shared_ptr<const std::string>> inflight_;
    std::unique_ptr<char[]> tls_buffer_;  // TLS connections only
    std::shared_ptr<WsSession> held_;     // itself, while paused
    std::size_t queued_ = 0;              // bytes queued or being written
    const char* reason_ = "closed";
    Phase phase_ = Phase::open;
    bool writing_ = false;
    bool write_posted_ = false;
    bool seen_ = false;  // something arrived since the last ping
    bool paused_ = false;   // a join waits for the directory's answer
    bool reading_ = false;  // a read is under way
    std::uint8_t closing_sweeps_ = 0;
    std::uint8_t refusals_logged_ = 0;
};

template <class Stream>
void run(Shared& shared, Stream stream, Slot slot, std::uint64_t number, std::string answer, std::string_view early) {
    std::make_shared<WsSession<Stream>>(shared, std::move(stream), std::move(slot), number)->start(std::move(answer), early);
}

}  // namespace

void run_websocket(Shared& shared, PlainStream stream, Slot slot, std::uint64_t number, std::string answer,
                   std::string_view early) {
    run(shared, std::move(stream), std::move(slot), number, std::move(answer), early);
}

void run_websocket(Shared& shared, TlsStream stream, Slot slot, std::uint64_t number, std::string answer,
                   std::string_view early) {
    run(shared, std::move(stream), std::move(slot), number, std::move(answer), early);
}

}  // namespace tarvo::server
