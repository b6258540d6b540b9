/*
 * Derives the hashes that stand in for tokens, for group and id pairs and for addresses, tracks
 * the reservations made under them, and moves such state to and from a file. Reservations keeps
 * claim counts, live entries and a queue of expiries that may hold stale items. A binding is
 * claimed first and added once it becomes a reservation; its claim is given back one time, when
 * the binding ends.
 */
#include "binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>

#include <boost/json.hpp>

namespace json = boost::json;

namespace tarvo::server {
namespace {

constexpr int state_version = 1;

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

template <std::size_t N>
std::string to_hex(const std::array<unsigned char, N>& a) {
    return tarvo::server::to_hex(bytes_of(a));
}

template <std::size_t N>
bool from_hex(std::string_view s, std::array<unsigned char, N>& out) {
    return tarvo::server::from_hex(s, out.data(), N);
}

// Returns false alike for a missing member, a value that isn't a string and malformed hex, so
// callers need a single test.
template <std::size_t N>
bool hex_member(const json::object& o, std::string_view name, std::array<unsigned char, N>& out) {
    const json::value* v = o.if_contains(json::string_view(name.data(), name.size()));
    const json::string* s = v ? v->if_string() : nullptr;
    return s && from_hex(std::string_view(s->data(), s->size()), out);
}

}  // namespace

// Hashes the parts as one stream without separators, so several parts of varying length need a
// delimiter from the caller.
std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts) {
    std::array<unsigned char, 32> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        s[2 * i] = digits[b >> 4];
        s[2 * i + 1] = digits[b & 0xF];
    }
    return s;
}

// Takes exactly 2 * n lowercase digits: "AF" is refused, while "af" gives 10 << 4 | 15 = 175. A
// bad digit midway leaves the bytes before it already written to `out`.
bool from_hex(std::string_view s, unsigned char* out, std::size_t n) {
    if (s.size() != 2 * n) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

TokenHash TokenHash::of(std::string_view token) {
    TokenHash h;
    // Stops the process when no random bytes come, so that no hash is made under a predictable
    // salt.
    if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1) std::abort();
    h.digest = sha256({bytes_of(h.salt), token});
    return h;
}

bool TokenHash::matches(std::string_view token) const {
    const auto d = sha256({bytes_of(salt), token});
    return CRYPTO_memcmp(d.data(), digest.data(), digest.size()) == 0;
}

BindingKey binding_key(std::string_view group, std::string_view id) {
    // The group's length first, so that no two (group, id) pairs hash the same text.
    const std::string length = std::to_string(group.size()) + ":";
    // Group "ab" with id "c" hashes "2:abc", while group "a" with id "bc" hashes "1:abc".
    return sha256({length, group, id});
}

std::size_t BindingKeyHash::operator()(const BindingKey& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

AddressSalt new_address_salt() {
    AddressSalt salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) std::abort();
    return salt;
}

AddressTag address_tag(const AddressSalt& salt, std::string_view grouped_address) {
    const auto digest = sha256({bytes_of(salt), grouped_address});
    AddressTag tag{};
    std::copy_n(digest.begin(), tag.size(), tag.begin());
    return tag;
}

std::size_t AddressTagHash::operator()(const AddressTag& t) const {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return h;
}

const char* to_string(ReservationRefusal r) {
    switch (r) {
        case ReservationRefusal::max_reservations: return "max-reservations";
        case ReservationRefusal::max_per_address: return "max-reservations-per-address";
        case ReservationRefusal::count_: break;
    }
    return "?";
}

// Checks the total before the address and counts up after both pass, so a refusal changes no
// count. Without an address, just the total applies.
std::optional<ReservationRefusal> Reservations::claim(const std::optional<AddressTag>& address) {
    if (claimed_ >= max_) return ReservationRefusal::max_reservations;
    if (address) {
        std::size_t& mine = per_address_[*address];
        if (mine >= max_per_address_) {
            // The lookup above creates a zero entry for a new address. With a per-address maximum
            // of 0 that address is refused at once, and erasing the entry keeps refused addresses
            // from piling up in the map.
            if (mine == 0) per_address_.erase(*address);
            return ReservationRefusal::max_per_address;
        }
        ++mine;
    }
    ++claimed_;
    return std::nullopt;
}

// Undoes one successful claim, so it must be called once per claim and with the same address. That
// address is then sure to be in the map with a count of at least 1, and its entry goes when the
// count reaches zero.
void Reservations::release(const std::optional<AddressTag>& address) {
    --claimed_;
    if (!address) return;
    auto it = per_address_.find(*address);
    if (--it->second == 0) per_address_.erase(it);
}

std::size_t Reservations::claimed_by(const AddressTag& address) const {
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

void Reservations::drop(const BindingKey& key) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        release(it->second.address);
        entries_.erase(it);
    }
}

void Reservations::add(const BindingKey& key, const Entry& entry) {
    // Replacing an entry gives back the old one's claim here, so the caller must hold a separate
    // claim for the new entry.
    drop(key);
    entries_.insert_or_assign(key, entry);
    order_.emplace_back(entry.expires, key);
    // Bounds the stale items in the queue: with 10 entries it is compacted once it passes 84
    // items. The constant 64 keeps small maps from compacting all the time.
    if (order_.size() > 2 * entries_.size() + 64) compact();
}

const Reservations::Entry* Reservations::find(const BindingKey& key, Clock::time_point now) const {
    auto it = entries_.find(key);
    // An entry counts as gone from the very instant it expires, even while it still sits in the
    // map.
    if (it == entries_.end() || it->second.expires <= now) return nullptr;
    return &it->second;
}

std::size_t Reservations::expire(Clock::time_point now) {
    std::size_t n = 0;
    while (!order_.empty() && order_.front().first <= now) {
        auto it = entries_.find(order_.front().second);
        // A queue item counts only if the entry still has that same expiry. If a key was queued
        // for 100, held again and re-added for 160, the item for 100 is popped without touching
        // the entry or its claim.
        if (it != entries_.end() && it->second.expires == order_.front().first) {
            release(it->second.address);
            entries_.erase(it);
            ++n;
        }
        order_.pop_front();
    }
    // Entries restored with a later expiry than newer ones may wait behind them; find() already
    // ignores them, and they go with the next compaction.
    if (n > 0 || order_.size() > 2 * entries_.size() + 64) compact();
    return n;
}

void Reservations::compact() {
    std::deque<std::pair<Clock::time_point, BindingKey>> kept;
    for (const auto& item : order_) {
        auto it = entries_.find(item.second);
        if (it != entries_.end() && it->second.expires == item.first) kept.push_back(item);
    }
    order_.swap(kept);
}

std::string to_state_text(const StoredState& state) {
    json::array list;
    list.reserve(state.bindings.size());
    for (const auto& b : state.bindings) {
        json::object entry{{"key", to_hex(b.key)},
                           {"salt", to_hex(b.token.salt)},
                           {"hash", to_hex(b.token.digest)},
                           {"expires", b.expires_ms}};
        // Without an address the member is left out, not written as null, since the reader expects
        // any "address" it finds to be valid hex.
        if (b.address) entry["address"] = to_hex(*b.address);
        list.push_back(std::move(entry));
    }
    json::object doc{{"version", state_version}, {"addressSalt", to_hex(state.address_salt)}, {"bindings", std::move(list)}};
    return json::serialize(doc) + "\n";
}

std::optional<StoredState> from_state_text(std::string_view text, std::string& why, std::size_t& skipped) {
    skipped = 0;
    json::error_code ec;
    const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) {
        why = "not JSON";
        return std::nullopt;
    }
    const json::object* o = doc.if_object();
    const json::value* version = o ? o->if_contains("version") : nullptr;
    const json::value* list = o ? o->if_contains("bindings") : nullptr;
    if (!version || !version->is_int64() || version->as_int64() != state_version || !list || !list->is_array()) {
        why = "not a state file of this version";
        return std::nullopt;
    }
    StoredState out;
    // Without a salt of its own (an older file) no entry has an address either.
    const bool has_salt = hex_member(*o, "addressSalt", out.address_salt);
    if (!has_salt) out.address_salt = new_address_salt();
    for (const json::value& v : list->as_array()) {
        StoredBinding b;
        const json::object* e = v.if_object();
        const json::value* expires = e ? e->if_contains("expires") : nullptr;
        if (!e || !hex_member(*e, "key", b.key) || !hex_member(*e, "salt", b.token.salt) ||
            !hex_member(*e, "hash", b.token.digest) || !expires || !expires->is_int64()) {
            ++skipped;
            continue;
        }
        if (e->contains("address")) {
            AddressTag tag{};
            // A tag can be compared only under the salt it was made with, so when the file has no
            // readable salt, an entry that carries a tag is skipped whole instead of being loaded
            // without its address.
            if (!has_salt || !hex_member(*e, "address", tag)) {
                ++skipped;
                continue;
            }
            b.address = tag;
        }
        b.expires_ms = expires->as_int64();
        out.bindings.push_back(b);
    }
    return out;
}

std::string write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path temp = path.string() + ".tmp";
    auto failed = [&](const char* what) {
        // The reason is taken first because unlink may overwrite errno.
        const std::string reason = std::string(what) + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return reason;
    };
    // Only the server reads it: it holds token hashes.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed("cannot create the temporary file");
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take just part of the text, so the loop resumes at `done`; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return failed("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        ::close(fd);
        return failed("cannot sync");
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed("cannot rename");
    // The rename itself survives a crash once the folder is synced.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, n);
    // from_chars takes no minus sign for an unsigned type, so "-5" is refused here, as is text
    // without a leading digit.
    if (ec != std::errc{} || p == text.data()) return std::nullopt;
    // Whatever follows the digits is the unit: "90" gives 90,000 ms and "90m" gives 5,400,000,
    // while "90 m" is refused because of the space.
    const std::string_view unit(p, static_cast<std::size_t>(end - p));
    std::uint64_t scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit.empty() || unit == "s") scale = 1000;
    else if (unit == "m") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    else if (unit == "d") scale = 86'400'000;
    else return std::nullopt;
    constexpr std::uint64_t limit = 3650ull * 86'400'000;  // ten years
    // Dividing the limit keeps n * scale from overflowing. For days it is 315,360,000,000 /
    // 86,400,000 = 3650, so "3650d" passes and "3651d" doesn't.
    if (n > limit / scale) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(n * scale));
}

}  // namespace tarvo::server
