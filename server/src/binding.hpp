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

using BindingKey = std::array<unsigned char, 32>;
BindingKey binding_key(std::string_view group, std::string_view id);

struct BindingKeyHash {
    std::size_t operator()(const BindingKey& k) const;  // the key is a hash already
};

// Identifiers whose holder left, each bound to its token until it expires. At most `max` are
// kept: when full, the one expiring first gives way.
class Reservations {
public:
    using Clock = std::chrono::steady_clock;

    explicit Reservations(std::size_t max) : max_(max) {}

    // Returns whether an older reservation was dropped to make room.
    bool add(const BindingKey& key, const TokenHash& token, Clock::time_point expires);
    // The live reservation of `key`, if any.
    const TokenHash* find(const BindingKey& key, Clock::time_point now) const;
    bool contains(const BindingKey& key) const { return entries_.contains(key); }
    void erase(const BindingKey& key) { entries_.erase(key); }
    // Drops expired reservations; returns how many.
    std::size_t expire(Clock::time_point now);

    std::size_t size() const { return entries_.size(); }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, e] : entries_) f(key, e.token, e.expires);
    }

private:
    struct Entry {
        TokenHash token;
        Clock::time_point expires;
    };
    void compact();

    std::size_t max_;
    std::unordered_map<BindingKey, Entry, BindingKeyHash> entries_;
    // Keys in the order they expire (every reservation lasts equally long); entries of keys that
    // were erased or re-added since are skipped when met.
    std::deque<std::pair<Clock::time_point, BindingKey>> order_;
};

// One binding as the state file keeps it; `expires_ms` is wall-clock time (ms since the epoch).
struct StoredBinding {
    BindingKey key{};
    TokenHash token;
    std::int64_t expires_ms = 0;
};

std::string to_state_text(const std::vector<StoredBinding>& bindings);
// The bindings in a state file's text; nothing (with the reason in `why`) when the text is not a
// state file. Single malformed entries are skipped and counted in `skipped`.
std::optional<std::vector<StoredBinding>> from_state_text(std::string_view text, std::string& why,
                                                          std::size_t& skipped);

// Writes through a temporary file in the same folder, synced and renamed over `path`, so that
// a crash leaves either the old file or the new one. Empty on success, else the reason.
std::string write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The reservations option's text: a number with a unit of ms, s, m, h or d (seconds without).
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace tarvo::server
