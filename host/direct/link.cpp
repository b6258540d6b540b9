#include "link.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "pacer.hpp"
#include "tls.hpp"

namespace tarvo::direct {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using Stream = ssl::stream<tcp::socket>;

// Makes each asio operation return its error code as the first tuple element instead of throwing,
// so a coroutine can disarm its watchdog and check the link before it deals with the error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pieces this large keep the per-piece costs (a store write, a TLS record batch) negligible.
constexpr std::size_t kPiece = 1 << 20;

// A bundle link's stream after the token, per file: a marker byte, and after kWhole the file's
// bytes and their raw SHA-256.
constexpr std::uint8_t kSkipped = 0;
constexpr std::uint8_t kWhole = 1;
constexpr std::size_t kHashBytes = 32;
using Digest = std::array<std::uint8_t, kHashBytes>;
// The sender writes a bundle in batches of about this much, so that small files share TLS
// records and system calls.
constexpr std::size_t kBatch = 256 << 10;

// Hashes either one long stream through update and hex, or many separate buffers through of. It
// owns its OpenSSL context, so copying is deleted: two owners would free it twice.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Finishes the running hash. The context is not started again here, so update must not follow;
    // of is the call that restarts it.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_, digest, &size);
        return tls::to_hex(digest, size);
    }
    // The digest of `size` bytes at `data` alone; the context is ready for the next file after.
    Digest of(const std::uint8_t* data, std::size_t size) {
        Digest digest {};
        unsigned int length = 0;
        EVP_DigestUpdate(context_, data, size);
        EVP_DigestFinal_ex(context_, digest.data(), &length);
        EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
        return digest;
    }

private:
    EVP_MD_CTX* context_;
};

// Owns a read-only descriptor. Reads name their own offset, so no file position has to be kept
// between them.
class ReadFile {
public:
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, which would
    // stall the module's thread; O_CLOEXEC keeps the descriptor out of programs started later.
    explicit ReadFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~ReadFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Up to `size` bytes at `offset`; -1 with errno on failure.
    ssize_t read(std::uint8_t* into, std::size_t size, std::uint64_t offset) const {
        // A signal can interrupt the read before any byte arrives; that case is tried again. A
        // short count is returned as it is, and 0 means the end of the file, so callers loop.
        for (;;) {
            const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR) return got;
        }
    }

private:
    int fd_;
};

// Copies the text into a string of its own, since strerror may reuse its buffer. Callers pass
// errno before another call can change it.
std::string os_error(int errnum) { return std::strerror(errnum); }

// Feeds the first `length` bytes of the file at `path` to `hash`: the part of a file a resumed
// link does not carry, so that its hash is still the whole file's. Why not, when it cannot.
std::optional<std::string> hash_prefix(Sha256& hash, const std::string& path, std::uint64_t length) {
    // With nothing to skip the file is not opened at all, so a fresh transfer works before its
    // temporary file exists.
    if (length == 0) return std::nullopt;
    const ReadFile file(path);
    if (!file.ok()) return os_error(errno);
    std::vector<std::uint8_t> piece(kPiece);
    for (std::uint64_t done = 0; done < length;) {
        // The last read is cut to what is left of the prefix: for a length of 2.5 MiB the reads
        // ask for 1 MiB, 1 MiB and 0.5 MiB. Bytes behind the prefix must stay out, as the link
        // itself will deliver them to the same hash.
        const ssize_t got = file.read(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done)), done);
        if (got < 0) return os_error(errno);
        if (got == 0) return "The file is shorter than the part already delivered";
        hash.update(piece.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

// One TLS connection with a watchdog: a step that outlasts its time closes the socket, which
// ends the step with an error.
struct Connection : std::enable_shared_from_this<Connection> {
    // The stream is built from the member, as the parameter of the same name has been moved from
    // by then. This relies on context being declared before stream, and timer after it.
    Connection(tcp::socket socket, std::shared_ptr<ssl::context> context)
        : context(std::move(context)), stream(std::move(socket), *this->context), timer(stream.get_executor()) {}

    // Starts the watchdog for the next step and replaces an earlier one. The handler holds a
    // shared_ptr, so the connection still exists when the timer fires; it must therefore be owned
    // by a shared_ptr already.
    void arm(milliseconds limit) {
        timer.expires_after(limit);
        timer.async_wait([self = shared_from_this(), generation = ++generation](error_code ec) {
            if (!ec && generation == self->generation) self->close();
        });
    }
    // Cancelling alone is not enough: a timer that has just expired may have its handler queued
    // with no error. Raising the generation makes that handler find an outdated number and leave
    // the socket open.
    void disarm() {
        ++generation;
        timer.cancel();
    }
    // Closes the socket beneath TLS without a closing message. A pending operation then completes
    // with an error, which is how its waiting coroutine wakes up.
    void close() {
        error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    std::shared_ptr<ssl::context> context;  // outlives the stream that refers to it
    Stream stream;
    asio::steady_timer timer;
    unsigned generation = 0;
};

// One transfer's listener or link.
struct Link {
    explicit Link(std::string id, asio::any_io_executor executor) : id(std::move(id)), deadline(executor) {}

    // Wakes everything that waits on this link by closing or cancelling it. Both callers set over
    // first, so the woken coroutines see an ended link and leave without an event.
    void close_all() {
        error_code ignored;
        if (acceptor) acceptor->close(ignored);
        deadline.cancel();
        for (auto& weak : connections) {
            if (auto connection = weak.lock()) connection->close();
        }
    }

    std::string id;
    bool over = false;     // cancelled, failed or finished: no event, no write
    bool claimed = false;  // a connection presented the token
    std::size_t vetting = 0;  // connections in their handshake or token now
    // Set on the receiving side; a sending link leaves it empty.
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<ssl::context> context;
    asio::steady_timer deadline;
    // Weak, so that the coroutine serving a connection decides how long it lives, while close_all
    // can still reach it.
    std::vector<std::weak_ptr<Connection>> connections;
    tls::Token token {};
    // The announced size of a single file on the receiving side; more bytes than this fail the
    // link.
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // a resumed link: the bytes of the file already at the receiver
    std::vector<BundleEntry> entries;  // a bundle link's receiving side
    std::optional<FileOutcomes> files;  // a bundle link's outcomes so far; set for bundle links only
};

// A bundle link's incoming bytes, read through one buffer: many small files take few reads,
// and a whole file with its hash lies in one piece of the buffer.
class Inflow {
public:
    // Has room for the largest file with its marker and hash, plus one batch, so a single read can
    // also pick up the small files that follow.
    Inflow() : buffer_(1 + kBundleMaxFileBytes + kHashBytes + kBatch) {}
    std::size_t available() const { return end_ - begin_; }
    const std::uint8_t* data() const { return buffer_.data() + begin_; }
    // Moves the start without touching the bytes. The caller must not consume more than
    // available() gives, or begin_ passes end_.
    void consume(std::size_t size) { begin_ += size; }
    void filled(std::size_t size) { end_ += size; }
    // The free tail for the next read, after making room for `wanted` bytes from data() on.
    asio::mutable_buffer room(std::size_t wanted) {
        // An empty buffer restarts at the front, which costs no copy.
        if (begin_ == end_) begin_ = end_ = 0;
        // Moves the unread bytes to the front when `wanted` would not fit behind begin_.
        // Afterwards the tail is not empty as long as fewer than `wanted` bytes are held, so the
        // next read can make progress. Pointers from an earlier data() no longer fit after this.
        if (begin_ + wanted > buffer_.size()) {
            std::memmove(buffer_.data(), data(), available());
            end_ -= begin_;
            begin_ = 0;
        }
        return asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
    }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Sends at most one progress event per interval.
class Pacer {
public:
    // The clock starts at construction, so a transfer shorter than one interval sends no progress
    // event, just its final one.
    explicit Pacer(milliseconds interval) : interval_(interval) {}
    bool due() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < interval_) return false;
        last_ = now;
        return true;
    }

private:
    milliseconds interval_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

constexpr const char* kSwitchedOff = "The direct link is switched off";

// Both ends of the range are allowed: 1 and kBundleMaxFiles pass, 0 and kBundleMaxFiles + 1 are
// refused.
std::optional<std::string> refuse_bundle_size(std::size_t files) {
    if (files == 0 || files > kBundleMaxFiles) {
        return "A bundle carries from 1 to " + std::to_string(kBundleMaxFiles) + " files, not " + std::to_string(files);
    }
    return std::nullopt;
}

// The limit itself still passes. Inflow's buffer is sized by the same constant, so a larger file
// would not fit into it. The index in the text counts from 0.
std::optional<std::string> refuse_file_size(std::size_t index, std::uint64_t size) {
    if (size <= kBundleMaxFileBytes) return std::nullopt;
    return "File " + std::to_string(index) + " is larger than a bundle takes (" + std::to_string(kBundleMaxFileBytes) + " bytes)";
}

// Where a sender connects and what it presents.
struct Target {
    tcp::endpoint endpoint;
    tls::Token token;
};

// Checks what can be checked before a link exists, so a bad argument comes back as the call's own
// failure and not as an event. Rejected text goes through valid_utf8 because it may hold arbitrary
// bytes.
store::Result<Target> sender_target(const std::string& address, std::uint16_t port, const std::string& token) {
    using R = store::Result<Target>;
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return R::failure("Not an IP address: " + store::valid_utf8(address));
    const auto secret = tls::token_from_base64(token);
    if (!secret) return R::failure("The token is not 32 bytes of base64");
    if (port == 0) return R::failure("No port to connect to");
    return R::success({tcp::endpoint(ip, port), *secret});
}

// The address a listener binds: one unicast IP address of this machine. A wildcard would take
// connections on every interface, not only on the one the candidate pair chose.
store::Result<asio::ip::address> listen_address(const std::string& address) {
    using R = store::Result<asio::ip::address>;
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return R::failure("Not an IP address: " + store::valid_utf8(address));
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_unspecified()) return R::failure("Not listening on every address (" + address + "): only on the selected candidate's own");
    if (ip.is_multicast() || (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast())) {
        return R::failure("Not a unicast address: " + address);
    }
    return R::success(ip);
}

}  // namespace

// Reads a comma-separated list and ignores items it does not know. "cut-after=5,unreachable" sets
// cut_after to 5 in the first round and unreachable in the second. A number that stoull rejects
// leaves cut_after as it was.
TestFaults TestFaults::parse(std::string_view text) {
    TestFaults faults;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The last item has no comma behind it. Without this case npos + 1 would wrap to 0, the
        // text would stay the same and the loop would not end.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item == "unreachable") faults.unreachable = true;
        if (item == "off") faults.off = true;
        constexpr std::string_view kCut = "cut-after=";
        if (item.starts_with(kCut)) {
            try {
                faults.cut_after = std::stoull(std::string(item.substr(kCut.size())));
            } catch (const std::exception&) {
            }
        }
    }
    return faults;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

struct Links::State {
    State(Notify notify, Timing timing, TestFaults faults, store::Environment env)
        : notify(std::move(notify)), timing(timing), faults(faults), env(std::move(env)) {}

    Notify notify;
    Timing timing;
    TestFaults faults;
    store::Environment env;
    // Declared before the members and links that use it, so it is destroyed after them.
    asio::io_context io;
    // Keeps io.run() from returning while no transfer is open; the destructor of Links releases
    // it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::map<std::string, std::shared_ptr<Link>> links;  // touched only in the module's thread
    RateLimit upload;    // every sending link together; touched only in the module's thread
    RateLimit download;  // every receiving link together
    std::thread thread;

    // Runs `f` in the module's thread and waits for it.
    template <class F>
    auto run(F f) -> decltype(f()) {
        // The task passes an exception from `f` on to the caller through the future. As the caller
        // blocks until `f` has run, `f` may capture the caller's locals by reference. It must not
        // be called from the module's thread, for instance inside notify: the wait would hold up
        // the very thread that has to run the task.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // Calls notify in the module's thread, so the transfers stand still until it returns.
    void emit(Event event) {
        try {
            notify(event);
        } catch (...) {
            // A listener's failure must not end the module's thread.
        }
    }

    // Ends `link` with a Failed event, unless it is over already.
    void fail(const std::shared_ptr<Link>& link, std::string error, bool connected = false) {
        if (link->over) return;
        // The link leaves the table before its event goes out, so the id is free again by the time
        // the listener hears of the failure.
        finish(link);
        emit({Event::Kind::Failed, link->id, 0, {}, std::move(error), connected, std::move(link->files)});
    }

    // Ends a link without an event; callers that owe one send it afterwards.
    void finish(const std::shared_ptr<Link>& link) {
        link->over = true;
        link->close_all();
        // Compares the link as well as the id, because a newer link may have taken the id and must
        // stay. The erase comes last: `link` may refer to the very map element that it destroys.
        if (auto it = links.find(link->id); it != links.end() && it->second == link) links.erase(it);
    }

    // A link already running under this id is ended silently and replaced, so the table holds one
    // link per id.
    void adopt(const std::shared_ptr<Link>& link) {
        if (auto it = links.find(link->id); it != links.end()) finish(it->second);
        links[link->id] = link;
    }

    // Waits until `limit` lets a piece go (looking again at least every 200 ms, as the rate may
    // change meanwhile).
    awaitable<void> until_free(RateLimit& limit) {
        for (;;) {
            // Asks again after each sleep, since another link sharing the limit may have used the
            // allowance meanwhile.
            const auto wait = limit.delay(RateLimit::Clock::now());
            if (wait == RateLimit::Clock::duration::zero()) co_return;
            asio::steady_timer timer(io, std::min<RateLimit::Clock::duration>(wait, std::chrono::milliseconds(200)));
            co_await timer.async_wait(kTuple);
        }
    }

    // ---- receiver ----

    void start_listening(const std::shared_ptr<Link>& link) {
        adopt(link);
        link->deadline.expires_after(timing.listen);
        // The handler's copy of the pointer keeps the link alive until the timer fires or is
        // cancelled. The claimed check covers a timer that expired just before a connection
        // presented the token and cancelled it.
        link->deadline.async_wait([this, link](error_code ec) {
            if (!ec && !link->claimed) fail(link, "Nobody presented the token before the deadline");
        });
        asio::co_spawn(io, accept(link), asio::detached);
    }

    awaitable<void> accept(std::shared_ptr<Link> link) {
        for (;;) {
            auto [ec, socket] = co_await link->acceptor->async_accept(kTuple);
            // Closing the acceptor ends this wait with an error, so finishing or claiming the link
            // also ends the loop.
            if (ec || link->over || link->claimed) co_return;
            // Limits how many unproven connections are open at once. One too many is closed at
            // once and the loop goes on, so the listener stays usable when a place becomes free.
            if (link->vetting >= kMaxVetting) {
                error_code ignored;
                socket.close(ignored);
                continue;
            }
            // Counted before vet is spawned, so the next accepted connection already sees this one
            // in the count.
            ++link->vetting;
            auto connection = std::make_shared<Connection>(std::move(socket), link->context);
            // Rejected connections leave expired entries behind; removing them here keeps the list
            // from growing with each attempt.
            std::erase_if(link->connections, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
            link->connections.push_back(connection);
            // Vetting runs in a coroutine of its own, so a slow peer does not keep others from
            // being accepted.
            asio::co_spawn(io, vet(link, connection), asio::detached);
        }
    }

    // A connection counts only when it completes the handshake and presents the token in time;
    // any other is closed and the listener stays open for the next.
    awaitable<void> vet(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
        // One time limit covers the handshake and the token together.
        connection->arm(timing.vetting);
        auto [handshake] = co_await connection->stream.async_handshake(ssl::stream_base::server, kTuple);
        tls::Token presented {};
        error_code read;
        // async_read completes when the whole token is there or an error comes, so a partial token
        // counts as a failure. After a failed handshake nothing is read.
        if (!handshake) std::tie(read, std::ignore) = co_await asio::async_read(connection->stream, asio::buffer(presented), kTuple);
        connection->disarm();
        // Gives the place back whatever the result was, before the branches below can leave the
        // function.
        --link->vetting;
        // Several connections can be in vetting together, so another may have claimed the link
        // while this one waited. There is no co_await between this check and setting claimed, so
        // exactly one can win.
        if (handshake || read || link->over || link->claimed || !tls::same_token(presented, link->token)) {
            connection->close();
            co_return;
        }
        link->claimed = true;
        error_code ignored;
        link->acceptor->close(ignored);
        link->deadline.cancel();
        // The outcome list exists for bundle links alone and so also tells which format follows
        // the token.
        if (link->files) {
            co_await receive_bundle(link, connection);
        } else {
            co_await receive(link, connection);
        }
    }

    // Opens the listener of `link` on `address` and starts waiting for its sender.
    store::Result<Invitation> open_listener(const std::shared_ptr<Link>& link, const std::string& address) {
        using R = store::Result<Invitation>;
        // Runs in the caller's thread up to the call of run. Until then no other thread knows the
        // link, and a failure is returned directly, with no event and nothing in the table.
        const auto ip = listen_address(address);
        if (!ip.ok()) return R::failure(ip.error());
        error_code ec;
        link->token = tls::random_token();
        Invitation invitation;
        try {
            auto server = tls::make_server_context();
            invitation.fingerprint = server.fingerprint;
            link->context = std::make_shared<ssl::context>(std::move(server.context));
            // Port 0 lets the system choose a free port, which is read back below for the
            // invitation.
            link->acceptor.emplace(io, tcp::endpoint(ip.value(), 0));
        } catch (const std::exception& error) {
            return R::failure(std::string("Could not open the listener: ") + error.what());
        }
        invitation.port = link->acceptor->local_endpoint().port();
        invitation.token = tls::to_base64(link->token.data(), link->token.size());
        // Announced, but nothing answers there; the listener's deadline still ends it with an event.
        if (faults.unreachable) link->acceptor->close(ec);
        // The socket already listens, so a sender that connects before accept runs waits in the
        // system's queue. Once run returns, the link is in the table and can be cancelled.
        run([this, link] { start_listening(link); });
        return R::success(std::move(invitation));
    }

    // Collects the stream in pieces, stores each one and then hashes it, until the sender closes.
    // Success needs a proper end, the exact byte count and everything written to the temporary
    // file.
    awaitable<void> receive(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
        std::vector<std::uint8_t> piece(kPiece);
        std::size_t filled = 0;
        // Counts from the start of the file, not of the link: with offset 600 and size 1000, the
        // link has to deliver 400 bytes to reach the announced total.
        std::uint64_t total = link->offset;
        // A resumed link starts with false, so its first piece is not handed to the chunk writer
        // as the beginning of a file.
        bool first = link->offset == 0;
        Sha256 hash;
        Pacer pacer(timing.progress);
        const auto temp_path = store::temp_file_path(link->id, env);
        if (auto unread = hash_prefix(hash, temp_path.ok() ? temp_path.value().string() : "", link->offset)) {
            co_return fail(link, "Reading the part already here failed: " + *unread, true);
        }
        // Writes what the piece holds into the temporary file, as the chunk writer does (which
        // records each block it completes when the file is kept for resuming).
        const auto store_piece = [&]() -> bool {
            const auto saved = store::save_file_chunk(link->id, "", "", std::span(piece.data(), filled), first, false, env);
            if (!saved.ok()) {
                fail(link, "Writing the temporary file failed: " + saved.error(), true);
                return false;
            }
            // Hashed after the write succeeded, so the hash covers what was stored.
            hash.update(piece.data(), filled);
            first = false;
            filled = 0;
            return true;
        };
        error_code ec;
        for (;;) {
            // Waits for the rate limit before the watchdog is armed, so a wait this side imposes
            // on itself does not count as a silent peer.
            co_await until_free(download);
            if (link->over) co_return;
            connection->arm(timing.step);
            std::size_t got = 0;
            // Reads behind the bytes already held. The space is not zero, because a full piece has
            // been stored and filled reset before the loop comes back here.
            std::tie(ec, got) = co_await connection->stream.async_read_some(asio::buffer(piece.data() + filled, download.piece(kPiece - filled)), kTuple);
            connection->disarm();
            if (link->over) co_return;
            download.take(got, RateLimit::Clock::now());
            filled += got;
            total += got;
            // Checked before storing, so the bytes of the read that went too far are not written.
            if (total > link->size) co_return fail(link, "The link delivered more bytes than announced", true);
            if (faults.cut_after && total >= *faults.cut_after) co_return fail(link, "The link was cut for a test", true);
            // Writes a full piece, or the remainder once the stream has ended. The remainder is
            // also stored when the link broke, before the error is reported.
            if ((filled == kPiece || (ec && filled > 0)) && !store_piece()) co_return;
            // What is stored, not what is read: the page counts the rest against the disk's room.
            if (got > 0 && pacer.due()) emit({Event::Kind::Progress, link->id, total - filled, {}, {}, true, {}});
            if (ec) break;
        }
        // The end: a clean close, or a close without TLS's own end, which the byte count and
        // the hash judge instead.
        if (ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail(link, "The link broke: " + ec.message(), true);
        if (total != link->size) {
            co_return fail(link, "The link ended after " + std::to_string(total) + " of " + std::to_string(link->size) + " bytes", true);
        }
        if (first && !store_piece()) co_return;  // an empty file still gets its temporary file
        // The close is answered after the last write, because the sender reports success on that
        // answer. A stream cut off without TLS's end gets no answer.
        if (ec == asio::error::eof && !co_await answer_close(link, connection)) co_return;
        finish(link);
        emit({Event::Kind::Received, link->id, total, hash.hex(), {}, true, {}});
    }

    // Reads until `in` holds `wanted` bytes; the error that stopped it, if any.
    awaitable<error_code> fill(std::shared_ptr<Connection> connection, Inflow& in, std::size_t wanted) {
        // Does not look at over itself: ending the link closes the socket, the read fails, and the
        // callers check over before they treat the error as a broken link.
        while (in.available() < wanted) {
            co_await until_free(download);
            connection->arm(timing.step);
            // Offers the whole free tail, not just the missing bytes, so one read may bring
            // several small files; the caller then finds them with available() and does not come
            // here.
            const auto room = in.room(wanted);
            auto [ec, got] = co_await connection->stream.async_read_some(asio::buffer(room, download.piece(room.size())), kTuple);
            connection->disarm();
            download.take(got, RateLimit::Clock::now());
            in.filled(got);
            if (ec) co_return ec;
        }
        co_return error_code{};
    }

    awaitable<void> receive_bundle(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
        Inflow in;
        Sha256 hash;
        ArrivalCache folders;
        Pacer pacer(timing.progress);
        std::uint64_t total = 0;
        const auto broke = [&](std::size_t index, const error_code& ec) {
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                return "The link ended after " + std::to_string(index) + " of " + std::to_string(link->entries.size()) + " files";
            }
            return "The link broke: " + ec.message();
        };
        for (std::size_t i = 0; i < link->entries.size(); ++i) {
            const BundleEntry& entry = link->entries[i];
            if (in.available() < 1) {
                const error_code ec = co_await fill(connection, in, 1);
                if (link->over) co_return;
                if (ec) co_return fail(link, broke(i, ec), true);
            }
            const std::uint8_t marker = *in.data();
            in.consume(1);
            if (marker == kSkipped) {
                (*link->files)[i] = FileOutcome{FileOutcome::Kind::Error, "The sender skipped this file"};
                continue;
            }
            if (marker != kWhole) co_return fail(link, "The link sent something other than a file", true);
            if (faults.cut_after && total + entry.size >= *faults.cut_after) co_return fail(link, "The link was cut for a test", true);
            const std::size_t length = static_cast<std::size_t>(entry.size) + kHashBytes;
            if (in.available() < length) {
                const error_code ec = co_await fill(connection, in, length);
                if (link->over) co_return;
                if (ec) co_return fail(link, broke(i, ec), true);
            }
            (*link->files)[i] = store_entry(entry, in.data(), hash, folders);
            in.consume(length);
            total += entry.size;
            if (pacer.due()) emit({Event::Kind::Progress, link->id, total, {}, {}, true, {}});
        }
        // After the last file only the sender's close may come.
        error_code ec;
        if (in.available() == 0) {
            connection->arm(timing.step);
            std::size_t got = 0;
            std::tie(ec, got) = co_await connection->stream.async_read_some(in.room(1), kTuple);
            connection->disarm();
            if (link->over) co_return;
            in.filled(got);
        }
        if (in.available() > 0) co_return fail(link, "The link sent more than its files", true);
        if (ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail(link, "The link broke: " + ec.message(), true);
        if (ec == asio::error::eof && !co_await answer_close(link, connection)) co_return;
        finish(link);
        emit({Event::Kind::Received, link->id, total, {}, {}, true, std::move(link->files)});
    }

    // A bundle's folders, resolved once for its device folder: finding the sync root, the temp
    // folder and the device folder again for each small file took a sixth of its storing.
    struct ArrivalCache {
        std::string device_folder;
        std::optional<store::Result<store::ArrivalFolders>> folders;
    };

    // One whole file of a bundle at `data`, followed by the hash the sender took: stored when
    // the hashes agree.
    FileOutcome store_entry(const BundleEntry& entry, const std::uint8_t* data, Sha256& hash, ArrivalCache& cache) {
        using Kind = FileOutcome::Kind;
        const std::size_t size = static_cast<std::size_t>(entry.size);
        const Digest digest = hash.of(data, size);
        if (std::memcmp(digest.data(), data + size, kHashBytes) != 0) return {Kind::Error, "The file arrived damaged"};
        if (!cache.folders || cache.device_folder != entry.device_folder) {
            cache = {entry.device_folder, store::arrival_folders(entry.device_folder, env)};
        }
        if (!cache.folders->ok()) return {Kind::Error, cache.folders->error()};
        auto saved = store::save_file_chunk(entry.temp_id, cache.folders->value(), entry.file_name, std::span(data, size), true,
                                            env, entry.replace, entry.exact);
        if (saved.ok()) return {Kind::Stored, std::move(saved.value())};
        (void)store::delete_temp_file(entry.temp_id, env);  // a file that could not be placed leaves nothing behind
        return {Kind::Error, saved.error()};
    }

    // Answers the sender's close, which tells it that everything arrived. False when the link
    // was ended meanwhile.
    awaitable<bool> answer_close(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
        connection->arm(timing.step);
        // The result is ignored: the files are already stored, so an error here does not undo the
        // transfer on this side.
        co_await connection->stream.async_shutdown(kTuple);
        connection->disarm();
        co_return !link->over;
    }

    // ---- sender ----

    // Connects, checks the receiver's certificate and presents the token; nullptr when the link
    // failed (its event sent) or was ended.
    awaitable<std::shared_ptr<Connection>> open_link(std::shared_ptr<Link> link, tcp::endpoint endpoint,
                                                     std::string fingerprint, tls::Token token) {
        // Each sending link has a client context of its own, shared with the connection so that it
        // lives as long as the stream.
        auto connection = std::make_shared<Connection>(tcp::socket(io), std::make_shared<ssl::context>(tls::make_client_context()));
        // Registered before the first wait, so that a cancel during the connect can close the
        // socket.
        link->connections.push_back(connection);
        connection->arm(timing.connect);
        auto [connect] = co_await connection->stream.lowest_layer().async_connect(endpoint, kTuple);
        connection->disarm();
        if (link->over) co_return nullptr;
        // Reported with connected left false; failures from the handshake on carry true, so the
        // listener can tell an unreachable receiver from a link that broke.
        if (connect) {
            fail(link, "Could not connect: " + connect.message());
            co_return nullptr;
        }

        connection->arm(timing.step);
        auto [handshake] = co_await connection->stream.async_handshake(ssl::stream_base::client, kTuple);
        connection->disarm();
        if (link->over) co_return nullptr;
        if (handshake) {
            fail(link, "The TLS handshake failed: " + handshake.message(), true);
            co_return nullptr;
        }
        // Nothing is sent to a peer whose certificate is not the one announced.
        if (!tls::peer_matches(connection->stream.native_handle(), fingerprint)) {
            fail(link, "The receiver's certificate does not match its fingerprint", true);
            co_return nullptr;
        }
        // The token is the first data on the stream, as vet reads it right after the handshake.
        if (!co_await write(link, connection, token.data(), token.size())) co_return nullptr;
        co_return connection;
    }

    // Closes the link; the receiver answers the close only when everything arrived. False when
    // it did not (the link failed) or the link was ended.
    awaitable<bool> close_link(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
        connection->arm(timing.step);
        auto [shutdown] = co_await connection->stream.async_shutdown(kTuple);
        connection->disarm();
        if (link->over) co_return false;
        // Asio reports eof when the peer's own TLS close has arrived, so here it means success. A
        // receiver that failed closes its socket instead, which shows up as another error.
        if (shutdown && shutdown != asio::error::eof) {
            fail(link, "The receiver did not confirm the end: " + shutdown.message(), true);
            co_return false;
        }
        co_return true;
    }

    // Opens the file and hashes the skipped part before connecting, so a missing or short file
    // fails without contacting the receiver. Then it sends piece by piece from the offset and
    // waits for the receiver's answer to the close.
    awaitable<void> send(std::shared_ptr<Link> link, tcp::endpoint endpoint, std::string fingerprint,
                         tls::Token token, std::string path, std::uint64_t size, std::uint64_t offset) {
        const ReadFile file(path);
        if (!file.ok()) co_return fail(link, os_error(errno));
        Sha256 hash;
        if (auto unread = hash_prefix(hash, path, std::min(offset, size))) co_return fail(link, *unread);
        const auto connection = co_await open_link(link, endpoint, std::move(fingerprint), token);
        if (!connection) co_return;

        std::vector<std::uint8_t> piece(kPiece);
        Pacer pacer(timing.progress);
        // An offset at or beyond the size is cut to the size. The loop then sends nothing, and the
        // link just presents the token and closes.
        std::uint64_t sent = std::min(offset, size);
        while (sent < size) {
            co_await until_free(upload);
            if (link->over) co_return;
            // Asks for no more than the announced size leaves, so a file that has grown is still
            // sent at that size.
            const ssize_t got = file.read(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(upload.piece(kPiece), size - sent)), sent);
            if (got < 0) co_return fail(link, os_error(errno), true);
            if (got == 0) co_return fail(link, "The file became shorter while it was sent", true);
            std::size_t length = static_cast<std::size_t>(got);
            // Shortens the piece to end exactly at the cut: with 1048576 bytes sent and a cut
            // after 1500000, at most 451424 more go out.
            if (faults.cut_after && sent + length >= *faults.cut_after) length = static_cast<std::size_t>(*faults.cut_after - sent);
            hash.update(piece.data(), length);
            upload.take(length, RateLimit::Clock::now());
            if (length > 0 && !co_await write(link, connection, piece.data(), length)) co_return;
            sent += length;
            if (faults.cut_after && sent >= *faults.cut_after) co_return fail(link, "The link was cut for a test", true);
            if (pacer.due()) emit({Event::Kind::Progress, link->id, sent, {}, {}, true, {}});
        }
        if (!co_await close_link(link, connection)) co_return;
        finish(link);
        emit({Event::Kind::Sent, link->id, sent, hash.hex(), {}, true, {}});
    }

    // Packs files into batches in list order. Each file gets a marker, and unless it is skipped
    // its bytes and hash follow, so the receiver can match the stream with its own list.
    awaitable<void> send_bundle(std::shared_ptr<Link> link, tcp::endpoint endpoint, std::string fingerprint,
                                tls::Token token, std::vector<BundleFile> files) {
        const auto connection = co_await open_link(link, endpoint, std::move(fingerprint), token);
        if (!connection) co_return;
        std::vector<std::uint8_t> batch;
        // A batch below kBatch may still take one file of the largest size; reserving for that
        // avoids moving the buffer while it fills.
        batch.reserve(kBatch + 1 + kBundleMaxFileBytes + kHashBytes);
        // Outcomes wait here until their batch is written, so a failure event does not call files
        // sent that were still in memory.
        FileOutcomes outcomes(files.size());
        std::size_t written = 0;  // files whose every byte is on the link
        Sha256 hash;
        Pacer pacer(timing.progress);
        std::uint64_t sent = 0;
        // Moves the finished outcomes into the link, up to but not including `upto`. If the first
        // batch holds files 0 to 2, commit(3) moves three and the next call starts at 3.
        const auto commit = [&](std::size_t upto) {
            for (; written < upto; ++written) (*link->files)[written] = std::move(outcomes[written]);
        };
        for (std::size_t i = 0; i < files.size(); ++i) {
            const BundleFile& file = files[i];
            const std::size_t at = batch.size();
            const auto size = static_cast<std::size_t>(file.size);
            // Makes room for the marker, the bytes and the hash before reading: a 10-byte file
            // adds 43 bytes. The file is then read straight into its place, and the pointer below
            // is taken after the resize, which may move the buffer.
            batch.resize(at + 1 + size + kHashBytes);
            std::uint8_t* bytes = batch.data() + at + 1;
            if (auto skipped = read_whole(file, bytes)) {
                // Drops the room for bytes and hash again, together with anything a failed read
                // left there, so the marker alone goes out.
                batch.resize(at + 1);
                batch[at] = kSkipped;
                outcomes[i] = FileOutcome{FileOutcome::Kind::Error, std::move(*skipped)};
            } else if (faults.cut_after && sent + size >= *faults.cut_after) {
                batch[at] = kWhole;
                // Keeps the marker and the bytes up to the cut: with 100 sent and a cut after 130,
                // 30 bytes of this file remain.
                batch.resize(at + 1 + static_cast<std::size_t>(*faults.cut_after - sent));
                if (!co_await write(link, connection, batch.data(), batch.size())) co_return;
                // File i went out incomplete, so the outcomes before it count and its own does
                // not.
                commit(i);
                co_return fail(link, "The link was cut for a test", true);
            } else {
                batch[at] = kWhole;
                const Digest digest = hash.of(bytes, size);
                std::memcpy(bytes + size, digest.data(), kHashBytes);
                outcomes[i] = FileOutcome{FileOutcome::Kind::Sent, tls::to_hex(digest.data(), digest.size())};
                sent += size;
            }
            // Gathers more files until the batch is large enough for the current rate; the last
            // file sends whatever is there.
            if (batch.size() < upload.piece(kBatch) && i + 1 < files.size()) continue;
            co_await until_free(upload);
            if (link->over) co_return;
            upload.take(batch.size(), RateLimit::Clock::now());
            if (!co_await write(link, connection, batch.data(), batch.size())) co_return;
            batch.clear();
            commit(i + 1);
            if (pacer.due()) emit({Event::Kind::Progress, link->id, sent, {}, {}, true, {}});
        }
        if (!co_await close_link(link, connection)) co_return;
        finish(link);
        emit({Event::Kind::Sent, link->id, sent, {}, {}, true, std::move(link->files)});
    }

    // Reads the first `file.size` bytes of the file into `into`; why not, when it cannot.
    static std::optional<std::string> read_whole(const BundleFile& file, std::uint8_t* into) {
        // Opened even for a size of 0, so a missing empty file is still reported as skipped.
        const ReadFile source(file.path);
        if (!source.ok()) return os_error(errno);
        std::uint64_t done = 0;
        while (done < file.size) {
            const ssize_t got = source.read(into + done, static_cast<std::size_t>(file.size - done), done);
            if (got < 0) return os_error(errno);
            if (got == 0) return "The file is now shorter than " + std::to_string(file.size) + " bytes";
            done += static_cast<std::uint64_t>(got);
        }
        return std::nullopt;
    }

    // Writes everything or ends the link. False means that the failure has been reported or the
    // link was ended from outside, so callers just return.
    awaitable<bool> write(const std::shared_ptr<Link>& link, const std::shared_ptr<Connection>& connection,
                          const std::uint8_t* data, std::size_t size) {
        // The step's time runs for each part the stream takes, not for the whole: a receiver
        // that keeps to its speed limit takes a large piece slowly, but keeps taking.
        while (size > 0) {
            connection->arm(timing.step);
            auto [ec, written] = co_await connection->stream.async_write_some(asio::buffer(data, size), kTuple);
            connection->disarm();
            if (link->over) co_return false;
            if (ec) {
                fail(link, "The link broke: " + ec.message(), true);
                co_return false;
            }
            data += written;
            size -= written;
        }
        co_return true;
    }

    // ---- hashing ----

    void hash_file(const std::string& id, const std::string& path) {
        // Runs to the end in one go in the module's thread and creates no link, so cancel has
        // nothing to find for it and open_count does not include it.
        const ReadFile file(path);
        if (!file.ok()) return emit({Event::Kind::Failed, id, 0, {}, os_error(errno), false, {}});
        std::vector<std::uint8_t> piece(kPiece);
        Sha256 hash;
        std::uint64_t total = 0;
        for (;;) {
            // Reads until the end of the file instead of to a known size; the event carries the
            // count that was found.
            const ssize_t got = file.read(piece.data(), piece.size(), total);
            if (got < 0) return emit({Event::Kind::Failed, id, 0, {}, os_error(errno), false, {}});
            if (got == 0) break;
            hash.update(piece.data(), static_cast<std::size_t>(got));
            total += static_cast<std::uint64_t>(got);
        }
        emit({Event::Kind::Hashed, id, total, hash.hex(), {}, false, {}});
    }
};

Links::Links(Notify notify, Timing timing, TestFaults faults, store::Environment env)
    : state_(std::make_unique<State>(std::move(notify), timing, faults, std::move(env))) {
    // Started when State is complete, as the thread uses it at once. The plain pointer stays valid
    // because the destructor joins the thread before state_ is freed.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

Links::~Links() {
    // Ends the links in their own thread and without events. It does not call finish, which would
    // erase entries from the map during the loop.
    state_->run([state = state_.get()] {
        for (auto& [id, link] : state->links) {
            link->over = true;
            link->close_all();
        }
        state->links.clear();
    });
    state_->work.reset();
    // Makes run() return without waiting for the coroutines that the closed sockets have woken.
    state_->io.stop();
    state_->thread.join();
}

store::Result<Invitation> Links::listen(const std::string& temp_id, const std::string& address, std::uint64_t size,
                                        std::uint64_t offset) {
    using R = store::Result<Invitation>;
    if (state_->faults.off) return R::failure(kSwitchedOff);
    // The id names the temporary file the data goes to, so an unusable one is refused before a
    // port is opened.
    const auto temp_path = store::temp_file_path(temp_id, state_->env);
    if (!temp_path.ok()) return R::failure(temp_path.error());
    auto link = std::make_shared<Link>(temp_id, state_->io.get_executor());
    link->size = size;
    // Keeps the offset within the size, so the running total cannot start above what is announced.
    link->offset = std::min(offset, size);
    return state_->open_listener(link, address);
}

// Checks each entry before the listener opens, so one bad entry refuses the whole bundle and no
// sender is ever invited.
store::Result<Invitation> Links::listen_bundle(const std::string& id, const std::string& address,
                                               std::vector<BundleEntry> entries) {
    using R = store::Result<Invitation>;
    if (state_->faults.off) return R::failure(kSwitchedOff);
    if (auto refused = refuse_bundle_size(entries.size())) return R::failure(std::move(*refused));
    if (const auto named = store::temp_file_path(id, state_->env); !named.ok()) return R::failure(named.error());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto refused = refuse_file_size(i, entries[i].size)) return R::failure(std::move(*refused));
        const auto temp_path = store::temp_file_path(entries[i].temp_id, state_->env);
        if (!temp_path.ok()) return R::failure("File " + std::to_string(i) + ": " + temp_path.error());
    }
    auto link = std::make_shared<Link>(id, state_->io.get_executor());
    // Sized before the entries are moved away, since both lists share one index. Setting it also
    // marks the link as a bundle link.
    link->files.emplace(entries.size());
    link->entries = std::move(entries);
    return state_->open_listener(link, address);
}

// Success means that the transfer was started; how it goes comes later as events under `id`.
store::Result<store::Done> Links::send(const std::string& id, const std::string& address, std::uint16_t port,
                                       const std::string& fingerprint, const std::string& token,
                                       const std::string& file_path, std::uint64_t size, std::uint64_t offset) {
    using R = store::Result<store::Done>;
    const auto target = sender_target(address, port, token);
    if (!target.ok()) return R::failure(target.error());
    state_->run([this, id, target = target.value(), fingerprint, file_path, size, offset] {
        auto link = std::make_shared<Link>(id, state_->io.get_executor());
        state_->adopt(link);
        // The coroutine takes these arguments by value and keeps them in its own frame, as it
        // outlives both this lambda and the call.
        asio::co_spawn(state_->io, state_->send(link, target.endpoint, fingerprint, target.token, file_path, size, offset),
                       asio::detached);
    });
    return R::success({});
}

store::Result<store::Done> Links::send_bundle(const std::string& id, const std::string& address, std::uint16_t port,
                                              const std::string& fingerprint, const std::string& token,
                                              std::vector<BundleFile> files) {
    using R = store::Result<store::Done>;
    const auto target = sender_target(address, port, token);
    if (!target.ok()) return R::failure(target.error());
    if (auto refused = refuse_bundle_size(files.size())) return R::failure(std::move(*refused));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto refused = refuse_file_size(i, files[i].size)) return R::failure(std::move(*refused));
    }
    state_->run([this, id, target = target.value(), fingerprint, files = std::move(files)]() mutable {
        auto link = std::make_shared<Link>(id, state_->io.get_executor());
        // The outcome list must exist before the coroutine starts, as it is written by index. The
        // size is taken before the files are moved on.
        link->files.emplace(files.size());
        state_->adopt(link);
        asio::co_spawn(state_->io, state_->send_bundle(link, target.endpoint, fingerprint, target.token, std::move(files)),
                       asio::detached);
    });
    return R::success({});
}

// Waits until the link is ended, so no event of that link follows once this returns. An unknown id
// does nothing, and a cancelled link sends no final event.
void Links::cancel(const std::string& id) {
    state_->run([this, &id] {
        if (auto it = state_->links.find(id); it != state_->links.end()) state_->finish(it->second);
    });
}

// Returns at once; the result or the failure comes as an event. The strings are copied, as the
// caller's may be gone when the work starts.
void Links::hash(const std::string& id, const std::string& path) {
    asio::post(state_->io, [state = state_.get(), id, path] { state->hash_file(id, path); });
}

// Applies to running transfers too: until_free looks again at least every 200 ms and then sees the
// new rate.
void Links::set_rates(std::uint64_t upload, std::uint64_t download) {
    asio::post(state_->io, [state = state_.get(), upload, download] {
        const auto now = RateLimit::Clock::now();
        state->upload.set_rate(upload, now);
        state->download.set_rate(download, now);
    });
}

// Asks the module's thread, since the map may change there at any moment. Waiting listeners count
// as well as running transfers.
std::size_t Links::open_count() {
    return state_->run([this] { return state_->links.size(); });
}

}  // namespace tarvo::direct
