#pragma once
// Command line of tarvo-server. Every flag falls back to an environment variable
// (--max-frame to TARVO_SERVER_MAX_FRAME and so on), then to its default.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ice.hpp"

namespace tarvo::server {

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8787;  // 0 picks a free port, printed at start
    std::string tls_cert;
    std::string tls_key;
    std::string release_doc;
    std::string installer;
    // /metrics tells what the service carries: answered on loopback, on this local address too
    // when set, or everywhere with "any".
    std::string metrics_address;
    std::size_t max_frame = 64 * 1024;
    std::size_t max_ids = 4;
    std::size_t max_group = 256;
    std::size_t max_queue = 1024 * 1024;  // bytes waiting for one reader before it is cut off
    std::chrono::seconds ping_interval{30};
    std::chrono::milliseconds list_delay{200};
    // Identifier tokens: how long an id stays bound to its token after its holder left, how many
    // bindings are kept for that (held or reserved; in all and made from one address, an IPv6
    // client counting by its /64; with Redis, by all instances together), and the file that
    // keeps them across restarts (none: memory).
    std::chrono::milliseconds reservation{std::chrono::hours(24 * 30)};
    std::size_t max_reservations = 100'000;
    std::size_t max_reservations_per_address = 64;
    std::string state_file;
    // Connections: all together, and from one address (an IPv6 client counts by its /64).
    std::size_t max_connections = 10'000;
    std::size_t max_per_address = 256;
    // HTTP: the request header must be complete this long after the connection opened (or the
    // previous response went out, for the idle timeout); a response is cut when less than
    // 1 KiB per second of it went out during one write timeout.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // Messages each WebSocket connection may send: per second with a burst, and pair requests
    // per minute (also their burst).
    std::size_t message_rate = 100;
    std::size_t message_burst = 1000;
    std::size_t pair_request_rate = 10;
    // One of many instances sharing groups, routing and bindings through this Redis server:
    // redis://[:password@]host[:port][/db], unix:///path[?db=N] or a socket path. Empty: alone.
    std::string redis;
    // Announce the hub on the local network, as a standing server that installations prefer.
    bool announce = false;
    // ICE servers handed to every connection that joins; TURN ones with credentials made from
    // the secret shared with the relay.
    IceConfig ice;
};

struct ParseResult {
    std::optional<Options> options;  // none: print `message` and exit with `exit_code`
    std::string message;
    int exit_code = 0;
};

// `env` looks a variable up (std::getenv in the program; a table in tests).
ParseResult parse_options(const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& env);

std::string usage();
// "tarvo-server VERSION".
std::string version_text();

}  // namespace tarvo::server
