/*
 * Turns group codes, ids, member entries and token hashes into the text Redis holds, and back, and
 * settles whether a join may take an id. What must be found again is hashed without randomness, so
 * that every instance computes the same key; what must be read back is sealed under a key drawn
 * from the group code. The parse functions mirror the text functions and yield nothing on
 * malformed input. No function here keeps state or talks to Redis, so they may be called in any
 * order.
 */
#include "cluster.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include <boost/json.hpp>

namespace json = boost::json;

namespace tarvo::server::cluster {
namespace {

// GCM's default nonce length, which is why neither seal nor unseal sets a length on the cipher
// context.
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;

std::string hex_of(const std::array<unsigned char, 32>& digest) {
    return to_hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

// The prefix differs from the one in group_key, so the group hash that is visible in Redis is not
// the key that opens the group's entries.
std::array<unsigned char, 32> seal_key(std::string_view code) { return sha256({"tarvo-seal:", code}); }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string group_key(std::string_view code) { return hex_of(sha256({"tarvo-group:", code})); }

// The code goes into the hash with the id, so the same id in two groups gives two keys.
std::string id_key(std::string_view code, std::string_view id) { return hex_of(binding_key(code, id)); }

// The part after the first colon keeps the kinds apart: a holder and a binding of one id hash must
// not land on the same Redis key. Changing a prefix cuts an instance off from those still using
// the old one.
std::string instance_key(std::string_view instance) { return "tarvo:i:" + std::string(instance); }
std::string members_key(std::string_view group) { return "tarvo:g:" + std::string(group); }
std::string holder_key(std::string_view id) { return "tarvo:h:" + std::string(id); }
std::string binding_name(std::string_view id) { return "tarvo:b:" + std::string(id); }
std::string pair_requests_key(std::string_view id) { return "tarvo:p:" + std::string(id); }
std::string share_key(std::string_view address) { return "tarvo:a:" + std::string(address); }
std::string inbox_channel(std::string_view instance) { return "tarvo:to:" + std::string(instance); }

// The result is the hex of nonce, ciphertext and tag in that order: 10 bytes of text make 12 + 10
// + 16 = 38 bytes, so 76 digits. A fresh nonce makes two seals of the same text differ, so entries
// can be compared only after unsealing.
std::string seal(std::string_view code, std::string_view plain) {
    const auto key = seal_key(code);
    std::string out(nonce_bytes + plain.size() + tag_bytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // A nonce used twice under one key breaks GCM, so without random bytes the process stops
    // instead of sealing.
    if (RAND_bytes(bytes, nonce_bytes) != 1) std::abort();
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, m = 0;
    // GCM's ciphertext is as long as its text, so the buffer is sized up front. The tag exists
    // only after the final call, hence the order.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes + nonce_bytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes + nonce_bytes + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, bytes + nonce_bytes + plain.size()) != 1) {
        std::abort();
    }
    return to_hex(out);
}

std::optional<std::string> unseal(std::string_view code, std::string_view sealed) {
    // At least 56 digits, the nonce and tag of an empty text; the subtraction for text_bytes below
    // relies on this to not wrap around.
    if (sealed.size() % 2 != 0 || sealed.size() < 2 * (nonce_bytes + tag_bytes)) return std::nullopt;
    std::string raw(sealed.size() / 2, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
    if (!from_hex(sealed, bytes, raw.size())) return std::nullopt;
    const std::size_t text_bytes = raw.size() - nonce_bytes - tag_bytes;
    const auto key = seal_key(code);
    std::string plain(text_bytes, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, m = 0;
    // The final call compares the tag, so the tag must be set before it. Until it succeeds `plain`
    // holds unverified bytes, which are not returned.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + nonce_bytes,
                          static_cast<int>(text_bytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, bytes + nonce_bytes + text_bytes) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &m) != 1) {
        return std::nullopt;  // another group's entry, or damaged
    }
    return plain;
}

// The position in the array is the format: id, name, peer, as parse_entry reads them. JSON quoting
// lets a name contain quotes or commas.
std::string entry_text(const Entry& e) {
    return json::serialize(json::array{json::string(e.id), json::string(e.name), json::string(e.peer)});
}

// Parse errors come back in `ec` instead of as an exception; anything but an array of exactly
// three strings gives none.
std::optional<Entry> parse_entry(std::string_view text) {
    json::error_code ec;
    const json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
    const json::array* a = ec ? nullptr : v.if_array();
    if (!a || a->size() != 3) return std::nullopt;
    Entry e;
    for (std::size_t i = 0; i < 3; ++i) {
        const json::string* s = (*a)[i].if_string();
        if (!s) return std::nullopt;
        (i == 0 ? e.id : i == 1 ? e.name : e.peer).assign(s->data(), s->size());
    }
    return e;
}

// Salt first, then digest: 32 digits, a colon and 64 digits, 97 characters in all.
std::string token_text(const TokenHash& h) {
    return to_hex({reinterpret_cast<const char*>(h.salt.data()), h.salt.size()}) + ":" +
           to_hex({reinterpret_cast<const char*>(h.digest.data()), h.digest.size()});
}

std::string address_text(const AddressTag& a) { return to_hex({reinterpret_cast<const char*>(a.data()), a.size()}); }

std::string salt_text(const AddressSalt& s) { return to_hex({reinterpret_cast<const char*>(s.data()), s.size()}); }

std::optional<AddressSalt> parse_salt(std::string_view text) {
    AddressSalt s{};
    if (!from_hex(text, s.data(), s.size())) return std::nullopt;
    return s;
}

std::optional<TokenHash> parse_token(std::string_view text) {
    TokenHash h;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !from_hex(text.substr(0, colon), h.salt.data(), h.salt.size()) ||
        !from_hex(text.substr(colon + 1), h.digest.data(), h.digest.size())) {
        return std::nullopt;
    }
    return h;
}

// The binding is looked at before the holder. With the right token an id held elsewhere is taken
// over, a free one is joined; a wrong or absent token is refused even when nobody holds the id.
Claim decide(const std::optional<std::string_view>& token, const std::optional<TokenHash>& bound, bool held_elsewhere) {
    if (bound) {
        // Bound: only its token joins, taking it from wherever it is held.
        if (!token || !bound->matches(*token)) return Claim::refuse;
        return held_elsewhere ? Claim::take_over : Claim::join;
    }
    // Held without a binding (joined without a token, or beyond the limits): its holder keeps it.
    return held_elsewhere ? Claim::refuse : Claim::join;
}

// Every failing return sets `why` through the comma operator and yields none; on success `why` is
// left untouched.
std::optional<Address> parse_address(std::string_view url, std::string& why) {
    Address a;
    // Accepts only digits from start to end, up to `max`, and checks the range before narrowing to
    // the type of `out`: "70000" fails as a port instead of wrapping to 4464.
    auto number = [](std::string_view s, unsigned max, auto& out) {
        unsigned n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc{} || p != s.data() + s.size() || s.empty() || n > max) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(n);
        return true;
    };
    if (url.starts_with("/") || url.starts_with("unix://")) {
        std::string_view path = url.starts_with("/") ? url : url.substr(7);
        if (const auto q = path.find("?db="); q != std::string_view::npos) {
            if (!number(path.substr(q + 4), 1'000'000, a.db)) return why = "the db must be a number", std::nullopt;
            path = path.substr(0, q);
        }
        if (!path.starts_with("/")) return why = "a unix socket needs an absolute path", std::nullopt;
        a.socket = path;
        return a;
    }
    if (!url.starts_with("redis://")) return why = "expected redis://[:password@]host[:port][/db] or a socket path", std::nullopt;
    std::string_view rest = url.substr(8);
    // Split at the last @ and before looking for a slash, so that a password may contain both:
    // ":a/b@c@host" gives the password "a/b@c".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view user_info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = user_info.find(':');
        a.password = colon == std::string_view::npos ? user_info : user_info.substr(colon + 1);
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!number(rest.substr(slash + 1), 1'000'000, a.db)) return why = "the db must be a number", std::nullopt;
        rest = rest.substr(0, slash);
    }
    // Brackets are taken off before the port is sought, since the address itself has colons:
    // "[::1]:6380" gives the host "::1" and leaves ":6380".
    if (rest.starts_with("[")) {  // an IPv6 address
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return why = "unclosed [ in the host", std::nullopt;
        a.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        const auto colon = rest.find(':');
        a.host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    // What is left is empty, keeping the default port, or must be a colon and a number; 0 passes
    // `number` and is refused separately.
    if (!rest.empty()) {
        if (!rest.starts_with(":") || !number(rest.substr(1), 65535, a.port) || a.port == 0) {
            return why = "the port must be a number from 1 to 65535", std::nullopt;
        }
    }
    if (a.host.empty()) return why = "no host", std::nullopt;
    return a;
}

}  // namespace tarvo::server::cluster
