/*
 * Turns raw hiredis replies and inbox messages into typed values, without I/O and without state of
 * its own. The small helpers check a reply's type, its pointers and an array's exact length. The
 * readers index and convert only after that, and report a reply that does not fit as an empty
 * optional or, for pushes, as `other`. The views in MemberField, Pushed and InboxMessage point
 * into the reply or message they were read from, which therefore has to outlive them.
 */
#include "redis_reply.hpp"

#include "cluster.hpp"

namespace tarvo::server::replies {
namespace {

// Enough of an error to tell what Redis refused, never enough to flood a log line.
constexpr std::size_t max_logged_error = 200;

bool is_text(const redisReply* r) { return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) && r->str; }

// Stricter than is_text: a status reply does not pass, so it can never stand in for a stored
// value.
bool is_string(const redisReply* r) { return r && r->type == REDIS_REPLY_STRING && r->str; }

// A number sent as a string is not converted; it counts as a missing one.
std::optional<long long> integer_of(const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return r->integer;
}

// The elements of an array reply of exactly `n` elements; none otherwise.
const redisReply* const* elements_of(const redisReply* r, std::size_t n) {
    // The exact count lets callers index e[0] to e[n-1] without further checks. The elements
    // themselves may still be null, which the helpers above test for.
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != n || (n > 0 && !r->element)) return nullptr;
    return r->element;
}

// Cuts first and replaces afterwards, so the work stays bounded: an error of 250 bytes becomes 200
// characters and "...". Line breaks turn into '?', which keeps the error on one log line.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, max_logged_error));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    if (s.size() > max_logged_error) out += "...";
    return out;
}

// Reverses to_string by trying every value below count_, so the names are not listed a second time
// here.
std::optional<ReservationRefusal> refusal_named(std::string_view name) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(ReservationRefusal::count_); ++i) {
        const auto r = static_cast<ReservationRefusal>(i);
        if (name == to_string(r)) return r;
    }
    return std::nullopt;
}

}  // namespace

// The length comes from the reply and not from a terminator, so text with zero bytes in it stays
// whole.
std::string_view text_of(const redisReply* r) { return is_text(r) ? std::string_view(r->str, r->len) : std::string_view{}; }

std::string failure_of(const redisReply* r) {
    if (!r) return "no reply";
    if (r->type == REDIS_REPLY_ERROR) return r->str && r->len > 0 ? printable({r->str, r->len}) : "an error without a text";
    return "unexpected reply";
}

bool succeeded(const redisReply* r) { return r && r->type != REDIS_REPLY_ERROR; }

std::string refusal_of(const redisReply* r) {
    // Only a status counts. A string reply holding "OK" ends up as "unexpected reply".
    if (r && r->type == REDIS_REPLY_STATUS && text_of(r) == "OK") return {};
    return failure_of(r);
}

bool unknown_script(const redisReply* r) {
    return r && r->type == REDIS_REPLY_ERROR && r->str && std::string_view(r->str, r->len).starts_with("NOSCRIPT");
}

std::optional<PairWindow> read_pair_window(const redisReply* r) {
    const auto* e = elements_of(r, 2);
    if (!e) return std::nullopt;
    const auto count = integer_of(e[0]), left = integer_of(e[1]);
    if (!count || !left) return std::nullopt;
    return PairWindow{*count, *left};
}

// {holder, bound, outcome, pair requests, window left}: outcome is "made" when the join's token
// was stored, the limit it met when it was not, empty when it was not offered.
std::optional<ClaimReply> read_claim(const redisReply* r) {
    const auto* e = elements_of(r, 5);
    if (!e || !is_string(e[0]) || !is_string(e[1]) || !is_string(e[2])) return std::nullopt;
    const auto count = integer_of(e[3]), left = integer_of(e[4]);
    if (!count || !left) return std::nullopt;
    ClaimReply out;
    out.answer.holder = text_of(e[0]);
    // An empty string means that no token is bound. A token that is there but does not parse
    // rejects the whole reply.
    if (const auto bound = text_of(e[1]); !bound.empty()) {
        out.answer.bound = cluster::parse_token(bound);
        if (!out.answer.bound) return std::nullopt;
    }
    const auto outcome = text_of(e[2]);
    if (outcome == "made") {
        // "made" says a token was stored, so a reply without that token contradicts itself.
        if (!out.answer.bound) return std::nullopt;
        out.answer.made = true;
    } else if (!outcome.empty()) {
        out.answer.refused = refusal_named(outcome);
        // Likewise, a limit that is not known by name, or a refusal that comes with a bound token,
        // makes the reply unreadable.
        if (!out.answer.refused || out.answer.bound) return std::nullopt;
    }
    out.window = {*count, *left};
    return out;
}

std::optional<AddressSalt> read_salt(const redisReply* r) {
    if (!is_string(r)) return std::nullopt;
    return cluster::parse_salt(text_of(r));
}

std::optional<std::vector<MemberField>> read_members(const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || (r->elements > 0 && !r->element)) return std::nullopt;
    std::vector<MemberField> out;
    // The list is flat, a field followed by its value. An odd last element is dropped: of five,
    // 0-1 and 2-3 are read and the fifth is ignored.
    for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
        if (is_string(r->element[i]) && is_string(r->element[i + 1])) out.push_back({text_of(r->element[i]), text_of(r->element[i + 1])});
    }
    return out;
}

std::vector<RemoteMember> remote_members(std::string_view code, std::string_view own, const std::vector<MemberField>& fields) {
    std::vector<RemoteMember> out;
    for (const auto& f : fields) {
        // Splits at the first slash, so "a/b/c" belongs to instance "a". A field with no slash or
        // with nothing before it names no instance and is skipped.
        const auto slash = f.field.find('/');
        if (slash == std::string_view::npos || slash == 0) continue;
        const auto instance = f.field.substr(0, slash);
        if (instance == own) continue;
        const auto plain = cluster::unseal(code, f.sealed);
        const auto entry = plain ? cluster::parse_entry(*plain) : std::nullopt;
        // Sealed under the group's code, so written by an instance serving it; checked all the same.
        if (!entry || entry->id.empty() || entry->id.size() > max_id_bytes || entry->name.size() > max_name_bytes) continue;
        out.push_back({entry->id, entry->name, entry->peer, std::string(instance)});
    }
    return out;
}

Pushed read_pushed(const redisReply* r) {
    Pushed p;
    if (r && r->type == REDIS_REPLY_ERROR) {
        p.kind = Pushed::Kind::refused;
        return p;
    }
    // Both pushes handled here have three elements: the kind, the channel, then a count or the
    // payload. Anything else keeps the default kind, `other`.
    const auto* e = elements_of(r, 3);
    if (!e) return p;
    const auto kind = text_of(e[0]);
    if (kind == "subscribe") {
        if (const auto n = integer_of(e[2])) {
            p.kind = Pushed::Kind::subscribed;
            p.channels = *n;
        }
    } else if (kind == "message" && is_string(e[1]) && is_string(e[2])) {
        p.kind = Pushed::Kind::message;
        p.channel = text_of(e[1]);
        p.payload = text_of(e[2]);
    }
    return p;
}

// For example, "f\ng1\nbob\nhi\nyou" gives group "g1", receiver "bob" and text "hi\nyou".
std::optional<InboxMessage> read_inbox(std::string_view m) {
    if (m.size() < 2 || m[1] != '\n' || (m[0] != 'f' && m[0] != 't')) return std::nullopt;
    InboxMessage out;
    out.kind = m[0];
    m.remove_prefix(2);
    const auto nl = m.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    out.group = m.substr(0, nl);
    m.remove_prefix(nl + 1);
    if (out.kind == 't') {
        // Everything left is the id; it is not searched for further line breaks.
        out.receiver = m;
        return out;
    }
    const auto nl2 = m.find('\n');
    if (nl2 == std::string_view::npos) return std::nullopt;
    out.receiver = m.substr(0, nl2);
    // Only the first three line breaks separate fields, so the text may contain more of them, or
    // be empty.
    out.text = m.substr(nl2 + 1);
    return out;
}

}  // namespace tarvo::server::replies
