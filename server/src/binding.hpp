#pragma once
// Identifier tokens: which installation an identifier belongs to. A join may carry a token (a
// secret the installation keeps with its identifiers); the identifier is then bound to it while
// held and for a reservation time after its holder leaves. Tokens themselves are never kept:
// only salted hashes, and bindings outside the hub are keyed by a hash of group and id, so the
// state file names neither groups nor ids.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo::server {

// Accepted token lengths, in characters.
inline constexpr std::size_t min_token_chars = 16;
inline constexpr std::size_t max_token_chars = 128;

struct TokenHash {
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> digest{};

    // A hash of `token` under a fresh random salt.
    static TokenHash of(std::string_view token);
    // Whether `token` is the one hashed here (compared in constant time).
    bool matches(std::string_view token) const;
    bool operator==(const TokenHash&) const = default;
};

// SHA-256 of the parts one after the other; bytes as lowercase hex and back.
std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts);
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, unsigned char* out, std::size_t n);

using BindingKey = std::array<unsigned char, 32>;
BindingKey binding_key(std::string_view group, std::string_view id);

struct BindingKeyHash {
    std::size_t operator()(const BindingKey& k) const;  // the key is a hash already
};

// A client address as the reservation limits see it: its grouped form (an IPv4 address, an IPv6
// /64) hashed under a salt the state file keeps, so that neither memory nor the file names it.
using AddressSalt = std::array<unsigned char, 16>;
using AddressTag = std::array<unsigned char, 16>;
AddressSalt new_address_salt();
AddressTag address_tag(const AddressSalt& salt, std::string_view grouped_address);

struct AddressTagHash {
    std::size_t operator()(const AddressTag& t) const;  // the tag is a hash already
};

// Why a binding was not kept for its token.
enum class ReservationRefusal : std::uint8_t { max_reservations, max_per_address, count_ };
const char* to_string(ReservationRefusal r);

// The bindings kept for their token: those of held ids, which become reservations when their
// holder leaves, and the reservations, each until it expires. At most `max` are kept, and at most
// `max_per_address` made from one address. A binding is claimed when it is made; when there is
// no room it is not kept (its id is free once its holder leaves) and nothing kept gives way, so
// that a flood of bindings can never free an id that someone else holds or left reserved.
class Reservations {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        TokenHash token;
        std::optional<AddressTag> address;  // none: from a state file written before addresses were kept
        Clock::time_point expires;
    };

    Reservations(std::size_t max, std::size_t max_per_address) : max_(max), max_per_address_(max_per_address) {}

    // Room for one more binding made from `address`, or why there is none.
    std::optional<ReservationRefusal> claim(const std::optional<AddressTag>& address);
    // Gives back the claim of a binding that is not kept here any longer (with Redis, where a
    // reservation lives once its holder left).
    void unclaim(const std::optional<AddressTag>& address) { release(address); }
    // A claimed binding whose holder left becomes a reservation.
    void add(const BindingKey& key, const Entry& entry);
    // The live reservation of `key`, if any.
    const Entry* find(const BindingKey& key, Clock::time_point now) const;
    bool contains(const BindingKey& key) const { return entries_.contains(key); }
    // The reservation's id is held again: the binding stays claimed by its holder.
    void unreserve(const BindingKey& key) { entries_.erase(key); }
    // Drops the reservation of `key` (one that expired but was not swept yet) and its claim.
    void drop(const BindingKey& key);
    // Drops expired reservations and their claims; returns how many.
    std::size_t expire(Clock::time_point now);

    std::size_t size() const { return entries_.size(); }
    // Bindings kept, held or reserved: all, and those made from `address`.
    std::size_t claimed() const { return claimed_; }
    std::size_t claimed_by(const AddressTag& address) const;
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, e] : entries_) f(key, e);
    }

private:
    void release(const std::optional<AddressTag>& address);
    void compact();

    std::size_t max_;
    std::size_t max_per_address_;
    std::size_t claimed_ = 0;
    std::unordered_map<AddressTag, std::size_t, AddressTagHash> per_address_;
    std::unordered_map<BindingKey, Entry, BindingKeyHash> entries_;
    // Keys in the order they expire (every reservation lasts equally long); entries of keys that
    // were held again or re-added since are skipped when met.
    std::deque<std::pair<Clock::time_point, BindingKey>> order_;
};

// One binding as the state file keeps it; `expires_ms` is wall-clock time (ms since the epoch).
struct StoredBinding {
    BindingKey key{};
    TokenHash token;
    std::int64_t expires_ms = 0;
    std::optional<AddressTag> address;  // hashed under the file's address salt
    bool operator==(const StoredBinding&) const = default;
};

struct StoredState {
    AddressSalt address_salt{};
    std::vector<StoredBinding> bindings;
};

std::string to_state_text(const StoredState& state);
// The state in a state file's text; nothing (with the reason in `why`) when the text is not a
// state file. Single malformed entries are skipped and counted in `skipped`. A file written
// before addresses were kept has no address salt: a fresh one is drawn.
std::optional<StoredState> from_state_text(std::string_view text, std::string& why, std::size_t& skipped);

// Writes through a temporary file in the same folder, synced and renamed over `path`, so that
// a crash leaves either the old file or the new one. Empty on success, else the reason.
std::string write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The reservations option's text: a number with a unit of ms, s, m, h or d (seconds without).
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace tarvo::server
