// The pure part of the folder index: version vectors, their text, the decision rule and the
// names of conflict copies. Every side runs the same code on the same entries, so that both
// ends of a pair reach mirror decisions without talking it over.
#include <ctime>
#include <string>

#include "tarvo/store/folder_index.hpp"

namespace tarvo::store {

Order compare_versions(const VersionVector& a, const VersionVector& b) {
    bool a_ahead = false;
    bool b_ahead = false;
    // Both maps are sorted by key: one walk over the two.
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
        if (j == b.end() || (i != a.end() && i->first < j->first)) {
            a_ahead |= i->second > 0;
            ++i;
        } else if (i == a.end() || j->first < i->first) {
            b_ahead |= j->second > 0;
            ++j;
        } else {
            a_ahead |= i->second > j->second;
            b_ahead |= j->second > i->second;
            ++i;
            ++j;
        }
    }
    if (a_ahead && b_ahead) return Order::Concurrent;
    if (a_ahead) return Order::Greater;
    if (b_ahead) return Order::Less;
    return Order::Equal;
}

VersionVector merge_versions(const VersionVector& a, const VersionVector& b) {
    VersionVector merged = a;
    for (const auto& [key, counter] : b) {
        auto& mine = merged[key];
        if (counter > mine) mine = counter;
    }
    return merged;
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// A reader of the one JSON shape version_text writes, with the escapes JSON allows in keys.
class VersionReader {
public:
    explicit VersionReader(std::string_view text) : text_(text) {}

    std::optional<VersionVector> read() {
        VersionVector version;
        if (!take('{')) return std::nullopt;
        if (take('}')) return finished(std::move(version));
        do {
            auto key = string();
            if (!key || !take(':')) return std::nullopt;
            auto counter = number();
            if (!counter || !version.emplace(std::move(*key), *counter).second) return std::nullopt;
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return finished(std::move(version));
    }

private:
    std::optional<VersionVector> finished(VersionVector version) {
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return version;
    }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<std::uint64_t> number() {
        skip_space();
        const std::size_t start = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++at_;
        }
        // Whole numbers from 1, written without leading zeros.
        if (at_ == start || value == 0 || text_[start] == '0') return std::nullopt;
        return value;
    }

    std::optional<unsigned> hex4() {
        if (at_ + 4 > text_.size()) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // The code point of a "\u" escape (the "\u" already read), pairs of surrogates joined.
    std::optional<unsigned> escaped_code() {
        auto code = hex4();
        if (!code) return std::nullopt;
        if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
        if (*code < 0xD800 || *code > 0xDBFF) return code;
        if (text_.substr(at_, 2) != "\\u") return std::nullopt;
        at_ += 2;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ == text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case '"': case '\\': case '/': out.push_back(e); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto code = escaped_code();
                    if (!code) return std::nullopt;
                    append_utf8(out, *code);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string version_text(const VersionVector& version) {
    std::string out = "{";
    for (const auto& [key, counter] : version) {
        if (out.size() > 1) out.push_back(',');
        append_json_string(out, key);
        out.push_back(':');
        out += std::to_string(counter);
    }
    out.push_back('}');
    return out;
}

std::optional<VersionVector> version_from_text(std::string_view text) { return VersionReader(text).read(); }

bool wins_conflict(const IndexEntry& a, const IndexEntry& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    if (a.modified_by != b.modified_by) return a.modified_by > b.modified_by;
    return a.sha256 > b.sha256;
}

namespace {

bool same_content(const IndexEntry& a, const IndexEntry& b) {
    if (a.deleted || b.deleted) return a.deleted == b.deleted;
    return a.sha256 == b.sha256;
}

// Our entry is a tombstone, or a file retention removed that still holds its version: nothing
// of it is on disk to give or to lose.
Decision decide_without_copy(const IndexEntry& local, const IndexEntry& remote, Order order) {
    const bool theirs_not_older = order == Order::Less || order == Order::Concurrent;
    if (remote.deleted) return theirs_not_older ? Decision::Adopt : Decision::Nothing;
    switch (order) {
        case Order::Less:
            return Decision::Take;
        case Order::Equal:
        case Order::Greater:
            // Our tombstone is news to their file (they delete it); an expired copy is never given.
            return local.deleted ? Decision::Give : Decision::Nothing;
        case Order::Concurrent:
            if (local.deleted) return Decision::Take;  // the file wins over the deletion
            if (local.sha256 == remote.sha256) return Decision::Adopt;
            // No conflict copy of ours can be made: theirs is taken when it wins, and ours is
            // not offered when it does.
            return wins_conflict(remote, local) ? Decision::Take : Decision::Nothing;
    }
    return Decision::Nothing;
}

Decision decide_with_copy(const IndexEntry& local, const IndexEntry& remote, Order order) {
    switch (order) {
        case Order::Less:
            if (remote.deleted) return Decision::Delete;
            return same_content(local, remote) ? Decision::Adopt : Decision::Take;
        case Order::Equal:
        case Order::Greater:
            return same_content(local, remote) ? Decision::Nothing : Decision::Give;
        case Order::Concurrent:
            if (same_content(local, remote)) return Decision::Adopt;
            if (remote.deleted) return Decision::Give;  // the file wins over the deletion
            return wins_conflict(remote, local) ? Decision::Conflict : Decision::Give;
    }
    return Decision::Nothing;
}

}  // namespace

Decision decide(const std::optional<IndexEntry>& local, const IndexEntry& remote) {
    if (!local) {
        // A tombstone is still recorded: the path's history decides against later news. Their
        // expired copy cannot be fetched.
        if (remote.deleted) return Decision::Adopt;
        return remote.expired ? Decision::Nothing : Decision::Take;
    }
    const Order order = compare_versions(local->version, remote.version);
    const Decision decision = local->deleted || local->expired ? decide_without_copy(*local, remote, order)
                                                               : decide_with_copy(*local, remote, order);
    // Their copy of this version was removed by their retention: there is nothing to fetch, and
    // the same version is not pressed on them again.
    if (remote.expired && (decision == Decision::Take || decision == Decision::Conflict ||
                           (decision == Decision::Give && order == Order::Equal))) {
        return Decision::Nothing;
    }
    return decision;
}

namespace {

// At most `limit` bytes of `text`, cut on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t keep = limit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep);
}

// The device name as part of a file name: no separators or colons, and short enough that the
// file's own name keeps most of the room.
constexpr std::size_t kMaxDeviceNameBytes = 64;
std::string name_safe(std::string_view device_name) {
    std::string safe = valid_utf8(device_name);
    for (char& c : safe) {
        if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '-';
    }
    return std::string(cut_utf8(safe, kMaxDeviceNameBytes));
}

// "yyyy-mm-dd hhmmss" in UTC.
std::string utc_time_text(std::int64_t modified_ns) {
    constexpr std::int64_t kNs = 1'000'000'000;
    std::int64_t seconds = modified_ns / kNs;
    if (modified_ns % kNs < 0) --seconds;  // times before 1970 round down too
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &parts);
    return text;
}

bool ends_with_tar(std::string_view stem) {
    if (stem.size() <= 4) return false;
    std::string tail(stem.substr(stem.size() - 4));
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".tar";
}

}  // namespace

std::string conflict_path(std::string_view path, std::int64_t modified_ns, std::string_view device_name) {
    const auto [folder, name] = split_folder(path);
    auto [stem, extension] = split_extension(name);
    // "a.tar.gz" keeps its double extension: "a (conflict ...).tar.gz".
    if (!extension.empty() && ends_with_tar(stem)) {
        stem = name.substr(0, stem.size() - 4);
        extension = name.substr(stem.size());
    }
    const std::string device = name_safe(device_name);
    std::string mark = " (conflict " + utc_time_text(modified_ns) + (device.empty() ? "" : " " + device) + ")";
    // An extension too long to keep beside the mark is cut with the stem instead.
    if (mark.size() + extension.size() >= kMaxNameBytes) {
        stem = name;
        extension = {};
    }
    const std::string fitted = fit_name(stem, mark + std::string(extension));
    return folder.empty() ? fitted : std::string(folder) + "/" + fitted;
}

}  // namespace tarvo::store
