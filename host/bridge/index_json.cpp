/*
 * Turns index entries into JSON text and back. Writing appends straight to the caller's string,
 * without a JSON document in between; reading takes an already parsed value, checks it field by
 * field and returns either a filled entry or an error text. The small helpers answer nullopt for a
 * missing member as for an unusable one, so the reader needs one test for both. Nothing is kept
 * between calls.
 */
#include "index_json.hpp"

#include <charconv>

#include "json_text.hpp"

namespace tarvo::bridge {
namespace json = boost::json;

namespace {

// Bounds the map that version_from_json builds from a partner's input: 1024 devices pass, 1025 are
// refused.
constexpr std::size_t kMaxDevices = 1024;
constexpr std::size_t kSha256HexLength = 64;

// Upper-case digits are refused, so a given hash has a single accepted spelling.
bool is_hex_digest(std::string_view text) {
    if (text.size() != kSha256HexLength) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The parser holds a number as signed, unsigned or double depending on its spelling and range, so
// all three are tried: 5 and 5.0 both give 5, while -1, 1.5 and "5" give nullopt.
std::optional<std::uint64_t> whole(const json::value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    if (value->is_double()) {
        // The range test must come before the cast, because converting a double that does not fit
        // the integer type is undefined. The cast back then exposes a fraction: 1.5 becomes 1,
        // which differs.
        const double d = value->get_double();
        // Exactly held by a double, as the page's numbers are.
        if (d >= 0 && d <= 9007199254740991.0 && static_cast<double>(static_cast<std::uint64_t>(d)) == d) {
            return static_cast<std::uint64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> nanoseconds(const json::value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return nanoseconds_from_text(value->get_string());
}

}  // namespace

std::optional<std::int64_t> nanoseconds_from_text(std::string_view text) {
    std::int64_t out = 0;
    // Parsing stops at the first character that is no digit, so "12x" yields 12 with `end` short
    // of the text's end and is refused below. A leading minus is accepted, a plus or a space is
    // not, and a value beyond 64 bits sets `error`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

void append_index_entry(std::string& out, const store::IndexEntry& entry) {
    out.append("{\"path\":");
    append_json_string(out, entry.path);
    out.append(",\"size\":").append(std::to_string(entry.size));
    out.append(",\"mtime\":\"").append(std::to_string(entry.modified_ns)).append("\"");
    out.append(",\"sha256\":");
    append_json_string(out, entry.sha256);
    out.append(",\"version\":{");
    bool first = true;
    for (const auto& [device, counter] : entry.version) {
        if (!first) out.push_back(',');
        first = false;
        // Device names pass through valid_utf8 because append_json_string expects valid UTF-8; the
        // path is appended as it stands and must already be so.
        append_json_string(out, store::valid_utf8(device));
        out.push_back(':');
        out.append(std::to_string(counter));
    }
    out.append("},\"by\":");
    append_json_string(out, store::valid_utf8(entry.modified_by));
    // A flag left out is read back as false by index_entry_from_json.
    if (entry.deleted) out.append(",\"deleted\":true");
    if (entry.expired) out.append(",\"expired\":true");
    out.append(",\"seq\":").append(std::to_string(entry.sequence));
    out.push_back('}');
}

// An empty object succeeds here; index_entry_from_json is the one that refuses it.
store::Result<store::VersionVector> version_from_json(const json::value& value) {
    using R = store::Result<store::VersionVector>;
    if (!value.is_object()) return R::failure("the version must be an object of counters");
    const auto& object = value.get_object();
    if (object.size() > kMaxDevices) return R::failure("the version names too many devices");
    store::VersionVector version;
    for (const auto& member : object) {
        const auto counter = whole(&member.value());
        if (member.key().empty() || !counter || *counter == 0) return R::failure("the version's counters must be whole numbers from 1");
        version.emplace(std::string(member.key()), *counter);
    }
    return R::success(std::move(version));
}

store::Result<store::IndexEntry> index_entry_from_json(const json::value& value) {
    using R = store::Result<store::IndexEntry>;
    if (!value.is_object()) return R::failure("an index entry must be an object");
    const auto& object = value.get_object();
    store::IndexEntry entry;
    const json::value* path = object.if_contains("path");
    if (path == nullptr || !path->is_string()) return R::failure("an index entry needs a path");
    entry.path = std::string(path->get_string());
    // Checked before the other fields, whose error texts quote the path.
    if (auto problem = store::check_relative_path(entry.path)) return R::failure(*problem);
    const auto size = whole(object.if_contains("size"));
    const auto mtime = nanoseconds(object.if_contains("mtime"));
    const auto sequence = whole(object.if_contains("seq"));
    // These test presence, not value, so a size of 0 passes.
    if (!size || !mtime || !sequence) return R::failure("the index entry of \"" + entry.path + "\" needs a size, an mtime and a seq");
    entry.size = *size;
    entry.modified_ns = *mtime;
    entry.sequence = *sequence;
    const json::value* deleted = object.if_contains("deleted");
    // Anything but a JSON true, such as 1 or "true", counts as not deleted, and the entry then
    // needs a digest.
    entry.deleted = deleted != nullptr && deleted->is_bool() && deleted->get_bool();
    const json::value* expired = object.if_contains("expired");
    entry.expired = expired != nullptr && expired->is_bool() && expired->get_bool();
    const json::value* sha256 = object.if_contains("sha256");
    if (sha256 != nullptr && sha256->is_string()) entry.sha256 = std::string(sha256->get_string());
    // An expired entry needs its digest too, unless it is also deleted.
    if (!entry.deleted && !is_hex_digest(entry.sha256)) return R::failure("the index entry of \"" + entry.path + "\" needs a SHA-256");
    // A deleted entry's hash was not checked above, so whatever came with it is dropped.
    if (entry.deleted) entry.sha256.clear();
    const json::value* by = object.if_contains("by");
    if (by == nullptr || !by->is_string() || by->get_string().empty()) return R::failure("the index entry of \"" + entry.path + "\" needs its device");
    entry.modified_by = std::string(by->get_string());
    const json::value* version = object.if_contains("version");
    if (version == nullptr) return R::failure("the index entry of \"" + entry.path + "\" needs a version");
    auto vector = version_from_json(*version);
    if (!vector.ok()) return R::failure(vector.error());
    if (vector.value().empty()) return R::failure("the index entry of \"" + entry.path + "\" has an empty version");
    entry.version = std::move(vector.value());
    return R::success(std::move(entry));
}

}  // namespace tarvo::bridge
