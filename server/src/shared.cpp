/*
 * Keeps what the server's connections have in common and does the upkeep around the hub. Each live
 * Slot counts one connection in `open` and `per_address`, and admission decides from those
 * counters. after_hub belongs after work on the hub: it arms one timer for member lists that are
 * due and one for writing changed bindings to the state file. With a cluster set, the state file
 * is neither read nor written. Nothing here takes a lock, so all of it has to run on the thread
 * that drives the io_context.
 */
#include "shared.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvo::server {

namespace asio = boost::asio;
using Clock = Hub::Clock;

namespace {

// A file of exactly this size is still read; load_state holds the whole text in memory, so a
// larger one is turned down before anything is allocated for it.
constexpr std::size_t state_file_limit = 256 * 1024 * 1024;

Limits hub_limits(const Options& o) {
    Limits l;
    l.max_frame = o.max_frame;
    l.max_ids = o.max_ids;
    l.max_group = o.max_group;
    l.list_delay = o.list_delay;
    l.reservation = o.reservation;
    l.max_reservations = o.max_reservations;
    l.max_reservations_per_address = o.max_reservations_per_address;
    l.budget.messages = {static_cast<double>(o.message_rate), static_cast<double>(o.message_burst)};
    // The option is per minute and the budget per second, with a full minute's worth as the burst:
    // 30 becomes 0.5 a second and a burst of 30. The cast comes before the division to keep the
    // fraction.
    l.budget.pair_requests = {static_cast<double>(o.pair_request_rate) / 60, static_cast<double>(o.pair_request_rate)};
    l.ice = o.ice;
    return l;
}

// Handed to the hub beside Clock's time when state is stored and restored. Unlike the readings of
// a steady clock, wall time still means the same in a later process.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void log_line(const char* fmt, ...) {
    char line[512];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::size_t n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    va_list ap;
    va_start(ap, fmt);
    // The size passed leaves one byte spare for the line break. The time stamp takes 21
    // characters, so a message has room for 489 and its terminator.
    const int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full message would have had, so a cut one has to be
    // clamped: at 1000, n becomes 510, and the line break replaces the terminator there. A
    // formatting error counts as an empty message.
    n = std::min(sizeof line - 2, n + static_cast<std::size_t>(m < 0 ? 0 : m));
    line[n++] = '\n';
    // One write for the whole line, so that its parts are not written separately.
    std::fwrite(line, 1, n, stderr);
}

const char* to_string(ConnectionRefusal r) {
    switch (r) {
        case ConnectionRefusal::max_connections: return "max-connections";
        case ConnectionRefusal::max_per_address: return "max-per-address";
        // Named instead of using a default, so that a compiler that checks switches can point out
        // a new value without a text.
        case ConnectionRefusal::count_: break;
    }
    return "?";
}

const char* to_string(HttpTimeout t) {
    switch (t) {
        case HttpTimeout::header: return "header";
        case HttpTimeout::idle: return "idle";
        case HttpTimeout::write: return "write";
        case HttpTimeout::count_: break;
    }
    return "?";
}

// Counts without looking at the limits, so admission has to be asked before a Slot is made.
Slot::Slot(Shared& shared, const asio::ip::address& key) : shared_(&shared), key_(key) {
    ++shared.open;
    ++shared.per_address[key];
}

// The source is left without a Shared, which makes its release do nothing; the connection stays
// counted once.
Slot::Slot(Slot&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)), key_(other.key_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
    // Moving a slot onto itself would otherwise release its count and leave it empty while the
    // connection is still open.
    if (this != &other) {
        release();
        shared_ = std::exchange(other.shared_, nullptr);
        key_ = other.key_;
    }
    return *this;
}

void Slot::release() {
    if (!shared_) return;
    --shared_->open;
    // The constructor made this entry under the same key, and it stays until its count reaches
    // zero, so find succeeds. Erasing it then keeps the map to addresses with open connections.
    auto it = shared_->per_address.find(key_);
    if (--it->second == 0) shared_->per_address.erase(it);
    shared_ = nullptr;
}

Shared::Shared(asio::io_context& ioc, Options opts)
    : ioc(ioc),
      options(std::move(opts)),
      hub(hub_limits(options)),
      max_connections(options.max_connections),
      list_timer(ioc),
      save_timer(ioc) {}

// Puts the session at the head of the list without taking ownership. s->prev is not written, so it
// must be null on entry.
void Shared::link(Session* s) {
    s->next = sessions;
    if (sessions) sessions->prev = s;
    sessions = s;
}

// Only for a session that is in the list. One without a predecessor is taken for the head, so a
// second call for the same session would reset `sessions` to null and lose the others.
void Shared::unlink(Session* s) {
    if (s->prev) s->prev->next = s->next; else sessions = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

asio::ip::address Shared::address_key(const asio::ip::address& a) {
    if (!a.is_v6()) return a;
    const auto v6 = a.to_v6();
    // An IPv4 client arriving on an IPv6 socket is counted together with the same client arriving
    // over IPv4.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    // One IPv6 client usually has a whole /64 to choose from.
    auto bytes = v6.to_bytes();
    // Clears the last 8 of the 16 bytes, so that all addresses of one /64 share a single count.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

// The address is looked up as given and must be in the form the Slots were made with. The overall
// limit comes first and is the one reported when both are met. With a limit of 2, the third
// connection is refused.
std::optional<ConnectionRefusal> Shared::admission(const asio::ip::address& a) const {
    if (open >= max_connections) return ConnectionRefusal::max_connections;
    if (auto it = per_address.find(a); it != per_address.end() && it->second >= options.max_per_address) {
        return ConnectionRefusal::max_per_address;
    }
    return std::nullopt;
}

// Lists are armed in any case, while saving needs a state file, no cluster and a changed binding.
// A save already armed is not postponed by further changes, so steady traffic cannot hold it off.
void Shared::after_hub() {
    arm_lists();
    if (stopping || save_armed || cluster || options.state_file.empty() || !hub.bindings_changed()) return;
    save_armed = true;
    // Changes within a second share one write; a large file (a binding is about 200 bytes) is
    // written less often, at most a minute after a change.
    const std::size_t bindings = hub.reservation_count() + websockets;
    // One second per thousand bindings, within the bounds: 500 gives 1 second, 5,000 gives 5, and
    // 200,000 gives 60.
    save_timer.expires_after(std::chrono::seconds(std::clamp<std::size_t>(bindings / 1000, 1, 60)));
    save_timer.async_wait([this](boost::system::error_code ec) {
        // Cleared on a cancelled wait as well, or no later change could arm the timer again.
        save_armed = false;
        if (!ec && !stopping) save_state();
    });
}

void Shared::arm_lists() {
    if (stopping || lists_armed) return;
    const auto due = hub.next_list_due();
    if (!due) return;
    lists_armed = true;
    list_timer.expires_at(*due);
    list_timer.async_wait([this](boost::system::error_code ec) {
        lists_armed = false;
        if (ec || stopping) return;
        hub.send_due_lists(Clock::now());
        // Waits for the next list, if there is one. lists_armed has to be false by now, or this
        // call would return at once.
        arm_lists();
    });
}

void Shared::save_state() {
    if (cluster || options.state_file.empty()) return;
    const auto now = Clock::now();
    // Done before the snapshot, so that reservations that have run out are not written.
    hub.expire_reservations(now);
    const std::string error = write_file_atomically(options.state_file, to_state_text(hub.stored_state(now, wall_ms())));
    last_save = now;
    if (error.empty()) {
        // Only after a successful write; after a failed one the hub is not told that its changes
        // are on disk.
        hub.bindings_saved();
        if (save_failing) log_line("state file written again");
        save_failing = false;
        return;
    }
    // Logged once per failing spell; the next change tries again.
    if (!save_failing) log_line("state file not written: %s", error.c_str());
    save_failing = true;
}

// `cluster` must be set before this runs, since it decides whether the file is read at all. An
// unusable file is logged and the server starts with no reservations; it is not a reason to stop.
void Shared::load_state() {
    if (cluster) {
        if (!options.state_file.empty()) log_line("reservations live in Redis: the state file is not used");
        return;
    }
    if (options.state_file.empty()) {
        log_line("no state file: id reservations are kept in memory only");
        return;
    }
    std::ifstream in(options.state_file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Tells a file that exists but does not open from a first start. The error_code form does
        // not throw, and a failed check counts as no file.
        if (std::filesystem::exists(options.state_file, ec)) {
            log_line("state file unusable (cannot be opened): starting with no id reservations");
        } else {
            log_line("no state file yet: starting with no id reservations");
        }
        return;
    }
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which becomes size 0 here instead of wrapping round to a huge
    // one.
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
    in.seekg(0);
    std::string text;
    // `why` is both the reason for the log and the flag: once it is set, the later steps are
    // skipped and `state` stays empty.
    std::string why = size > state_file_limit ? "too large" : "";
    if (why.empty()) {
        text.resize(size);
        in.read(text.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in.gcount()) != size) why = "cannot be read";
    }
    std::size_t skipped = 0;
    std::optional<StoredState> state;
    if (why.empty()) state = from_state_text(text, why, skipped);
    if (!state) {
        log_line("state file unusable (%s): starting with no id reservations", why.c_str());
        return;
    }
    const std::size_t kept = hub.restore(*state, Clock::now(), wall_ms());
    log_line("state file read: %zu id reservations kept, %zu malformed entries skipped", kept, skipped);
}

// Writes the Prometheus text format. `metric` writes a complete metric with one value, while
// `family` writes only the header, so its labelled samples have to follow directly.
std::string Shared::metrics() const {
    std::ostringstream out;
    auto metric = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n' << name << ' ' << value << '\n';
    };
    auto family = [&](const char* name, const char* help) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n";
    };
    metric("tarvo_connections", "gauge", "Open WebSocket connections.", websockets);
    metric("tarvo_open_connections", "gauge", "Open connections of any kind.", open);
    metric("tarvo_groups", "gauge", "Groups with at least one connection.", hub.group_count());
    metric("tarvo_messages_relayed_total", "counter", "Messages delivered to the connection holding the receiver.", hub.relayed());
    metric("tarvo_messages_refused_total", "counter", "Messages refused, for every reason.", hub.refused());
    family("tarvo_messages_refused_by_reason_total", "Messages refused, by reason.");
    for (std::size_t i = 0; i < verdict_count; ++i) {
        const auto v = static_cast<Verdict>(i);
        // The verdicts include outcomes that are not refusals; those are left out of this family.
        if (is_refusal(v)) out << "tarvo_messages_refused_by_reason_total{reason=\"" << to_string(v) << "\"} " << hub.verdicts(v) << '\n';
    }
    family("tarvo_connections_refused_total", "Connections refused on arrival, by the limit they met.");
    for (std::size_t i = 0; i < connections_refused.size(); ++i) {
        // The array index is the enum's value, so both must keep the same order for the label to
        // match its count.
        out << "tarvo_connections_refused_total{reason=\"" << to_string(static_cast<ConnectionRefusal>(i)) << "\"} "
            << connections_refused[i] << '\n';
    }
    family("tarvo_reservations_refused_total", "Ids bound to a token that are not kept for it once their holder leaves, by the limit they met.");
    for (std::size_t i = 0; i < static_cast<std::size_t>(ReservationRefusal::count_); ++i) {
        const auto r = static_cast<ReservationRefusal>(i);
        out << "tarvo_reservations_refused_total{reason=\"" << to_string(r) << "\"} " << hub.reservations_refused(r) << '\n';
    }
    family("tarvo_http_timeouts_total", "HTTP connections cut for taking too long, by what they took too long for.");
    for (std::size_t i = 0; i < http_timeouts.size(); ++i) {
        out << "tarvo_http_timeouts_total{kind=\"" << to_string(static_cast<HttpTimeout>(i)) << "\"} " << http_timeouts[i] << '\n';
    }
    metric("tarvo_pair_requests_answered_offline_total", "counter", "Pair requests answered as offline.", answered_offline);
    metric("tarvo_slow_readers_cut_total", "counter", "Connections cut off for not reading.", slow_readers_cut);
    metric("tarvo_over_budget_cut_total", "counter", "Connections closed for sending over their message budget.", over_budget_cut);
    metric("tarvo_connections_replaced_total", "counter", "Connections closed because a newer one of the same holder took their ids.", replaced);
    metric("tarvo_reservations", "gauge", "Ids reserved for the token of a holder that left.", hub.reservation_count());
    metric("tarvo_bindings_kept", "gauge", "Ids kept for their token, held or reserved (what --max-reservations limits; with Redis, counted there).", hub.bindings_kept());
    metric("tarvo_relay_credentials_total", "counter", "Relay (TURN) credentials handed out, first ones and renewals.", hub.ice_credentials());
    if (cluster) cluster->metrics(out);
    return out.str();
}

}  // namespace tarvo::server
