#pragma once
// What instances of one service share through Redis, as pure functions: key names, the sealed
// form of a member entry, the token hash as text, the decision on a join of an id this instance
// does not hold, and the --redis address. Neither group codes, ids nor tokens appear in a key or
// a stored value in clear: keys are hashes, member entries are sealed under a key derived from
// the group code (only an instance serving that group can open them), tokens are salted hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding.hpp"

namespace tarvo::server::cluster {

// The hex hash naming a group in keys and messages.
std::string group_key(std::string_view code);
// The hex hash naming an id of a group (the state file's binding key).
std::string id_key(std::string_view code, std::string_view id);

// Redis keys. `instance` names one run of one instance (a fresh name after each reconnect).
std::string instance_key(std::string_view instance);   // exists while the instance is alive
std::string members_key(std::string_view group);       // hash: "instance/idkey" -> sealed entry
std::string holder_key(std::string_view id);           // the instance holding the id
std::string binding_name(std::string_view id);         // hash: the token hash the id is bound to (t),
                                                       // the address it counts against (a), returned (r)
std::string pair_requests_key(std::string_view id);    // the id's pair requests in this minute
std::string share_key(std::string_view address);       // sorted set: the bindings an address made, by expiry
inline constexpr std::string_view bindings_key = "tarvo:bindings";  // sorted set: every binding, by expiry
inline constexpr std::string_view salt_key = "tarvo:salt";  // the salt every instance tags addresses under
std::string inbox_channel(std::string_view instance);   // messages for the instance's connections
inline constexpr std::string_view changes_channel = "tarvo:changes";  // a group's members changed

// How long an instance counts as alive after its last refresh, and how often it refreshes.
// Members of an instance that died leave the others' peer lists within expiry + interval.
inline constexpr std::int64_t presence_expiry_ms = 9000;
inline constexpr std::int64_t presence_interval_ms = 3000;

// AES-256-GCM under a key derived from the group code: hex of nonce, text and tag.
std::string seal(std::string_view code, std::string_view plain);
std::optional<std::string> unseal(std::string_view code, std::string_view sealed);

// One member as another instance lists it.
struct Entry {
    std::string id, name, peer;
    bool operator==(const Entry&) const = default;
};
std::string entry_text(const Entry& e);
std::optional<Entry> parse_entry(std::string_view text);

std::string token_text(const TokenHash& h);
std::optional<TokenHash> parse_token(std::string_view text);
std::string address_text(const AddressTag& a);
std::string salt_text(const AddressSalt& s);
std::optional<AddressSalt> parse_salt(std::string_view text);

// A join of an id this instance does not hold, given what Redis says about it: the hash it is
// bound to (none: not bound) and whether a live instance holds it.
enum class Claim : std::uint8_t { join, take_over, refuse };
Claim decide(const std::optional<std::string_view>& token, const std::optional<TokenHash>& bound, bool held_elsewhere);

// redis://[:password@]host[:port][/db], or a unix socket: unix:///path[?db=N] or a bare path.
struct Address {
    std::string host;
    std::uint16_t port = 6379;
    std::string socket;  // set: a unix socket instead of host and port
    std::string password;
    unsigned db = 0;
};
std::optional<Address> parse_address(std::string_view url, std::string& why);

}  // namespace tarvo::server::cluster
