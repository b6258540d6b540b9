#include "redis.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster.hpp"
#include "redis_reply.hpp"

namespace tarvo::server {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = Hub::Clock;
using namespace std::chrono_literals;

// Held ids are written again every hour and stored for `held_slack` longer than their bindings
// would last if their holder left, so that what a dead instance held ends as if its holder left
// then; the holder key itself lasts only the slack.
constexpr auto rewrite_interval = std::chrono::hours(1);
constexpr std::int64_t held_slack_ms = 2 * 3'600'000;
// A binding's expiry follows its use. One made by a join lasts this long after its id was last
// held (or the reservation time, when that is shorter), so that ids never seen again leave
// Redis, and their address's share, within hours; once a later join brings its token back, it
// lasts the reservation time (--reservation) after each hold.
constexpr std::int64_t fresh_binding_keep_ms = 12 * 3'600'000;
// A group's member hash outlives every entry in it.
constexpr std::int64_t members_ttl_ms = 2 * 24 * 3'600'000;
constexpr auto first_retry = 250ms;
constexpr auto last_retry = 5s;
// A connection that lasted this long starts the backoff over: one that Redis lets in and ends
// again at once (a full Redis freeing a little memory now and then) waits longer each time.
constexpr auto lasting_connection = 10s;
constexpr auto stop_patience = 2s;
// A failure repeating itself is logged again after this long (all are counted).
constexpr auto failure_log_interval = 60s;

// A Lua script, sent by its SHA-1 (Redis keeps the scripts it ran): sending a script's text with
// every call would fill Redis's buffers with copies of it under load.
struct Script {
    explicit Script(std::string text) : body(std::move(text)) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha1(), nullptr) != 1) std::abort();
        sha = to_hex({reinterpret_cast<const char*>(digest), n});
    }
    std::string body, sha;
};

// The members of a group whose instance is alive, as field and value pairs; the others go.
const Script read_script{R"(
local all = redis.call('HGETALL', KEYS[1])
local out = {}
for i = 1, #all, 2 do
  local inst = string.match(all[i], '^([^/]*)/')
  if inst and redis.call('EXISTS', ARGV[1] .. inst) == 1 then
    out[#out + 1] = all[i]
    out[#out + 1] = all[i + 1]
  else
    redis.call('HDEL', KEYS[1], all[i])
  end
end
return out)"};

// What the binding scripts share. A binding is a hash of its token (t), the address whose share
// it counts against (a, empty: none) and whether a later join brought its token back (r). Every
// binding is in the sorted set of all bindings and in its address's, scored by its expiry in
// Redis's own time (instances' clocks need not agree), so that a count is of bindings alive.
// Redis checks a full memory (and a read-only replica) only at a script's first write: storing a
// binding therefore counts with reads and writes first what grows the memory, so that a full
// Redis refuses it.
constexpr const char* binding_functions = R"(
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
-- {token, address, returned}, or false when the id is not bound.
local function read(key)
  local kind = redis.call('TYPE', key).ok
  if kind == 'hash' then
    local f = redis.call('HMGET', key, 't', 'a', 'r')
    if f[1] then return {f[1], f[2] or '', f[3] == '1'} end
  elseif kind == 'string' then
    -- Written before bindings were counted: counted against no address.
    return {redis.call('GET', key), '', false}
  end
  return false
end
local function live(count, now)
  return redis.call('ZCOUNT', count, '(' .. now, '+inf')
end
local function outlive(key, ms)
  if redis.call('PTTL', key) < ms then redis.call('PEXPIRE', key, ms) end
end
local function keep(key, b, ms, all, shares)
  local kind = redis.call('TYPE', key).ok
  if kind ~= 'hash' then
    if kind ~= 'none' then redis.call('DEL', key) end
    redis.call('HSET', key, 't', b[1], 'a', b[2])
  end
  redis.call('PEXPIRE', key, ms)
  local expires = now_ms() + ms
  redis.call('ZADD', all, expires, key)
  outlive(all, ms)
  if b[2] ~= '' then
    redis.call('ZADD', shares .. b[2], expires, key)
    outlive(shares .. b[2], ms)
  end
end
local function forget(key, b, all, shares)
  redis.call('DEL', key)
  redis.call('ZREM', all, key)
  if b[2] ~= '' then redis.call('ZREM', shares .. b[2], key) end
end
-- Stores a fresh binding while the service and the address have room: '', or the limit met.
local function store(key, token, address, ms, all, shares, max_all, max_share)
  local now = now_ms()
  if live(all, now) >= max_all then return 'max-reservations' end
  if address ~= '' and live(shares .. address, now) >= max_share then return 'max-reservations-per-address' end
  keep(key, {token, address, false}, ms, all, shares)
  -- The expired leave the counts, which stay as small as what is alive.
  redis.call('ZREMRANGEBYSCORE', all, '-inf', now)
  if address ~= '' then redis.call('ZREMRANGEBYSCORE', shares .. address, '-inf', now) end
  return ''
end
)";

// Who holds an id (an instance that is alive, not this one) and what it is bound to; the join's
// token is stored as its binding when it is neither held nor bound and there is room. Also the
// id's pair requests in the current window and the window's time left.
// KEYS: binding, holder, pair requests, all bindings. ARGV: token ('' none), address, expiry,
// instance key prefix, this instance, share key prefix, max bindings, max of one address.
constexpr const char* claim_body = R"(
local holder = redis.call('GET', KEYS[2])
if holder and (holder == ARGV[5] or redis.call('EXISTS', ARGV[4] .. holder) == 0) then holder = false end
local b = read(KEYS[1])
local bound, outcome = b and b[1] or '', ''
if not b and not holder and ARGV[1] ~= '' then
  outcome = store(KEYS[1], ARGV[1], ARGV[2], tonumber(ARGV[3]), KEYS[4], ARGV[6], tonumber(ARGV[7]), tonumber(ARGV[8]))
  if outcome == '' then outcome, bound = 'made', ARGV[1] end
end
local requests = tonumber(redis.call('GET', KEYS[3]) or '0') or 0
return {holder or '', bound, outcome, requests, redis.call('PTTL', KEYS[3])})";

// The id is held: its binding lasts while it is, stored again when Redis lost it (while there
// is room), never over another token's. KEYS: binding, all bindings. ARGV: token, address,
// expiry while fresh, expiry once returned, returned now ('1'), share key prefix, max bindings,
// max of one address.
constexpr const char* hold_body = R"(
local b = read(KEYS[1])
if not b then
  if store(KEYS[1], ARGV[1], ARGV[2], tonumber(ARGV[3]), KEYS[2], ARGV[6], tonumber(ARGV[7]), tonumber(ARGV[8])) ~= '' then return 0 end
  b = {ARGV[1], ARGV[2], false}
end
if b[1] ~= ARGV[1] then return 0 end
local returned = b[3] or ARGV[5] == '1'
keep(KEYS[1], b, tonumber(returned and ARGV[4] or ARGV[3]), KEYS[2], ARGV[6])
if returned then redis.call('HSET', KEYS[1], 'r', '1') end
return 1)";

// The id's holder left: its binding, while it is still this token's, lasts its reservation
// (none: it goes). KEYS: binding, all bindings. ARGV: token, expiry while fresh, expiry once
// returned, share key prefix.
constexpr const char* release_body = R"(
local b = read(KEYS[1])
if not b or b[1] ~= ARGV[1] then return 0 end
local ms = tonumber(b[3] and ARGV[3] or ARGV[2])
if ms <= 0 then forget(KEYS[1], b, KEYS[2], ARGV[4]) else keep(KEYS[1], b, ms, KEYS[2], ARGV[4]) end
return 1)";

const Script claim_script{std::string(binding_functions) + claim_body};
const Script hold_script{std::string(binding_functions) + hold_body};
const Script release_script{std::string(binding_functions) + release_body};

// Deletes a key only while it holds the value given, and sets the expiry of it otherwise kept.
const Script drop_script{R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[2] == '0' then return redis.call('DEL', KEYS[1]) end
return redis.call('PEXPIRE', KEYS[1], ARGV[2]))"};

// Counts one pair request of an id in the current window; the count and the window's time left.
const Script count_script{R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return {n, redis.call('PTTL', KEYS[1])})"};
constexpr std::int64_t pair_window_ms = 60'000;

// The salt every instance tags addresses under: the one stored, else the one offered (this
// instance's, which may be what Redis lost).
const Script salt_script{R"(
local salt = redis.call('GET', KEYS[1])
if salt and string.match(salt, '^[0-9a-f]+$') and #salt == #ARGV[1] then return salt end
redis.call('SET', KEYS[1], ARGV[1])
return ARGV[1])"};

// Names one connection attempt of this instance from 64 random bits. Member fields are cut at
// their first '/', so a name must not contain one. Without random bytes the program aborts, since
// two instances sharing a name would take each other's entries for their own.
std::string fresh_name() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// One hiredis connection whose socket the server's loop watches. hiredis owns the socket and
// frees the context on an error; `gone` is then told, from a fresh handler.
class Link : public std::enable_shared_from_this<Link> {
public:
    using Done = std::function<void(redisReply*)>;

    Link(asio::io_context& ioc, std::function<void(std::string)> gone) : ioc_(ioc), socket_(ioc), gone_(std::move(gone)) {}
    ~Link() { close(); }

    // Starts connecting to an IP address or a socket path; false when that failed at once.
    bool open(const std::string& ip, std::uint16_t port, const std::string& socket_path) {
        // A socket path takes precedence; with one, the address and port go unused.
        ctx_ = socket_path.empty() ? redisAsyncConnect(ip.c_str(), port) : redisAsyncConnectUnix(socket_path.c_str());
        if (!ctx_) return false;
        // The hooks are not set yet, so freeing here does not reach freed() and `gone` is not
        // told. The false result is the one report of this failure.
        if (ctx_->err) {
            redisAsyncFree(ctx_);
            ctx_ = nullptr;
            return false;
        }
        // Kept alive until hiredis frees the context, which may be after close() returned.
        self_ = shared_from_this();
        // The connect callback finds the Link through `data` and the event hooks through
        // `ev.data`. Both are raw pointers, valid because self_ holds the Link as long as the
        // context exists.
        ctx_->data = this;
        ctx_->ev.data = this;
        ctx_->ev.addRead = [](void* p) { static_cast<Link*>(p)->want_read(); };
        // An outstanding wait is not cancelled; its handler sees that `wanted` is off and does
        // nothing.
        ctx_->ev.delRead = [](void* p) { static_cast<Link*>(p)->reading_.wanted = false; };
        ctx_->ev.addWrite = [](void* p) { static_cast<Link*>(p)->want_write(); };
        ctx_->ev.delWrite = [](void* p) { static_cast<Link*>(p)->writing_.wanted = false; };
        ctx_->ev.cleanup = [](void* p) { static_cast<Link*>(p)->freed(); };
        // The descriptor is only lent to Asio for waiting. freed() releases it again, as otherwise
        // both Asio and hiredis would close it.
        socket_.assign(ctx_->c.fd);
        // Setting the callback asks for the first write event, which tells that it connected.
        redisAsyncSetConnectCallback(ctx_, [](const redisAsyncContext* c, int status) {
            // Keeps the reason for freed(), which hiredis reaches next when it frees the context
            // of a failed connection.
            if (status != REDIS_OK) static_cast<Link*>(c->data)->why_ = c->errstr ? c->errstr : "cannot connect";
        });
        return true;
    }

    // Sends a command; `done` gets the reply, or nullptr when the connection went.
    void command(const std::vector<std::string>& args, Done done) {
        // Lives on the heap because hiredis carries just a plain pointer. Exactly one of the two
        // paths below calls and deletes it: the reply callback, or the posted handler when the
        // command was not accepted.
        auto* fn = new Done(std::move(done));
        if (!ctx_ || send(args, [](redisAsyncContext*, void* reply, void* p) {
                auto* f = static_cast<Done*>(p);
                (*f)(static_cast<redisReply*>(reply));
                delete f;
            }, fn) != REDIS_OK) {
            // Posted rather than called here, so `done` does not run inside command() and a caller
            // may finish its own work first, such as looping over codes_.
            asio::post(ioc_, [fn] {
                (*fn)(nullptr);
                delete fn;
            });
        }
    }

    // Subscribes; every message and confirmation goes to `each` (nullptr once the link went).
    void subscribe(const std::vector<std::string>& args, Done each) {
        // Set before sending, as one handler serves the confirmations of both channels and the
        // messages that follow.
        on_message_ = std::move(each);
        if (ctx_) send(args, [](redisAsyncContext*, void* reply, void* p) {
            auto* self = static_cast<Link*>(p);
            if (self->on_message_) self->on_message_(static_cast<redisReply*>(reply));
        }, this);
    }

    // Ends once the replies awaited are in.
    void disconnect() {
        // hiredis takes no new commands after this, so a last command has to be queued before it.
        if (ctx_) redisAsyncDisconnect(ctx_);
    }
    // Ends now; awaited replies get nullptr.
    void close() {
        // Called from within a hiredis callback, the context is freed after that callback returns;
        // otherwise freed() has run by the time this returns. On an already ended link it does
        // nothing.
        if (ctx_) redisAsyncFree(ctx_);
    }
    bool alive() const { return ctx_ != nullptr; }

private:
    // `wanted` is what hiredis last asked for, `armed` whether an async_wait is outstanding. They
    // differ when hiredis loses interest during a wait; asking again before that wait ends reuses
    // it instead of starting a second one.
    struct Interest {
        bool wanted = false;
        bool armed = false;
    };

    // Passes lengths along with the pointers, so arguments may hold any bytes, including zeros and
    // newlines. hiredis formats the command into its own buffer before returning, so `args` need
    // not outlive the call.
    int send(const std::vector<std::string>& args, redisCallbackFn* fn, void* p) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return redisAsyncCommandArgv(ctx_, fn, p, static_cast<int>(args.size()), argv.data(), lens.data());
    }

    void want_read() { want(reading_, true); }
    void want_write() { want(writing_, false); }

    // Turns hiredis's standing interest into one-shot waits. Asio just reports that the socket is
    // ready; the reading and writing itself is done by hiredis. The handler holds the Link, which
    // keeps the reference to `i` valid.
    void want(Interest& i, bool reading) {
        i.wanted = true;
        if (i.armed || !ctx_) return;
        i.armed = true;
        socket_.async_wait(reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                           [self = shared_from_this(), &i, reading](error_code ec) {
                               // Cleared before hiredis runs, because its handler may ask for the
                               // same event again and must then be able to arm a new wait. In that
                               // case the call at the end finds `armed` set and adds none.
                               i.armed = false;
                               // Releasing the socket ends a wait with an error, but a wait that
                               // had already completed may still be queued; the check of ctx_
                               // covers that one.
                               if (ec || !self->ctx_ || !i.wanted) return;
                               if (reading) redisAsyncHandleRead(self->ctx_);
                               else redisAsyncHandleWrite(self->ctx_);
                               // Still wanted (and still there): wait again.
                               if (self->ctx_ && i.wanted) self->want(i, reading);
                           });
    }

    // hiredis freed the context (an error, or close()): the socket is its to close.
    void freed() {
        // Runs as the cleanup hook, while the context is still readable, so the error text is
        // taken before ctx_ is cleared. A reason stored by the connect callback wins over it.
        if (!ctx_) return;
        if (why_.empty()) why_ = ctx_->errstr[0] ? ctx_->errstr : "connection closed";
        ctx_ = nullptr;
        reading_.wanted = writing_.wanted = false;
        if (socket_.is_open()) socket_.release();
        // Posted so that `gone`, which may drop links and open new ones, runs after hiredis has
        // finished freeing. Moving self_ into the handler ends the Link's hold on itself; it is
        // destroyed after the handler unless its owner still has it.
        asio::post(ioc_, [self = std::move(self_)] {
            if (self->gone_) self->gone_(self->why_);
        });
    }

public:
    // Cuts the link off from its owner before close(). The two callbacks hold a plain pointer to
    // the owner, and a late `gone` would be taken for the loss of the connection opened since.
    // Callbacks of awaited commands stay and still get nullptr.
    void forget() { gone_ = nullptr; on_message_ = nullptr; }

private:
    asio::io_context& ioc_;
    redisAsyncContext* ctx_ = nullptr;
    asio::posix::stream_descriptor socket_;
    std::function<void(std::string)> gone_;
    Done on_message_;
    std::string why_;
    Interest reading_, writing_;
    std::shared_ptr<Link> self_;
};

class RedisCluster final : public Cluster, public Directory {
public:
    RedisCluster(Shared& shared, cluster::Address address)
        : shared_(shared), address_(std::move(address)), resolver_(shared.ioc), tick_(shared.ioc), retry_(shared.ioc) {
        shared_.hub.set_directory(this);
    }
    ~RedisCluster() override {
        // Withdrawn before the links close, because closing answers awaited claims with nullptr
        // and their callbacks go into the hub, which should no longer reach this object by then.
        shared_.hub.set_directory(nullptr);
        drop_links();
    }

    // ---- Cluster ----

    void start() override { connect(); }

    // With Redis up, the command link is closed gently so that the DEL still gets out. Its end
    // arrives in lost(), which cancels the patience timer; without an answer the timer drops the
    // links after 2 s.
    void stop() override {
        stopping_ = true;
        tick_.cancel();
        retry_.cancel();
        resolver_.cancel();
        if (!up_) return drop_links();
        // Its members leave the others' lists at once rather than at the expiry.
        sub_->forget();
        sub_->close();
        cmd_->command({"DEL", cluster::instance_key(name_)}, [](redisReply*) {});
        cmd_->disconnect();
        // A Redis that does not answer must not keep the program from ending.
        retry_.expires_after(stop_patience);
        retry_.async_wait([this](error_code ec) {
            if (!ec) drop_links();
        });
    }

    // Empty means Redis is reachable. Before the first attempt has ended the text is "redis
    // unavailable: connecting".
    std::string trouble() const override { return up_ ? std::string() : "redis unavailable: " + trouble_; }

    void metrics(std::ostream& out) const override {
        auto metric = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
            out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n' << name << ' ' << value << '\n';
        };
        metric("tarvo_redis_up", "gauge", "Whether the instance reaches Redis.", up_ ? 1 : 0);
        metric("tarvo_redis_errors_total", "counter", "Connections to Redis lost or refused, and commands that failed.", errors_);
        metric("tarvo_redis_reconnects_total", "counter", "Times the instance reached Redis again after losing it.", reconnects_);
        metric("tarvo_messages_forwarded_total", "counter", "Messages sent to the instance holding their receiver.", forwarded_);
        metric("tarvo_messages_from_instances_total", "counter", "Messages from other instances delivered here.", received_);
    }

    // ---- Directory ----

    bool available() const override { return up_; }

    void claim(std::uint64_t ticket, std::string_view code, std::string_view id, const std::optional<KeptBinding>& fresh) override {
        const std::string key = cluster::id_key(code, id);
        std::vector<std::string> args = {"4", cluster::binding_name(key), cluster::holder_key(key), cluster::pair_requests_key(key),
                                         std::string(cluster::bindings_key)};
        args.push_back(fresh ? cluster::token_text(fresh->token) : "");
        args.push_back(fresh ? address_of(*fresh) : "");
        args.push_back(std::to_string(fresh_keep_ms() + held_slack_ms));
        args.push_back(cluster::instance_key(""));
        args.push_back(name_);
        append_limits(args);
        eval(claim_script, std::move(args), [this, ticket, key](redisReply* r) {
            const auto reply = replies::read_claim(r);
            if (reply) {
                // The id may come from another instance, where it spent its rate.
                pair_requests_counted(key, reply->window);
            } else {
                failed("a claim of an id", r);
            }
            // No answer refuses the join as unavailable.
            shared_.hub.claimed(ticket, reply ? std::optional(reply->answer) : std::nullopt, Clock::now());
            shared_.after_hub();
        });
    }

    void held(std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
              const std::optional<KeptBinding>& binding, bool returned) override {
        write_entry(code, id, name, peer, binding, returned);
        notify(cluster::group_key(code));
    }

    void released(std::string_view code, std::string_view id, const std::optional<TokenHash>& binding) override {
        if (!up_) return;  // a fresh name at the reconnect leaves what this one wrote behind
        const std::string group = cluster::group_key(code), key = cluster::id_key(code, id);
        ignore("a departure", {"HDEL", cluster::members_key(group), name_ + "/" + key});
        ignore_script("a departure", drop_script, {"1", cluster::holder_key(key), name_, "0"});
        if (binding) release(key, *binding, fresh_keep_ms(), shared_.options.reservation.count());
        notify(group);
    }

    void unbind(std::string_view code, std::string_view id, const TokenHash& binding) override {
        if (up_) release(cluster::id_key(code, id), binding, 0, 0);
    }

    void take(const std::string& instance, std::string_view code, std::string_view id) override {
        if (!up_) return;
        ignore("a takeover", {"PUBLISH", cluster::inbox_channel(instance), "t\n" + cluster::group_key(code) + "\n" + std::string(id)});
    }

    void forward(const std::string& instance, std::string_view code, std::string_view receiver, std::string_view text) override {
        if (!up_) return;
        ++forwarded_;
        std::string message = "f\n" + cluster::group_key(code) + "\n";
        message.append(receiver).append("\n").append(text);
        ignore("forwarding a message", {"PUBLISH", cluster::inbox_channel(instance), std::move(message)});
    }

    // From here on, notices, inbox messages and late read_group() replies for the group find no
    // code and are dropped.
    void group_ended(std::string_view code) override { codes_.erase(cluster::group_key(code)); }

    bool pair_request(std::string_view code, std::string_view sender) override {
        const std::string key = cluster::id_key(code, sender);
        const auto now = Clock::now();
        if (auto it = spent_.find(key); it != spent_.end()) {
            if (now < it->second) return false;
            spent_.erase(it);
        }
        if (!up_) return true;  // the connection's own budget still applies
        eval(count_script, {"1", cluster::pair_requests_key(key), std::to_string(pair_window_ms)}, [this, key](redisReply* r) {
            if (const auto window = replies::read_pair_window(r)) pair_requests_counted(key, *window);
            else failed("counting a pair request", r);
        });
        return true;
    }

private:
    void pair_requests_counted(const std::string& key, const replies::PairWindow& w) {
        if (w.count >= static_cast<long long>(shared_.options.pair_request_rate) && w.left_ms > 0) {
            spent_[key] = Clock::now() + std::chrono::milliseconds(std::min<long long>(w.left_ms, pair_window_ms));
        }
    }

    std::int64_t fresh_keep_ms() const { return std::min<std::int64_t>(fresh_binding_keep_ms, shared_.options.reservation.count()); }

    std::string address_of(const KeptBinding& b) const { return b.address ? cluster::address_text(*b.address) : ""; }

    // The share key prefix and the limits, as the binding scripts take them last.
    void append_limits(std::vector<std::string>& args) const {
        args.push_back(cluster::share_key(""));
        args.push_back(std::to_string(shared_.options.max_reservations));
        args.push_back(std::to_string(shared_.options.max_reservations_per_address));
    }

    void release(const std::string& key, const TokenHash& binding, std::int64_t fresh_ms, std::int64_t returned_ms) {
        ignore_script("releasing a binding", release_script,
                      {"2", cluster::binding_name(key), std::string(cluster::bindings_key), cluster::token_text(binding),
                       std::to_string(fresh_ms), std::to_string(returned_ms), cluster::share_key("")});
    }

    void ignore(const char* what, const std::vector<std::string>& args) {
        cmd_->command(args, [this, what](redisReply* r) {
            if (!replies::succeeded(r)) failed(what, r);
        });
    }

    // Runs a script on the command link: `args` are the number of keys, the keys and the other
    // arguments. A Redis that does not know the script yet (restarted, flushed) is sent its text.
    void eval(const Script& script, std::vector<std::string> args, Link::Done done) {
        args.insert(args.begin(), {"EVALSHA", script.sha});
        cmd_->command(args, [this, &script, args, done = std::move(done)](redisReply* r) mutable {
            if (!replies::unknown_script(r) || !cmd_) return done(r);
            args[0] = "EVAL";
            args[1] = script.body;
            cmd_->command(args, std::move(done));
        });
    }

    void ignore_script(const char* what, const Script& script, std::vector<std::string> args) {
        eval(script, std::move(args), [this, what](redisReply* r) {
            if (!replies::succeeded(r)) failed(what, r);
        });
    }

    // Counted always; each kind logged again only a while after its last line, so that a Redis
    // refusing every write does not flood the log. A missing reply is the lost connection's,
    // which lost() tells.
    void failed(const char* what, const redisReply* r) {
        ++errors_;
        if (!r) return;
        const std::string why = replies::failure_of(r);
        const auto now = Clock::now();
        // Kinds are few (a handful of commands, the errors Redis gives), unless Redis makes up texts.
        if (failures_logged_.size() > 64) failures_logged_.clear();
        auto [it, first] = failures_logged_.try_emplace(std::string(what) + '\n' + why, now);
        if (!first && now - it->second < failure_log_interval) return;
        it->second = now;
        log_line("redis: %s failed: %s", what, why.c_str());
    }

    void notify(const std::string& group) {
        if (up_) ignore("telling of a change", {"PUBLISH", std::string(cluster::changes_channel), group});
    }

    // Lists the id as held here, and keeps it and its binding stored while it is.
    void write_entry(std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                     const std::optional<KeptBinding>& binding, bool returned) {
        const std::string group = cluster::group_key(code), key = cluster::id_key(code, id);
        codes_.try_emplace(group, code);
        if (!up_) return;
        const std::string sealed = cluster::seal(code, cluster::entry_text({std::string(id), std::string(name), std::string(peer)}));
        const std::string members = cluster::members_key(group);
        ignore("listing a member", {"HSET", members, name_ + "/" + key, sealed});
        ignore("listing a member", {"PEXPIRE", members, std::to_string(members_ttl_ms)});
        ignore("listing a member", {"SET", cluster::holder_key(key), name_, "PX", std::to_string(held_slack_ms)});
        if (!binding) return;
        std::vector<std::string> args = {"2", cluster::binding_name(key), std::string(cluster::bindings_key),
                                         cluster::token_text(binding->token), address_of(*binding),
                                         std::to_string(fresh_keep_ms() + held_slack_ms),
                                         std::to_string(shared_.options.reservation.count() + held_slack_ms), returned ? "1" : "0"};
        append_limits(args);
        ignore_script("keeping a binding", hold_script, std::move(args));
    }

    void write_everything_held() {
        shared_.hub.for_each_held([this](std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                                         const std::optional<KeptBinding>& binding) { write_entry(code, id, name, peer, binding, false); });
    }

    // ---- Connecting ----

    void connect() {
        if (stopping_) return;
        // A new name for each attempt leaves entries written before a loss under a name whose
        // presence is no longer renewed, so other instances stop counting them.
        name_ = fresh_name();
        if (!address_.socket.empty()) return open_links({});
        resolver_.async_resolve(address_.host, std::to_string(address_.port), [this](error_code ec, auto results) {
            if (stopping_ || ec == asio::error::operation_aborted) return;
            if (ec || results.empty()) return lost("cannot resolve " + address_.host);
            // Takes the first address; a later attempt resolves the host again.
            open_links(results.begin()->endpoint().address().to_string());
        });
    }

    // Each link logs in and picks its database; the command link then learns the shared address
    // salt and tells that the instance lives, the other subscribes. Any refusal ends the attempt,
    // and lost() tries again later.
    void open_links(const std::string& ip) {
        auto gone = [this](std::string why) { lost("lost the connection: " + why); };
        cmd_ = std::make_shared<Link>(shared_.ioc, gone);
        sub_ = std::make_shared<Link>(shared_.ioc, gone);
        if (!cmd_->open(ip, address_.port, address_.socket) || !sub_->open(ip, address_.port, address_.socket)) {
            return lost("cannot connect");
        }
        ready_ = 0;
        for (Link* link : {cmd_.get(), sub_.get()}) {
            if (!address_.password.empty()) link->command({"AUTH", address_.password}, [this](redisReply* r) { setup_done(r); });
            if (address_.db != 0) link->command({"SELECT", std::to_string(address_.db)}, [this](redisReply* r) { setup_done(r); });
        }
        eval(salt_script, {"1", std::string(cluster::salt_key), cluster::salt_text(shared_.hub.address_salt())}, [this](redisReply* r) {
            const auto salt = replies::read_salt(r);
            if (!salt) return refused(r);
            shared_.hub.set_address_salt(*salt);
        });
        cmd_->command({"SET", cluster::instance_key(name_), "1", "PX", std::to_string(cluster::presence_expiry_ms)},
                      [this](redisReply* r) {
                          if (setup_done(r)) link_ready();
                      });
        sub_->subscribe({"SUBSCRIBE", std::string(cluster::changes_channel), cluster::inbox_channel(name_)},
                        [this](redisReply* r) { on_pushed(r); });
    }

    // Whether a step of setting up answered OK.
    bool setup_done(redisReply* r) {
        if (replies::refusal_of(r).empty()) return true;
        refused(r);
        return false;
    }

    // Redis answered, but not as it should: this attempt ends. None: the connection went, which
    // its link tells.
    void refused(redisReply* r) {
        if (r) lost("refused: " + replies::failure_of(r));
    }

    void link_ready() {
        if (++ready_ < 2) return;
        const bool again = ever_up_;
        up_ = ever_up_ = true;
        up_since_ = Clock::now();
        trouble_.clear();
        if (again) ++reconnects_;
        log_line("redis: %s as instance %s", again ? "reached again" : "connected", name_.c_str());
        if (!previous_name_.empty()) ignore("forgetting the last run", {"DEL", cluster::instance_key(previous_name_)});
        // Whatever Redis lost, it learns again from what is held here.
        write_everything_held();
        for (const auto& [group, code] : codes_) notify(group);
        last_rewrite_ = Clock::now();
        arm_tick(0ms);
    }

    void on_pushed(redisReply* r) {
        const auto pushed = replies::read_pushed(r);
        switch (pushed.kind) {
            case replies::Pushed::Kind::refused: return refused(r);
            case replies::Pushed::Kind::subscribed:
                // Both channels confirmed: the inbox is the second.
                if (pushed.channels == 2) link_ready();
                return;
            case replies::Pushed::Kind::message:
                if (pushed.channel == cluster::changes_channel) {
                    if (auto it = codes_.find(std::string(pushed.payload)); it != codes_.end()) read_group(it->first);
                    return;
                }
                return on_inbox(pushed.payload);
            case replies::Pushed::Kind::other: return;
        }
    }

    void on_inbox(std::string_view payload) {
        const auto m = replies::read_inbox(payload);
        if (!m) return;
        auto it = codes_.find(std::string(m->group));
        if (it == codes_.end()) return;
        // Copies: what the hub does next may end the group here, and its entry with it.
        const std::string group = it->first, code = it->second;
        if (m->kind == 't') {
            shared_.hub.taken_elsewhere(code, m->receiver, Clock::now());
            shared_.after_hub();
            // Its holder key and binding are the new holder's already; only the entry goes.
            ignore("a takeover", {"HDEL", cluster::members_key(group), name_ + "/" + cluster::id_key(code, m->receiver)});
            notify(group);
            return;
        }
        if (shared_.hub.deliver_forwarded(code, m->receiver, m->text)) ++received_;
    }

    void read_group(const std::string& group) {
        eval(read_script, {"1", cluster::members_key(group), cluster::instance_key("")}, [this, group](redisReply* r) {
            const auto fields = replies::read_members(r);
            if (!fields) return failed("reading a group", r);
            auto it = codes_.find(group);
            if (it == codes_.end()) return;
            shared_.hub.set_remote(it->second, replies::remote_members(it->second, name_, *fields), Clock::now());
            shared_.after_hub();
        });
    }

    // Every presence interval: tells that the instance lives and reads the groups it serves.
    void arm_tick(std::chrono::milliseconds after) {
        tick_.expires_after(after);
        tick_.async_wait([this](error_code ec) {
            if (ec || stopping_ || !up_) return;
            if (beats_unanswered_ >= 2) return lost("no answer");
            ++beats_unanswered_;
            cmd_->command({"SET", cluster::instance_key(name_), "1", "PX", std::to_string(cluster::presence_expiry_ms)},
                          [this](redisReply* r) {
                              // Refused (a full Redis, a replica): the others would soon take it for
                              // dead, so it stops counting on them until it is let in again.
                              if (setup_done(r)) beats_unanswered_ = 0;
                          });
            for (const auto& [group, code] : codes_) read_group(group);
            std::erase_if(spent_, [now = Clock::now()](const auto& e) { return e.second <= now; });
            if (Clock::now() - last_rewrite_ >= rewrite_interval) {
                last_rewrite_ = Clock::now();
                write_everything_held();
            }
            arm_tick(std::chrono::milliseconds(cluster::presence_interval_ms));
        });
    }

    // ---- Losing it ----

    void lost(const std::string& why) {
        if (stopping_) {
            retry_.cancel();  // the last link ended
            return;
        }
        const bool was_up = up_;
        if (!was_up && retry_armed_) return;  // the other link of the same attempt
        if (was_up && Clock::now() - up_since_ >= lasting_connection) {
            backoff_ = first_retry;
            logged_trouble_.clear();
        }
        ++errors_;
        up_ = false;
        trouble_ = why;
        beats_unanswered_ = 0;
        previous_name_ = name_;
        tick_.cancel();
        drop_links();
        // A Redis refusing every attempt the same way is logged once, not at every retry.
        if (why != logged_trouble_) log_line("redis: %s; retrying", why.c_str());
        logged_trouble_ = why;
        retry_armed_ = true;
        retry_.expires_after(backoff_);
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, last_retry);
        retry_.async_wait([this](error_code ec) {
            retry_armed_ = false;
            if (!ec) connect();
        });
    }

    void drop_links() {
        for (auto* link : {&cmd_, &sub_}) {
            if (!*link) continue;
            (*link)->forget();
            (*link)->close();
            // Gives up this object's share only. A Link whose context hiredis has yet to free is
            // kept by its own self_ until freed() has run.
            link->reset();
        }
    }

    Shared& shared_;
    cluster::Address address_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer tick_;
    asio::steady_timer retry_;
    std::shared_ptr<Link> cmd_, sub_;
    std::string name_, previous_name_;
    std::string trouble_ = "connecting";
    std::string logged_trouble_;
    std::unordered_map<std::string, Clock::time_point> failures_logged_;  // what failed and why -> when last logged
    std::unordered_map<std::string, std::string> codes_;  // group key -> code, groups served here
    // Ids whose pair requests used up their shared rate, until the window ends.
    std::unordered_map<std::string, Clock::time_point> spent_;
    std::chrono::milliseconds backoff_ = first_retry;
    Clock::time_point last_rewrite_{};
    Clock::time_point up_since_{};
    int ready_ = 0;
    int beats_unanswered_ = 0;
    bool up_ = false;
    bool ever_up_ = false;
    bool retry_armed_ = false;
    bool stopping_ = false;
    std::uint64_t errors_ = 0, reconnects_ = 0, forwarded_ = 0, received_ = 0;
};

}  // namespace

// Throws when the address does not parse, with the parser's reason in the message. The object
// returned is registered with the hub but does not connect until start(); `shared` must outlive
// it.
std::unique_ptr<Cluster> make_redis_cluster(Shared& shared) {
    std::string why;
    auto address = cluster::parse_address(shared.options.redis, why);
    if (!address) throw std::runtime_error("--redis: " + why);
    return std::make_unique<RedisCluster>(shared, std::move(*address));
}

}  // namespace tarvo::server
