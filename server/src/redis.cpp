/*
 * Connects one server instance to the others through Redis: it publishes which ids are held here,
 * learns who is held elsewhere and passes messages between instances. A command connection carries
 * writes, scripts and publishes, while a second one stays subscribed to a channel of group changes
 * and to the instance's own inbox. A change notice for a group served here leads to a fresh read
 * of its member hash, which goes to the hub. A periodic tick renews the presence key that marks
 * this instance as alive and reads the groups again, so a lost notice is made up for. Losing a
 * connection drops both, and a retry starts over under a new instance name.
 */
#include "redis.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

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

namespace tarvo::server {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = Hub::Clock;
using namespace std::chrono_literals;

// Held ids and their bindings are stored for this long past the reservation time and written
// again every hour, so that what a dead instance held ends as a reservation would.
constexpr auto rewrite_interval = std::chrono::hours(1);
// Twice the rewrite interval, so a binding in use does not run down into the reservation time.
// With a rewrite after one hour, about the reservation plus one hour is still left on the key when
// it is renewed.
constexpr std::int64_t held_slack_ms = 2 * 3'600'000;
// A group's member hash outlives every entry in it.
constexpr std::int64_t members_ttl_ms = 2 * 24 * 3'600'000;
// The wait doubles with each loss in a row: 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s from there on.
// link_ready() sets it back to 250 ms.
constexpr auto first_retry = 250ms;
constexpr auto last_retry = 5s;
constexpr auto stop_patience = 2s;

// The members of a group whose instance is alive, as field and value pairs; the others go.
constexpr const char* read_script = R"(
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
return out)";

// Who holds an id (an instance that is alive, not this one) and what it is bound to; a fresh
// binding is stored when it is neither held nor bound. Also the id's pair requests in the
// current window and the window's time left.
constexpr const char* claim_script = R"(
local holder = redis.call('GET', KEYS[2])
if holder and (holder == ARGV[4] or redis.call('EXISTS', ARGV[3] .. holder) == 0) then holder = false end
local bound = redis.call('GET', KEYS[1])
if not bound and not holder and ARGV[1] ~= '' then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  bound = ARGV[1]
end
return {holder or '', bound or '', tonumber(redis.call('GET', KEYS[3]) or '0'), redis.call('PTTL', KEYS[3])})";

// Deletes a key only while it holds the value given, and sets the expiry of it otherwise kept.
constexpr const char* drop_script = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[2] == '0' then return redis.call('DEL', KEYS[1]) end
return redis.call('PEXPIRE', KEYS[1], ARGV[2]))";

// Counts one pair request of an id in the current window; the count and the window's time left.
constexpr const char* count_script = R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return {n, redis.call('PTTL', KEYS[1])})";
// The window opens with the first request counted and is not extended by later ones, because
// count_script sets the expiry when INCR returns 1.
constexpr std::int64_t pair_window_ms = 60'000;

// Names one connection attempt of this instance from 64 random bits. Member fields are cut at
// their first '/', so a name must not contain one. Without random bytes the program aborts, since
// two instances sharing a name would take each other's entries for their own.
std::string fresh_name() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The view points into the reply, which hiredis frees after the callback, so it must not be kept
// beyond that. Integers, nil and a null reply give an empty view, which the claim callback reads
// as "no holder" or "not bound".
std::string_view text_of(const redisReply* r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string_view(r->str, r->len) : std::string_view{};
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

// Serves the server as its Cluster (start, stop, state, metrics) and the hub as its Directory.
// Between link_ready() and lost() up_ is true; outside that time writes are skipped, and
// link_ready() makes up for them by writing what the hub holds.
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

    // Asks who holds the id and what it is bound to, and answers the hub later through claimed()
    // with the same ticket. A failed command gives an empty optional, which differs from an answer
    // with no holder and no binding. Uses cmd_ without looking at up_, so available() must hold
    // when it is called.
    void claim(std::uint64_t ticket, std::string_view code, std::string_view id, const std::optional<TokenHash>& fresh) override {
        const std::string key = cluster::id_key(code, id);
        const std::string held_ms = std::to_string(held_ttl_ms());
        cmd_->command({"EVAL", claim_script, "3", cluster::binding_name(key), cluster::holder_key(key),
                       cluster::pair_requests_key(key), fresh ? cluster::token_text(*fresh) : "", held_ms,
                       cluster::instance_key(""), name_},
                      [this, ticket, key](redisReply* r) {
                          std::optional<ClaimAnswer> answer;
                          if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 4) {
                              answer.emplace();
                              answer->holder = text_of(r->element[0]);
                              if (const auto bound = text_of(r->element[1]); !bound.empty()) answer->bound = cluster::parse_token(bound);
                              // The id may come from another instance, where it spent its rate.
                              pair_requests_counted(key, r->element[2]->integer, r->element[3]->integer);
                          } else {
                              ++errors_;
                          }
                          shared_.hub.claimed(ticket, answer, Clock::now());
                          shared_.after_hub();
                      });
    }

    void held(std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
              const std::optional<TokenHash>& binding) override {
        write_entry(code, id, name, peer, binding);
        notify(cluster::group_key(code));
    }

    // Removes the member entry and lets go of the holder key and binding, both through
    // drop_script, so keys that another instance or token has taken over stay as they are. A kept
    // binding gets its expiry cut to the plain reservation time; otherwise 0 deletes it.
    void released(std::string_view code, std::string_view id, const std::optional<TokenHash>& binding, bool kept) override {
        if (!up_) return;  // a fresh name at the reconnect leaves what this one wrote behind
        const std::string group = cluster::group_key(code), key = cluster::id_key(code, id);
        ignore({"HDEL", cluster::members_key(group), name_ + "/" + key});
        ignore({"EVAL", drop_script, "1", cluster::holder_key(key), name_, "0"});
        if (binding) {
            const auto keep_ms = kept ? shared_.options.reservation.count() : 0;
            ignore({"EVAL", drop_script, "1", cluster::binding_name(key), cluster::token_text(*binding), std::to_string(keep_ms)});
        }
        notify(group);
    }

    // The instance addressed handles this in on_inbox(), which tells its hub and removes its own
    // member entry.
    void take(const std::string& instance, std::string_view code, std::string_view id) override {
        if (!up_) return;
        ignore({"PUBLISH", cluster::inbox_channel(instance), "t\n" + cluster::group_key(code) + "\n" + std::string(id)});
    }

    void forward(const std::string& instance, std::string_view code, std::string_view receiver, std::string_view text) override {
        if (!up_) return;
        // Counts messages published, not delivered: Redis keeps nothing for a channel without a
        // subscriber.
        ++forwarded_;
        std::string message = "f\n" + cluster::group_key(code) + "\n";
        message.append(receiver).append("\n").append(text);
        ignore({"PUBLISH", cluster::inbox_channel(instance), std::move(message)});
    }

    // From here on, notices, inbox messages and late read_group() replies for the group find no
    // code and are dropped.
    void group_ended(std::string_view code) override { codes_.erase(cluster::group_key(code)); }

    // Decides at once from counts that earlier replies brought, and has this request counted for
    // the next decision. With a rate of 10, the reply with count 10 puts the id into spent_, and
    // requests after that are refused until the window ends.
    bool pair_request(std::string_view code, std::string_view sender) override {
        const std::string key = cluster::id_key(code, sender);
        const auto now = Clock::now();
        if (auto it = spent_.find(key); it != spent_.end()) {
            if (now < it->second) return false;
            spent_.erase(it);
        }
        if (!up_) return true;  // the connection's own budget still applies
        cmd_->command({"EVAL", count_script, "1", cluster::pair_requests_key(key), std::to_string(pair_window_ms)},
                      [this, key](redisReply* r) {
                          if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
                              ++errors_;
                              return;
                          }
                          pair_requests_counted(key, r->element[0]->integer, r->element[1]->integer);
                      });
        return true;
    }

    void pair_requests_counted(const std::string& key, long long count, long long window_left_ms) {
        // PTTL gives a negative number for a key that is missing or has no expiry, so an id
        // without an open window is not blocked.
        if (count >= static_cast<long long>(shared_.options.pair_request_rate) && window_left_ms > 0) {
            spent_[key] = Clock::now() + std::chrono::milliseconds(window_left_ms);
        }
    }

private:
    // With the default reservation of 30 days this is 2,592,000,000 + 7,200,000 = 2,599,200,000
    // ms, more than a signed 32-bit integer holds.
    std::int64_t held_ttl_ms() const { return shared_.options.reservation.count() + held_slack_ms; }

    void ignore(const std::vector<std::string>& args) {
        cmd_->command(args, [this](redisReply* r) {
            if (!r || r->type == REDIS_REPLY_ERROR) ++errors_;
        });
    }

    void notify(const std::string& group) {
        if (up_) ignore({"PUBLISH", std::string(cluster::changes_channel), group});
    }

    // Lists the id as held here, and keeps it and its binding stored while it is.
    void write_entry(std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                     const std::optional<TokenHash>& binding) {
        const std::string group = cluster::group_key(code), key = cluster::id_key(code, id);
        // Recorded even while Redis is away: codes_ is what turns a group key back into its code,
        // and link_ready() notifies the groups listed in it.
        codes_.try_emplace(group, code);
        if (!up_) return;
        const std::string sealed = cluster::seal(code, cluster::entry_text({std::string(id), std::string(name), std::string(peer)}));
        const std::string members = cluster::members_key(group), held_ms = std::to_string(held_ttl_ms());
        ignore({"HSET", members, name_ + "/" + key, sealed});
        ignore({"PEXPIRE", members, std::to_string(members_ttl_ms)});
        ignore({"SET", cluster::holder_key(key), name_, "PX", held_ms});
        // Written again when Redis lost it; never over another token's.
        if (binding) ignore({"SET", cluster::binding_name(key), cluster::token_text(*binding), "NX", "PX", held_ms});
        // NX leaves an existing key untouched, expiry included, so the renewal needs its own
        // command.
        ignore({"PEXPIRE", cluster::binding_name(key), held_ms});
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

    void open_links(const std::string& ip) {
        auto gone = [this](std::string why) { lost("lost the connection: " + why); };
        cmd_ = std::make_shared<Link>(shared_.ioc, gone);
        // A separate connection, because one that has subscribed accepts hardly any other
        // commands.
        sub_ = std::make_shared<Link>(shared_.ioc, gone);
        if (!cmd_->open(ip, address_.port, address_.socket) || !sub_->open(ip, address_.port, address_.socket)) {
            return lost("cannot connect");
        }
        // Counts two events, in either order: the presence key is stored, and the inbox
        // subscription is confirmed. AUTH and SELECT are queued first, and Redis runs the commands
        // of one connection in order.
        ready_ = 0;
        for (Link* link : {cmd_.get(), sub_.get()}) {
            if (!address_.password.empty()) link->command({"AUTH", address_.password}, [this](redisReply* r) { check_setup(r); });
            if (address_.db != 0) link->command({"SELECT", std::to_string(address_.db)}, [this](redisReply* r) { check_setup(r); });
        }
        cmd_->command({"SET", cluster::instance_key(name_), "1", "PX", std::to_string(cluster::presence_expiry_ms)},
                      [this](redisReply* r) {
                          if (check_setup(r)) link_ready();
                      });
        sub_->subscribe({"SUBSCRIBE", std::string(cluster::changes_channel), cluster::inbox_channel(name_)},
                        [this](redisReply* r) { on_pushed(r); });
    }

    // A null reply means that the link ended; its `gone` callback reports that, so nothing more is
    // done here.
    bool check_setup(redisReply* r) {
        if (r && r->type != REDIS_REPLY_ERROR) return true;
        if (r) lost(std::string("refused: ") + text_of(r).data());
        return false;
    }

    void link_ready() {
        if (++ready_ < 2) return;
        const bool again = ever_up_;
        // Set before the writes below, since write_entry() and notify() send nothing while it is
        // false.
        up_ = ever_up_ = true;
        trouble_.clear();
        backoff_ = first_retry;
        if (again) ++reconnects_;
        log_line("redis: %s as instance %s", again ? "reached again" : "connected", name_.c_str());
        // Without its presence key the earlier name no longer counts as a holder, and read_script
        // removes the entries filed under it.
        if (!previous_name_.empty()) ignore({"DEL", cluster::instance_key(previous_name_)});
        // Whatever Redis lost, it learns again from what is held here.
        shared_.hub.for_each_held([this](std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                                          const std::optional<TokenHash>& binding) { write_entry(code, id, name, peer, binding);
        });
        // Sent after the entries on the same connection, so whoever reads a group because of this
        // notice finds them in place.
        for (const auto& [group, code] : codes_) notify(group);
        last_rewrite_ = Clock::now();
        arm_tick(0ms);
    }

    void on_pushed(redisReply* r) {
        // Confirmations and messages both come as three elements. A null reply is passed over, as
        // the end of the link is reported through `gone`.
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
        const auto kind = text_of(r->element[0]);
        if (kind == "subscribe") {
            // Both channels confirmed: the inbox is the second.
            if (r->element[2]->type == REDIS_REPLY_INTEGER && r->element[2]->integer == 2) link_ready();
            return;
        }
        if (kind != "message") return;
        const auto channel = text_of(r->element[1]);
        const auto payload = text_of(r->element[2]);
        if (channel == cluster::changes_channel) {
            if (auto it = codes_.find(std::string(payload)); it != codes_.end()) read_group(it->first);
            return;
        }
        on_inbox(payload);
    }

    // "f\nGROUP\nRECEIVER\nTEXT": a message to deliver; "t\nGROUP\nID": an id taken elsewhere.
    void on_inbox(std::string_view m) {
        // Splits at the first newlines only. From "f\nG\nbob\nhi\nyou" come the group G, the
        // receiver "bob" and the text "hi\nyou": the text may contain newlines, the group key and
        // receiver may not.
        if (m.size() < 2 || m[1] != '\n') return;
        const char kind = m[0];
        m.remove_prefix(2);
        const auto nl = m.find('\n');
        if (nl == std::string_view::npos) return;
        auto it = codes_.find(std::string(m.substr(0, nl)));
        if (it == codes_.end()) return;
        // Copies: what the hub does next may end the group here, and its entry with it.
        const std::string group = it->first, code = it->second;
        m.remove_prefix(nl + 1);
        if (kind == 't') {
            shared_.hub.taken_elsewhere(code, m, Clock::now());
            shared_.after_hub();
            // Its holder key and binding are the new holder's already; only the entry goes.
            ignore({"HDEL", cluster::members_key(group), name_ + "/" + cluster::id_key(code, m)});
            notify(group);
            return;
        }
        const auto nl2 = m.find('\n');
        if (kind != 'f' || nl2 == std::string_view::npos) return;
        if (shared_.hub.deliver_forwarded(code, m.substr(0, nl2), m.substr(nl2 + 1))) ++received_;
    }

    // Hands the hub the complete list of members held elsewhere, not a difference. Entries of this
    // instance are skipped, as the hub has those itself, and so are entries that do not unseal
    // with the group's code or do not parse.
    void read_group(const std::string& group) {
        cmd_->command({"EVAL", read_script, "1", cluster::members_key(group), cluster::instance_key("")},
                      [this, group](redisReply* r) {
                          if (!r || r->type != REDIS_REPLY_ARRAY) {
                              if (!r || r->type == REDIS_REPLY_ERROR) ++errors_;
                              return;
                          }
                          // Looked up again because the group may have ended here while the reply
                          // was under way.
                          auto it = codes_.find(group);
                          if (it == codes_.end()) return;
                          std::vector<RemoteMember> members;
                          for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
                              const auto field = text_of(r->element[i]);
                              const auto instance = field.substr(0, field.find('/'));
                              if (instance == name_) continue;
                              const auto plain = cluster::unseal(it->second, text_of(r->element[i + 1]));
                              const auto entry = plain ? cluster::parse_entry(*plain) : std::nullopt;
                              if (entry) members.push_back({entry->id, entry->name, entry->peer, std::string(instance)});
                          }
                          shared_.hub.set_remote(it->second, std::move(members), Clock::now());
                          shared_.after_hub();
                      });
    }

    // Every presence interval: tells that the instance lives and reads the groups it serves.
    void arm_tick(std::chrono::milliseconds after) {
        tick_.expires_after(after);
        tick_.async_wait([this](error_code ec) {
            if (ec || stopping_ || !up_) return;
            // A reply sets the counter back to 0. If none comes, the first tick raises it to 1,
            // the second to 2, and the third gives up the connection, which catches a Redis that
            // hangs without closing the socket.
            if (beats_unanswered_ >= 2) return lost("no answer");
            ++beats_unanswered_;
            cmd_->command({"SET", cluster::instance_key(name_), "1", "PX", std::to_string(cluster::presence_expiry_ms)},
                          [this](redisReply* r) {
                              if (r && r->type != REDIS_REPLY_ERROR) beats_unanswered_ = 0;
                          });
            for (const auto& [group, code] : codes_) read_group(group);
            std::erase_if(spent_, [now = Clock::now()](const auto& e) { return e.second <= now; });
            if (Clock::now() - last_rewrite_ >= rewrite_interval) {
                last_rewrite_ = Clock::now();
                shared_.hub.for_each_held([this](std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                                                  const std::optional<TokenHash>& binding) { write_entry(code, id, name, peer, binding);
                });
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
        ++errors_;
        // Cleared before drop_links(), because closing answers awaited commands with nullptr, and
        // a callback that goes into the hub must find Redis marked as unavailable.
        up_ = false;
        trouble_ = why;
        beats_unanswered_ = 0;
        previous_name_ = name_;
        tick_.cancel();
        drop_links();
        // Until the first success each failed attempt is logged; after that the loss is logged
        // once and the failed retries stay silent.
        if (was_up || !ever_up_) log_line("redis: %s; retrying", why.c_str());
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
    // The name in use, and the one given up at the latest loss, whose presence key link_ready()
    // deletes.
    std::string name_, previous_name_;
    std::string trouble_ = "connecting";
    std::unordered_map<std::string, std::string> codes_;  // group key -> code, groups served here
    // Ids whose pair requests used up their shared rate, until the window ends.
    std::unordered_map<std::string, Clock::time_point> spent_;
    std::chrono::milliseconds backoff_ = first_retry;
    Clock::time_point last_rewrite_{};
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
