#pragma once
// The ICE servers the hub hands to each connection: STUN addresses as configured, and TURN
// addresses with short-lived credentials made from a secret the hub shares with the relay (the
// form relays check with a shared secret: the username is "{expiry}:{who}", the credential the
// username signed with HMAC-SHA1 under the secret, in base64). The secret itself never leaves.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::server {

struct IceConfig {
    std::vector<std::string> stun;  // handed out as given
    std::vector<std::string> turn;  // handed out with credentials
    std::string turn_secret;
    std::chrono::seconds turn_ttl{std::chrono::hours(12)};

    bool empty() const { return stun.empty() && turn.empty(); }
    bool has_relay() const { return !turn.empty() && !turn_secret.empty(); }
};

struct TurnCredential {
    std::string username;
    std::string credential;
};

// The credential for `who`, valid until `expiry` (Unix seconds).
TurnCredential turn_credential(std::string_view secret, std::int64_t expiry, std::string_view who);

// The "ice-servers" message for the connection tagged `who` at `now` (Unix seconds).
std::string ice_servers_message(const IceConfig& config, std::int64_t now, std::string_view who);

// Splits a comma-separated list, dropping blanks around and empty entries.
std::vector<std::string> split_list(std::string_view text);

}  // namespace tarvo::server
