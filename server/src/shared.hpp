#pragma once
// What every connection of one server shares: the options, the hub, the TLS context, the list of
// live sessions, the connection counts per address, the counters /metrics reports and the timers
// that send peer lists and save the state file. Everything runs on one thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub.hpp"
#include "options.hpp"

namespace tarvo::server {

// One line per event on stderr. Never given message contents, ids, names, tokens or group codes.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A live connection, in whatever role, as the server's sweep and stop see it.
class Session {
public:
    virtual ~Session() = default;
    // Called every ping interval: ping, or end a connection that stayed silent.
    virtual void sweep() {}
    // Ends the connection at once.
    virtual void stop(const char* reason) = 0;
    Session* prev = nullptr;
    Session* next = nullptr;
};

enum class ConnectionRefusal : std::uint8_t { max_connections, max_per_address, count_ };
enum class HttpTimeout : std::uint8_t { header, idle, write, count_ };
const char* to_string(ConnectionRefusal r);
const char* to_string(HttpTimeout t);

struct Shared;

// The instance's link to the other instances of the service, when it is one of many.
class Cluster {
public:
    virtual ~Cluster() = default;
    virtual void start() = 0;
    // After every connection left the hub: tells the others, then lets the loop end.
    virtual void stop() = 0;
    // Why new connections should go to another instance; empty while all is well.
    virtual std::string trouble() const = 0;
    virtual void metrics(std::ostream& out) const = 0;
};

// One open connection in the server's counts, from accept to close; it moves with the
// connection from its HTTP session to its WebSocket session.
class Slot {
public:
    Slot() = default;
    Slot(Shared& shared, const boost::asio::ip::address& key);
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    // The address the connection counts for (see Shared::address_key); none once released.
    const boost::asio::ip::address* key() const { return shared_ ? &key_ : nullptr; }

private:
    Shared* shared_ = nullptr;
    boost::asio::ip::address key_;
};

struct Shared {
    Shared(boost::asio::io_context& ioc, Options opts);

    boost::asio::io_context& ioc;
    Options options;
    Hub hub;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::unique_ptr<Cluster> cluster;  // one of many (--redis); the state file is not used then
    bool stopping = false;

    // Sessions, for the sweep and for stopping.
    Session* sessions = nullptr;
    void link(Session* s);
    void unlink(Session* s);

    // Connection counts. `max_connections` is the option, lowered to what the open-files limit
    // allows. Refused connections get a short answer while fewer than `max_refusing` are being
    // answered; beyond that they are closed at once.
    std::size_t max_connections;
    static constexpr std::size_t max_refusing = 64;
    std::size_t open = 0;
    std::size_t refusing = 0;
    std::unordered_map<boost::asio::ip::address, std::uint32_t> per_address;
    static boost::asio::ip::address address_key(const boost::asio::ip::address& a);
    // Why a new connection from `a` must be refused, if it must.
    std::optional<ConnectionRefusal> admission(const boost::asio::ip::address& a) const;

    // Counters for /metrics.
    std::uint64_t next_number = 1;
    std::uint64_t websockets = 0;
    std::uint64_t slow_readers_cut = 0;
    std::uint64_t over_budget_cut = 0;
    std::uint64_t replaced = 0;
    std::uint64_t answered_offline = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(ConnectionRefusal::count_)> connections_refused{};
    std::array<std::uint64_t, static_cast<std::size_t>(HttpTimeout::count_)> http_timeouts{};
    void count(ConnectionRefusal r) { ++connections_refused[static_cast<std::size_t>(r)]; }
    void count(HttpTimeout t) { ++http_timeouts[static_cast<std::size_t>(t)]; }
    std::string metrics() const;

    // Bytes read from plain sockets land here first; only an unfinished frame is copied into the
    // connection's own buffer, so an idle connection holds no read buffer.
    static constexpr std::size_t scratch_size = 64 * 1024;
    std::unique_ptr<char[]> scratch{new char[scratch_size]};

    // To be called after every call into the hub: schedules the peer lists and the state file.
    void after_hub();
    // Writes the state file now (when there is one).
    void save_state();
    void load_state();

    boost::asio::steady_timer list_timer;
    boost::asio::steady_timer save_timer;
    bool lists_armed = false;
    bool save_armed = false;
    bool save_failing = false;
    std::chrono::steady_clock::time_point last_save{};

private:
    void arm_lists();
};

}  // namespace tarvo::server
