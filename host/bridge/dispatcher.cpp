/*
 * Turns one command from the page into one call on the file store, the folder index, the desktop
 * or the direct links, and the outcome into an Answer. Dispatcher::call finds the command's row in
 * kCommands, parses the JSON arguments and runs the row's handler on an Args object, which checks
 * each value as it is read. A value that does not fit throws DecodeError, and call turns that and
 * other exceptions into an error answer. Handlers share the folder index, which the dispatcher
 * opens on first need and keeps. Results are written as JSON text by hand here, as are the events
 * of direct links.
 */
#include "dispatcher.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <cmath>
#include <limits>
#include <utility>

#include "direct/link.hpp"
#include "index_json.hpp"
#include "json_text.hpp"
#include "os/installer.hpp"
#include "os/machine_identity.hpp"
#include "tarvo/store/file_store.hpp"
#include "tarvo/store/folder_index.hpp"
#include "tarvo/store/partials.hpp"
#include "tarvo/store/paths.hpp"

namespace tarvo::bridge {
namespace {

namespace json = boost::json;

// Thrown by the Args getters and the decoded_ helpers with the full text for the page. It does not
// derive from std::exception, so whoever runs such code needs a catch clause of its own for it.
struct DecodeError {
    std::string text;
};

// Three number kinds share one phrase because the parser chooses among them by the way a number is
// written: 5 arrives as int64 and 5.0 as double, which means nothing to the reader of an error.
const char* json_kind(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "a flag";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "a number";
        case json::kind::string: return "text";
        case json::kind::array: return "an array";
        case json::kind::object: return "an object";
    }
    // No case above falls through to here; the line gives the function a result for a kind outside
    // the enumerators.
    return "something else";
}

// Whole number check shared by the number types and the byte arrays; an empty result means
// the value fits, otherwise it describes the problem.
std::string whole_number(const json::value& v, std::uint64_t max, std::uint64_t& out) {
    // Built before the checks because each refusal below quotes it.
    const std::string range = "a whole number from 0 to " + std::to_string(max);
    // The parser uses uint64 only for whole numbers too large for int64, so an ordinary 5 takes
    // the next branch.
    if (v.is_uint64()) {
        out = v.get_uint64();
    } else if (v.is_int64()) {
        // The sign is tested before the cast: -1 cast to unsigned would become
        // 18446744073709551615 and pass for a huge number.
        if (v.get_int64() < 0) return "expected " + range + ", got the negative number " + json::serialize(v);
        out = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_double()) {
        // A number written as 5.0 or 1e3 arrives as a double and is accepted as long as it is
        // whole, so 1e3 gives 1000.
        const double d = v.get_double();
        if (d < 0) return "expected " + range + ", got the negative number " + json::serialize(v);
        if (std::floor(d) != d) return "expected " + range + ", got the fractional number " + json::serialize(v);
        // 2^64 is the first double above the largest unsigned 64-bit value.
        if (d >= 18446744073709551616.0) return "expected " + range + ", got the too large number " + json::serialize(v);
        // The cast is defined only because d is now known to be whole, not negative and below
        // 2^64.
        out = static_cast<std::uint64_t>(d);
    } else {
        return "expected " + range + ", got " + json_kind(v);
    }
    // The limit is checked last and on the integer, so the three representations obey the same
    // one: with max 255, both 255 and 255.0 pass and 256 fails. `out` is already written when this
    // fails, so callers may use it only when the result is empty.
    if (out > max) return "expected " + range + ", got the too large number " + std::to_string(out);
    return {};
}

// With this limit the last check in whole_number cannot fail; negative, fractional and too large
// doubles are still refused.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// For values that are narrowed to 32 bits or clamped after decoding.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The argument object of one call; each getter decodes one argument or throws DecodeError
// naming the argument and the command.
class Args {
public:
    // Keeps a view of the command name, a reference to the object and a view of the attachment, so
    // all three must outlive the Args. The element prefix stays empty, and errors name the
    // argument directly.
    Args(std::string_view command, const json::object& object, std::optional<std::span<const std::uint8_t>> attachment)
        : command_(command), object_(object), attachment_(attachment) {}

    // Returns a copy, so the text stays valid apart from the parsed JSON. Empty text is accepted
    // here; a command that needs more has to check for it.
    std::string text(std::string_view key) {
        const json::value& v = get(key);
        // fail does not return, so the next line can rely on the value being a string. The other
        // getters are built the same way.
        if (!v.is_string()) fail(key, std::string("expected text, got ") + json_kind(v));
        return std::string(v.get_string());
    }

    bool flag(std::string_view key) {
        const json::value& v = get(key);
        if (!v.is_bool()) fail(key, std::string("expected true or false, got ") + json_kind(v));
        return v.get_bool();
    }

    // The result is at most `max`, which is what lets callers narrow it with a plain cast.
    std::uint64_t number(std::string_view key, std::uint64_t max) {
        std::uint64_t out = 0;
        if (auto problem = whole_number(get(key), max, out); !problem.empty()) fail(key, problem);
        return out;
    }

    // An argument that may be left out (or be null); nullopt then.
    std::optional<bool> optional_flag(std::string_view key) {
        // Only a missing or null argument counts as left out. A value of the wrong type still
        // fails: the text "yes" is an error and not nullopt.
        if (absent(key)) return std::nullopt;
        return flag(key);
    }

    std::optional<std::string> optional_text(std::string_view key) {
        if (absent(key)) return std::nullopt;
        return text(key);
    }

    // The default is up to the caller, mostly through value_or, so a left out number can be told
    // from an explicit 0.
    std::optional<std::uint64_t> optional_number(std::string_view key, std::uint64_t max) {
        if (absent(key)) return std::nullopt;
        return number(key, max);
    }

    // A missing list and an empty one differ: nullopt for the first, an empty vector for the
    // second. index_scan depends on it to choose between a full scan and a scan of given paths.
    std::optional<std::vector<std::string>> optional_texts(std::string_view key) {
        if (absent(key)) return std::nullopt;
        return texts(key);
    }

    // An array of texts.
    std::vector<std::string> texts(std::string_view key) {
        const json::value& v = get(key);
        if (!v.is_array()) fail(key, std::string("expected an array of texts, got ") + json_kind(v));
        std::vector<std::string> out;
        for (std::size_t i = 0; i < v.get_array().size(); ++i) {
            const json::value& element = v.get_array()[i];
            // Elements are counted from 0 in error texts, and the first wrong one ends the
            // decoding.
            if (!element.is_string()) fail(key, "element " + std::to_string(i) + ": expected text, got " + json_kind(element));
            out.emplace_back(element.get_string());
        }
        return out;
    }

    // {"size": n, "modified": n}, or nullopt when left out (or null).
    std::optional<store::FileStamp> optional_stamp(std::string_view key) {
        if (absent(key)) return std::nullopt;
        return stamp(key);
    }

    store::FileStamp stamp(std::string_view key) {
        const json::value& v = get(key);
        if (!v.is_object()) fail(key, std::string("expected {size, modified}, got ") + json_kind(v));
        store::FileStamp stamp;
        // Each pair holds a member's name and a pointer to the field it fills, so whole_number
        // writes straight into the stamp. Size comes first, and an object lacking both members is
        // reported as missing its size.
        for (auto [member, out] : {std::pair{"size", &stamp.size}, std::pair{"modified", &stamp.modified}}) {
            const json::value* m = v.get_object().if_contains(member);
            // A member that is present but null passes this test and is refused by whole_number
            // with "got null".
            if (m == nullptr) fail(key, std::string(member) + " is missing");
            if (auto problem = whole_number(*m, kMaxU64, *out); !problem.empty()) fail(key, std::string(member) + ": " + problem);
        }
        return stamp;
    }

    // The result is a view, either of the attachment or of decoded_bytes_. It holds until the next
    // call of bytes on this object or the end of the Args, whichever comes first, and the
    // attachment must live as long as it is read.
    std::span<const std::uint8_t> bytes(std::string_view key) {
        // The attachment wins without a look at `key`, so a command whose bytes came apart from
        // the JSON need not carry the argument at all.
        if (attachment_) return *attachment_;
        const json::value& v = get(key);
        if (!v.is_array()) fail(key, std::string("expected an array of byte values, got ") + json_kind(v));
        const json::array& array = v.get_array();
        // The buffer is reused, so bytes of an earlier call must go before new ones are added.
        decoded_bytes_.clear();
        decoded_bytes_.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            std::uint64_t byte = 0;
            // The limit of 255 makes the cast below lossless.
            if (auto problem = whole_number(array[i], 255, byte); !problem.empty()) {
                fail(key, "element " + std::to_string(i) + ": " + problem);
            }
            decoded_bytes_.push_back(static_cast<std::uint8_t>(byte));
        }
        return decoded_bytes_;
    }

    // An array of objects, each decoded by `decode` from the element's own Args, whose errors
    // name the argument and the element.
    template <class F>
    auto objects(std::string_view key, F decode) -> std::vector<decltype(decode(std::declval<Args&>()))> {
        const json::value& v = get(key);
        if (!v.is_array()) fail(key, std::string("expected an array of objects, got ") + json_kind(v));
        // The element type is whatever `decode` returns, so a command gets a vector of its own
        // struct without naming the type.
        std::vector<decltype(decode(std::declval<Args&>()))> out;
        out.reserve(v.get_array().size());
        for (std::size_t i = 0; i < v.get_array().size(); ++i) {
            const json::value& element = v.get_array()[i];
            const std::string where = "element " + std::to_string(i);
            if (!element.is_object()) fail(key, where + ": expected an object, got " + json_kind(element));
            // The prefix grows with the nesting. For the argument "files" and the third element it
            // is "files: element 2: ", so a missing size reads "Command direct_send_bundle:
            // argument files: element 2: size: missing". This constructor passes no attachment on,
            // so bytes in an element could come only from its JSON.
            Args args(command_, element_ + std::string(key) + ": " + where + ": ", element.get_object());
            // A DecodeError thrown by `decode` leaves the loop and drops the elements decoded so
            // far; the caller gets the whole list or none of it.
            out.push_back(decode(args));
        }
        return out;
    }

    // The argument as it came, for values decoded elsewhere (index entries).
    const json::value& raw(std::string_view key) { return get(key); }

    // An empty array is accepted and gives an empty list of scans.
    std::vector<store::FolderScan> scans(std::string_view key) {
        const json::value& v = get(key);
        if (!v.is_array()) fail(key, std::string("expected an array of folder scan requests, got ") + json_kind(v));
        std::vector<store::FolderScan> out;
        for (std::size_t i = 0; i < v.get_array().size(); ++i) out.push_back(scan(key, i, v.get_array()[i]));
        return out;
    }

private:
    // The arguments of one element of an array argument; `element` is how errors name it.
    Args(std::string_view command, std::string element, const json::object& object)
        : command_(command), element_(std::move(element)), object_(object) {}

    // A request is {"device_folder": text, "custom_path": text} or [device_folder, custom_path].
    store::FolderScan scan(std::string_view key, std::size_t index, const json::value& v) {
        const std::string where = "element " + std::to_string(index) + ": ";
        if (v.is_object()) {
            const json::object& o = v.get_object();
            const json::value* folder = o.if_contains("device_folder");
            const json::value* custom = o.if_contains("custom_path");
            // The pointer is tested first, so a missing member and one of the wrong type share one
            // message without a null pointer being followed. Empty text passes, and members with
            // other names are ignored.
            if (folder == nullptr || !folder->is_string()) fail(key, where + "device_folder must be text");
            if (custom == nullptr || !custom->is_string()) fail(key, where + "custom_path must be text");
            return {std::string(folder->get_string()), std::string(custom->get_string())};
        }
        // The size is tested before the elements are touched. An array of one or three texts falls
        // through to the error below.
        if (v.is_array() && v.get_array().size() == 2 && v.get_array()[0].is_string() && v.get_array()[1].is_string()) {
            return {std::string(v.get_array()[0].get_string()), std::string(v.get_array()[1].get_string())};
        }
        // No return is needed after this, since fail is marked noreturn.
        fail(key, where + "expected {device_folder, custom_path} or an array of two texts, got " + json_kind(v));
    }

    // Only an absent key is "missing" here. A key with a null value is returned, and the getter's
    // kind check then reports "got null".
    const json::value& get(std::string_view key) {
        const json::value* v = object_.if_contains(key);
        if (v == nullptr) fail(key, "missing");
        return *v;
    }

    // Missing and null mean the same for optional arguments, so the page may send null for a value
    // it does not have. The optional getters ask this before get, which would throw for a missing
    // key.
    bool absent(std::string_view key) const {
        const json::value* v = object_.if_contains(key);
        return v == nullptr || v->is_null();
    }

    // The one place where argument errors of this class are worded: command, then element prefix,
    // then argument, then problem. noreturn lets the getters use the value right after their
    // check.
    [[noreturn]] void fail(std::string_view key, const std::string& problem) {
        throw DecodeError{"Command " + std::string(command_) + ": argument " + element_ + std::string(key) + ": " + problem};
    }

    // A view of the caller's text, shared with the Args made for elements.
    std::string_view command_;
    std::string element_;  // for an element of an array argument: the argument and the element
    const json::object& object_;
    // Set only through the public constructor; the Args of an array element leave it empty.
    std::optional<std::span<const std::uint8_t>> attachment_;
    // Backs the span that bytes returns for a JSON array. As a local variable of bytes it would be
    // gone before the command read it.
    std::vector<std::uint8_t> decoded_bytes_;
};

// Gives a complete JSON value, quotes included. Plain text has to pass through this before it goes
// to Answer::value, whose text is placed in the envelope unescaped.
std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// The common end of a command: a failed result becomes an error answer with its own text, and
// `encode` runs only on a value. `encode` must return an Answer and gets the value by const
// reference.
template <class T, class F>
Answer answer(const store::Result<T>& result, F&& encode) {
    if (!result.ok()) return Answer::failure(result.error());
    return encode(result.value());
}

// For operations that succeed without a value to tell; the page then receives {"ok":null}.
Answer null_answer(const store::Result<store::Done>& result) {
    return answer(result, [](const store::Done&) { return Answer::value("null"); });
}

std::string file_entries_json(const std::vector<store::FileEntry>& entries) {
    std::string out;
    // About 160 bytes an entry plus the two brackets, so 1000 entries reserve 160002 bytes at
    // once. It is only a guess to save regrowing; longer entries still fit, because the string
    // grows.
    out.reserve(entries.size() * 160 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // A comma goes before each entry but the first, so an empty list gives [] and there is no
        // trailing comma, which JSON forbids.
        if (i != 0) out.push_back(',');
        out.append("{\"name\":");
        append_json_string(out, e.name);
        out.append(",\"size\":").append(std::to_string(e.size));
        out.append(",\"modified\":").append(std::to_string(e.modified));
        out.append(",\"file_type\":");
        append_json_string(out, e.file_type);
        out.append(",\"device_folder\":");
        append_json_string(out, e.device_folder);
        out.append(",\"full_path\":");
        append_json_string(out, e.full_path);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// A failed target is reported before a missing desktop, so a bad path gives the same error whether
// or not there is a desktop to open it.
Answer shell_open(DesktopServices* desktop, const store::Result<std::filesystem::path>& target) {
    if (!target.ok()) return Answer::failure(target.error());
    if (desktop == nullptr) return Answer::failure("Opening files is not available here");
    // The desktop call returns an error text or nothing, the reverse of a Result: a value here
    // means failure.
    if (auto error = desktop->shell_open(target.value())) return Answer::failure(*error);
    return Answer::value("null");
}

// A file system as the page counts room on it: its device number as text (it may not fit a
// JSON number exactly) and the bytes left.
void append_disk(std::string& out, const store::Disk& disk) {
    // Only the device number is quoted: device 2049 with 1000 bytes left gives
    // {"disk":"2049","free":1000}.
    out += "{\"disk\":\"" + std::to_string(disk.device) + "\",\"free\":" + std::to_string(disk.free) + "}";
}

// Both parts have the same shape, so the page can compare the two "disk" texts; when they are
// equal, the temporary file and the folder draw on the same room.
Answer folder_room_json(const store::FolderRoom& room) {
    std::string out = "{\"temp\":";
    append_disk(out, room.temp);
    out += ",\"folder\":";
    append_disk(out, room.folder);
    out.push_back('}');
    return Answer::value(std::move(out));
}

// Given after the arguments have been decoded, so a malformed argument is reported first even
// where there is no link module.
constexpr const char* kNoDirectLinks = "The direct link is not available here";
// As get_file_size says it.
constexpr const char* kNoSuchFile = "الملف غير موجود";

// A plain function, so that it can be handed to answer as the encoder for results that are
// numbers.
Answer number_json(std::uint64_t value) { return Answer::value(std::to_string(value)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The port, fingerprint and token carry the same names as the arguments link_target reads, so the
// sending side can pass them back as they came.
Answer invitation_json(const direct::Invitation& invitation) {
    std::string out = "{\"port\":" + std::to_string(invitation.port) + ",\"fingerprint\":";
    append_json_string(out, invitation.fingerprint);
    out.append(",\"token\":");
    append_json_string(out, invitation.token);
    out.push_back('}');
    return Answer::value(std::move(out));
}

// A bundle link's outcomes: the stored path or the sha256 sent per file, its error, or null
// for a file the link did not reach.
void append_file_outcomes(std::string& out, const direct::FileOutcomes& files) {
    // Indexed by the numeric value of the outcome's kind, so the order must stay that of the enum:
    // path, sha256, error. Each text opens the object that the loop closes.
    static constexpr std::string_view kMembers[] = {"{\"path\":", "{\"sha256\":", "{\"error\":"};
    // Starts with a comma, so it must be added to an object that already has a member and is still
    // open.
    out.append(",\"files\":[");
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i != 0) out.push_back(',');
        // The null holds the place, so position i in the list stays file i of the bundle. With the
        // second of three files not reached, the list is an object, null, an object.
        if (!files[i]) {
            out.append("null");
            continue;
        }
        out.append(kMembers[static_cast<std::size_t>(files[i]->kind)]);
        // The text may be a path or a system's error, which need not be valid UTF-8, while JSON
        // must be.
        append_json_string(out, store::valid_utf8(files[i]->text));
        out.push_back('}');
    }
    out.push_back(']');
}

// The link a direct_send command opens and the listener it goes to.
struct LinkTarget {
    // The fields come straight from the page's arguments; apart from the port's range, only their
    // JSON types have been checked.
    std::string id;
    std::string address;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;
};

// Reads the five arguments that direct_send and direct_send_bundle have in common, before their
// own, so of several bad arguments the first in this order is named.
LinkTarget link_target(Args& a) {
    LinkTarget to;
    to.id = a.text("id");
    to.address = a.text("address");
    // The limit given to number makes the cast lossless: 65535 passes and 65536 is refused instead
    // of wrapping to 0.
    to.port = static_cast<std::uint16_t>(a.number("port", 65535));
    to.fingerprint = a.text("fingerprint");
    to.token = a.text("token");
    return to;
}

// Links leave the program only for the web, mail and telephone; other schemes (file:,
// custom handlers of other programs) are refused. Nothing when `url` may be opened.
std::optional<std::string> refuse_link_scheme(std::string_view url) {
    static constexpr std::string_view kOpened[] = {"http", "https", "mailto", "tel"};
    static constexpr std::string_view kRefused = "Only http, https, mailto and tel links are opened";
    // The scheme is what stands before the first colon; later colons, such as that of a port, do
    // not matter. Text without a colon is refused and not completed with a scheme.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(kRefused) + "; this text has no scheme";
    std::string scheme(url.substr(0, colon));
    // Schemes do not depend on case, so "HTTPS" must match "https". The cast to unsigned char is
    // required because tolower is undefined for negative values, which a plain char can hold.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view opened : kOpened) {
        // The whole scheme must match, so one with a leading space or an extra letter, like
        // "httpsx", is refused.
        if (scheme == opened) return std::nullopt;
    }
    return std::string(kRefused) + "; this link's scheme is \"" + store::valid_utf8(scheme) + "\"";
}

// What some commands need beyond their arguments: install_and_exit the installer keys, the
// direct_ commands the link module.
struct Context {
    // A reference to the dispatcher's own copy. The Context is built anew for each call and must
    // not be kept beyond it.
    const InstallerTrust& trust;
    // May be null, so the direct_ handlers test it before use.
    direct::Links* links;
    // The installation's folder index, opened on first use.
    std::function<store::Result<store::FolderIndex*>()> index;
};
using Handler = Answer (*)(Args&, DesktopServices*, const Context&);

struct Command {
    // The name the page calls, compared exactly and with regard to case. It must be unique in the
    // table, since call takes the last row that matches.
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need must come through the arguments or the Context.
    Handler run;
};

// ---- the folder index ----

constexpr std::size_t kMaxIndexBatch = 5000;

// The members are numbers, so nothing here needs escaping.
std::string scan_report_json(const store::ScanReport& report) {
    return "{\"files\":" + std::to_string(report.files) + ",\"changed\":" + std::to_string(report.changed) +
           ",\"deleted\":" + std::to_string(report.deleted) + ",\"unsettled\":" + std::to_string(report.unsettled) +
           ",\"sequence\":" + std::to_string(report.sequence) + "}";
}

// An empty list gives [], which index_changes can place in its answer as it is.
std::string entries_json(const std::vector<store::IndexEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_index_entry(out, entries[i]);
    }
    out.push_back(']');
    return out;
}

// The page sees these words and not the enum's numbers. The switch has no default, so compilers
// can warn when a new decision lacks its word.
constexpr std::string_view decision_text(store::Decision decision) {
    switch (decision) {
        case store::Decision::Nothing: return "nothing";
        case store::Decision::Adopt: return "adopt";
        case store::Decision::Take: return "take";
        case store::Decision::Delete: return "delete";
        case store::Decision::Give: return "give";
        case store::Decision::Conflict: return "conflict";
    }
    return "nothing";
}

std::string needs_json(const std::vector<store::FolderIndex::Need>& needs, const std::filesystem::path& folder) {
    std::string out = "[";
    for (std::size_t i = 0; i < needs.size(); ++i) {
        const auto& need = needs[i];
        if (i != 0) out.push_back(',');
        out.append("{\"path\":");
        append_json_string(out, need.path);
        out.append(",\"decision\":\"").append(decision_text(need.decision)).append("\"");
        // "local" is left out when there is no entry of our own for the path; the page must take
        // its absence for that.
        if (need.local) {
            out.append(",\"local\":");
            append_index_entry(out, *need.local);
        }
        out.append(",\"remote\":");
        append_index_entry(out, need.remote);
        // A deletion has an index entry but no file on disk, so a full path is told only for a
        // local entry that is not deleted.
        if (need.local && !need.local->deleted) {
            out.append(",\"file\":");
            append_json_string(out, store::path_text(folder / need.local->path));
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::string plan_json(const store::ArrivalPlan& plan) {
    // Indexed by the numeric value of the plan's kind, so the order must stay that of the enum.
    static constexpr std::string_view kKinds[] = {"store", "aside", "move_ours", "skip"};
    std::string out = "{\"kind\":\"";
    out.append(kKinds[static_cast<std::size_t>(plan.kind)]).append("\",\"path\":");
    append_json_string(out, plan.path);
    // An empty name means nothing is set aside, and the member is then left out instead of being
    // sent empty.
    if (!plan.aside.empty()) {
        out.append(",\"aside\":");
        append_json_string(out, plan.aside);
    }
    // Both halves are needed to make a stamp, so one alone is not sent. The object has the shape
    // optional_stamp reads, and the page can hand it to save_file_chunk as "replace".
    if (plan.replace_size && plan.replace_modified) {
        out.append(",\"replace\":{\"size\":").append(std::to_string(*plan.replace_size));
        out.append(",\"modified\":").append(std::to_string(*plan.replace_modified)).append("}");
    }
    out.push_back('}');
    return out;
}

// A missing argument fails inside raw; one that is present but no index entry fails here. Both
// throw DecodeError, so a handler that goes on holds a complete entry.
store::IndexEntry decoded_entry(Args& a, std::string_view key) {
    auto entry = index_entry_from_json(a.raw(key));
    if (!entry.ok()) throw DecodeError{"Command: argument " + std::string(key) + ": " + entry.error()};
    return std::move(entry.value());
}

// Works like decoded_entry, for a version on its own.
store::VersionVector decoded_version(Args& a, std::string_view key) {
    auto version = version_from_json(a.raw(key));
    if (!version.ok()) throw DecodeError{"Command: argument " + std::string(key) + ": " + version.error()};
    return std::move(version.value());
}

std::vector<store::IndexEntry> decoded_entries(Args& a, std::string_view key) {
    const json::value& list = a.raw(key);
    if (!list.is_array()) throw DecodeError{"Command: argument " + std::string(key) + ": expected an array of index entries"};
    // Checked before the vector is reserved, so an oversized list is refused before memory is set
    // aside for its entries. 5000 entries pass, 5001 do not.
    if (list.get_array().size() > kMaxIndexBatch) throw DecodeError{"Command: argument " + std::string(key) + ": too many entries at once"};
    std::vector<store::IndexEntry> out;
    out.reserve(list.get_array().size());
    for (const auto& element : list.get_array()) {
        auto entry = index_entry_from_json(element);
        // One bad entry refuses the list as a whole, so the index does not receive part of a
        // batch.
        if (!entry.ok()) throw DecodeError{"Command: argument " + std::string(key) + ": " + entry.error()};
        out.push_back(std::move(entry.value()));
    }
    return out;
}

std::map<std::string, std::string> decoded_names(Args& a, std::string_view key) {
    const json::value& names = a.raw(key);
    if (!names.is_object()) throw DecodeError{"Command: argument " + std::string(key) + ": expected an object of device names"};
    std::map<std::string, std::string> out;
    for (const auto& member : names.get_object()) {
        // A name that is not text is skipped and not refused: {"a":"Desk","b":5} gives only the
        // name for "a".
        if (member.value().is_string()) out.emplace(std::string(member.key()), std::string(member.value().get_string()));
    }
    return out;
}

// Runs `work` on the opened index, or answers why it cannot be opened.
template <class F>
Answer with_index(const Context& context, F&& work) {
    // Handlers call this after decoding their arguments, so a malformed call does not open the
    // index. The reference given to `work` belongs to the dispatcher and must not be deleted or
    // kept.
    auto index = context.index();
    if (!index.ok()) return Answer::failure(index.error());
    return work(*index.value());
}

// Arguments are read in the order listed; the first that fails to decode ends the call
// before the operation runs.
const Command kCommands[] = {
    {"get_computer_name", [](Args&, DesktopServices*, const Context&) {
         return Answer::value(json_string(os::computer_name()));
     }},
    {"get_hardware_id", [](Args&, DesktopServices*, const Context&) {
         return Answer::value(json_string(os::hardware_id()));
     }},
    {"read_clipboard_text", [](Args&, DesktopServices* d, const Context&) {
         if (d == nullptr) return Answer::failure(DesktopServices::kUnavailable);
         return answer(d->read_clipboard_text(), [](const std::string& text) { return Answer::value(json_string(text)); });
     }},
    {"write_clipboard_text", [](Args& a, DesktopServices* d, const Context&) {
         // Read before the desktop is tested, so a missing or wrong argument is reported even
         // where there is no desktop.
         const auto text = a.text("text");
         if (d == nullptr) return Answer::failure(DesktopServices::kUnavailable);
         if (auto error = d->write_clipboard_text(text)) return Answer::failure(*error);
         return Answer::value("null");
     }},
    {"open_url", [](Args& a, DesktopServices* d, const Context&) {
         const auto url = a.text("url");
         // The scheme is judged before the desktop is involved, so a refused link does not reach
         // it.
         if (auto refusal = refuse_link_scheme(url)) return Answer::failure(*refusal);
         if (d == nullptr) return Answer::failure(DesktopServices::kUnavailable);
         if (auto error = d->open_url(url)) return Answer::failure(*error);
         return Answer::value("null");
     }},
    {"install_and_exit", [](Args& a, DesktopServices* d, const Context& context) {
         const auto path = store::existing_path(a.text("filePath"));
         if (!path.ok()) return Answer::failure(path.error());
         // Opened once: the bytes checked are the bytes started, whatever happens to the path.
         auto installer = os::Installer::open(path.value());
         if (!installer.ok()) return Answer::failure(installer.error());
         // Must stand between opening and starting: an error from the check of the keys and the
         // running version ends the call before start_installer is reached.
         if (auto error = installer.value().check(context.trust.keys, context.trust.running_version)) return Answer::failure(*error);
         if (d == nullptr) return Answer::failure(DesktopServices::kUnavailable);
         if (auto error = d->start_installer(installer.value())) return Answer::failure(*error);
         // Reached only when the installer was started without an error. This answer carries no
         // JSON, since the process ends instead of replying.
         return Answer::exit_process();
     }},
    {"log_message", [](Args& a, DesktopServices*, const Context&) {
         // Accepted and dropped: nothing is written anywhere.
         (void)a.text("level");
         (void)a.text("message");
         // Both texts are still required; a call without "level" or "message" fails although the
         // values go unused.
         return Answer::value("null");
     }},
    {"save_file_chunk", [](Args& a, DesktopServices*, const Context&) {
         // Each argument is read in a statement of its own. C++ does not fix the order in which
         // the arguments of one call are evaluated, and nested reads could name a different bad
         // argument first.
         const auto temp_id = a.text("tempId");
         const auto device_folder = a.text("deviceFolder");
         const auto file_name = a.text("fileName");
         // A view and not a copy: it points into the attachment or into `a`, and both outlive the
         // store call below.
         const auto chunk = a.bytes("chunk");
         const bool is_first = a.flag("isFirst");
         const bool is_last = a.flag("isLast");
         // Left out, it reaches the store as an empty optional, which differs from a stamp of
         // zeros.
         const auto replace = a.optional_stamp("replace");
         const bool exact = a.optional_flag("exact").value_or(false);
         return answer(store::save_file_chunk(temp_id, device_folder, file_name, chunk, is_first, is_last,
                                              store::Environment::process(), replace, exact),
                       [](const std::string& text) { return Answer::value(json_string(text)); });
     }},
    {"read_file_chunk", [](Args& a, DesktopServices*, const Context&) {
         const auto file_path = a.text("filePath");
         const auto offset = a.number("offset", kMaxU64);
         // The limit is applied before the cast: 4294967296 is refused, where a bare cast would
         // turn it into a length of 0.
         const auto length = static_cast<std::uint32_t>(a.number("length", kMaxU32));
         auto result = store::read_file_chunk(file_path, offset, length);
         // answer() would hand its encoder a const reference and so force a copy of the piece;
         // testing the result here lets the bytes be moved out.
         if (!result.ok()) return Answer::failure(result.error());
         return Answer::raw(std::move(result.value()));
     }},
    {"get_file_size", [](Args& a, DesktopServices*, const Context&) {
         return answer(store::get_file_size(a.text("filePath")),
                       [](std::uint64_t size) { return Answer::value(std::to_string(size)); });
     }},
    {"get_free_space", [](Args& a, DesktopServices*, const Context&) {
         return answer(store::free_space(a.text("deviceFolder")),
                       [](std::uint64_t bytes) { return Answer::value(std::to_string(bytes)); });
     }},
    {"get_folder_room", [](Args& a, DesktopServices*, const Context&) {
         return answer(store::folder_room(a.text("deviceFolder")), folder_room_json);
     }},
    {"delete_temp_file", [](Args& a, DesktopServices*, const Context&) { return null_answer(store::delete_temp_file(a.text("tempId"))); }},
    {"open_partial", [](Args& a, DesktopServices*, const Context&) {
         const auto temp_id = a.text("tempId");
         store::PartialFile file;
         // Filled one field at a time so that the arguments are read in the order written and the
         // first bad one is named.
         file.partner = a.text("partner");
         file.path = a.text("path");
         file.size = a.number("size", kMaxU64);
         file.modified = a.number("modified", kMaxU64);
         return answer(store::open_partial(temp_id, file), number_json);
     }},
    {"prune_partials", [](Args& a, DesktopServices*, const Context&) {
         // prune_partials gives a plain number and no Result, so this answers a value for whatever
         // list of partners decodes, an empty one included.
         return Answer::value(std::to_string(store::prune_partials(a.texts("partners"))));
     }},
    {"get_file_stamp", [](Args& a, DesktopServices*, const Context&) {
         const auto file_path = a.text("filePath");
         // Refused as an invalid argument before the path reaches the file system, which would see
         // only the part before the NUL.
         if (has_nul(file_path)) return Answer::failure(store::os_error_text(EINVAL));
         const auto stamp = store::file_stamp(file_path);
         // file_stamp gives no reason when it has no stamp, so the page gets this one text for
         // each such case.
         if (!stamp) return Answer::failure(std::string(kNoSuchFile));
         return Answer::value("{\"size\":" + std::to_string(stamp->size) + ",\"modified\":" + std::to_string(stamp->modified) + "}");
     }},
    {"list_synced_files", [](Args& a, DesktopServices*, const Context&) {
         const auto scans = a.scans("customScans");
         const bool versions = a.optional_flag("versions").value_or(false);
         const bool top = a.optional_flag("top").value_or(false);
         // "versions" wins when both flags are set; with neither, the ordinary listing is made.
         return Answer::value(file_entries_json(versions ? store::list_versions(scans)
                                                : top    ? store::list_top_files(scans)
                                                         : store::list_synced_files(scans)));
     }},
    {"index_scan", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto device_folder = a.text("deviceFolder");
         const auto self = a.text("self");
         // At most one hour. The bound also keeps the conversion to nanoseconds far inside 64
         // signed bits: 3,600,000 ms becomes 3,600,000,000,000 ns.
         const auto settle_ms = a.optional_number("settleMs", 3'600'000).value_or(0);
         const auto paths = a.optional_texts("paths");
         // Resolved before the index is opened, so a folder that cannot be resolved ends the call
         // without touching the index. The other index commands that take a folder keep this
         // order.
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         store::ScanOptions options;
         // Milliseconds to nanoseconds: 1500 becomes 1,500,000,000.
         options.settle_ns = static_cast<std::int64_t>(settle_ms) * 1'000'000;
         return with_index(c, [&](store::FolderIndex& index) {
             // Given paths limit the scan to them, and an empty list counts as given; only a
             // missing or null "paths" scans the whole folder.
             const auto report = paths ? index.scan_paths(share, folder.value(), self, *paths, options)
                                       : index.scan(share, folder.value(), self, options);
             return answer(report, [](const store::ScanReport& r) { return Answer::value(scan_report_json(r)); });
         });
     }},
    {"index_changes", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto after = a.number("after", kMaxU64);
         // A larger limit is lowered and not refused: a request for 100000 gets at most 5000
         // entries, and the caller asks again for the rest.
         const auto limit = std::min<std::uint64_t>(a.number("limit", kMaxU32), kMaxIndexBatch);
         return with_index(c, [&](store::FolderIndex& index) {
             // The number for the whole share and not for this batch, so it can lie beyond the
             // last entry listed when the limit cuts the list short.
             const auto sequence = index.sequence(share);
             return Answer::value("{\"entries\":" + entries_json(index.changes_since(share, after, limit)) +
                                  ",\"sequence\":" + std::to_string(sequence) + "}");
         });
     }},
    {"index_store_remote", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto partner = a.text("partner");
         // The whole batch is decoded before the index is opened, so a list with one bad entry
         // stores nothing.
         const auto entries = decoded_entries(a, "entries");
         return with_index(c, [&](store::FolderIndex& index) {
             return answer(index.store_remote(share, partner, entries), number_json);
         });
     }},
    {"index_state", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto partner = a.text("partner");
         return with_index(c, [&](store::FolderIndex& index) {
             // "sequence" belongs to the share alone; the other two depend on the partner as well.
             return Answer::value("{\"sequence\":" + std::to_string(index.sequence(share)) +
                                  ",\"confirmed\":" + std::to_string(index.confirmed(share, partner)) +
                                  ",\"remote\":" + std::to_string(index.remote_sequence(share, partner)) + "}");
         });
     }},
    {"index_set_confirmed", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto partner = a.text("partner");
         const auto sequence = a.number("sequence", kMaxU64);
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.set_confirmed(share, partner, sequence)); });
     }},
    {"index_needs", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto partner = a.text("partner");
         const auto device_folder = a.text("deviceFolder");
         // A text here, unlike the number of the same name in index_changes. Left out, it goes to
         // the index as empty text.
         const auto after = a.optional_text("after").value_or("");
         const auto limit = std::min<std::uint64_t>(a.number("limit", kMaxU32), kMaxIndexBatch);
         // Needed only to write the full paths in the answer, yet a folder that cannot be resolved
         // still fails the call.
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         return with_index(c, [&](store::FolderIndex& index) {
             return Answer::value(needs_json(index.needs(share, partner, after, limit), folder.value()));
         });
     }},
    {"index_entry", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto path = a.text("path");
         return with_index(c, [&](store::FolderIndex& index) {
             const auto entry = index.entry(share, path);
             // A path without an entry is a normal answer, null, and not an error.
             if (!entry) return Answer::value("null");
             std::string out;
             append_index_entry(out, *entry);
             return Answer::value(std::move(out));
         });
     }},
    {"index_adopt", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto path = a.text("path");
         const auto version = decoded_version(a, "version");
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.adopt(share, path, version)); });
     }},
    {"index_adopt_all", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const json::value& list = a.raw("adoptions");
         // Unlike a limit, which is lowered to fit, a list that is too long is refused: the caller
         // must split it, since dropping its tail would lose adoptions unnoticed.
         if (!list.is_array() || list.get_array().size() > kMaxIndexBatch) {
             return Answer::failure("Command: argument adoptions: expected an array of at most " + std::to_string(kMaxIndexBatch) + " paths and versions");
         }
         std::vector<std::pair<std::string, store::VersionVector>> adoptions;
         for (const auto& item : list.get_array()) {
             // if_object gives null for an element that is no object; path and version then become
             // null too, and the one test below refuses it without a separate check.
             const auto* fields = item.if_object();
             const auto* path = fields != nullptr ? fields->if_contains("path") : nullptr;
             const auto* version = fields != nullptr ? fields->if_contains("version") : nullptr;
             // The return happens while the list is still being collected, so one bad item means
             // nothing is adopted.
             if (path == nullptr || !path->is_string() || version == nullptr) return Answer::failure("Command: argument adoptions: expected a path and a version each");
             auto decoded = version_from_json(*version);
             if (!decoded.ok()) return Answer::failure("Command: argument adoptions: " + decoded.error());
             adoptions.emplace_back(std::string(path->get_string()), std::move(decoded.value()));
         }
         // The list goes over in one call, and the page gets one answer for all of it.
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.adopt_all(share, adoptions)); });
     }},
    {"index_plan_arrival", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto device_folder = a.text("deviceFolder");
         const auto self = a.text("self");
         const auto entry = decoded_entry(a, "entry");
         const auto names = decoded_names(a, "names");
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         return with_index(c, [&](store::FolderIndex& index) {
             return answer(index.plan_arrival(share, folder.value(), self, entry, names),
                           [](const store::ArrivalPlan& plan) { return Answer::value(plan_json(plan)); });
         });
     }},
    {"index_record_arrival", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto device_folder = a.text("deviceFolder");
         const auto path = a.text("path");
         const auto version = decoded_version(a, "version");
         const auto sha256 = a.text("sha256");
         const auto by = a.text("by");
         // Nanoseconds travel as text because a page's numbers are doubles, exact only up to 2^53
         // = 9007199254740992, while a present-day time such as 1700000000123456789 is far above
         // that.
         const auto mtime = a.optional_text("mtime");
         const auto modified_ns = mtime ? nanoseconds_from_text(*mtime) : std::nullopt;
         // An empty modified_ns can mean that mtime was left out, which is allowed, or that its
         // text could not be read. Only the second is an error, so both are tested.
         if (mtime && !modified_ns) return Answer::failure("Command index_record_arrival: argument mtime: expected nanoseconds as text");
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         return with_index(c, [&](store::FolderIndex& index) {
             return null_answer(index.record_arrival(share, folder.value(), path, version, sha256, by, modified_ns));
         });
     }},
    {"index_apply_move", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto device_folder = a.text("deviceFolder");
         const auto self = a.text("self");
         // Both entries are decoded before the folder or the index is touched, so a bad second one
         // leaves nothing half done.
         const auto tombstone = decoded_entry(a, "tombstone");
         const auto moved = decoded_entry(a, "entry");
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         return with_index(c, [&](store::FolderIndex& index) {
             return answer(index.apply_move(share, folder.value(), self, tombstone, moved),
                           [](bool done) { return Answer::value(done ? "true" : "false"); });
         });
     }},
    {"set_aside", [](Args& a, DesktopServices*, const Context&) {
         const auto device_folder = a.text("deviceFolder");
         const auto file_name = a.text("fileName");
         return answer(store::set_aside(device_folder, file_name, std::nullopt),
                       [](const std::string& text) { return Answer::value(json_string(text)); });
     }},
    {"index_apply_deletion", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto device_folder = a.text("deviceFolder");
         const auto self = a.text("self");
         const auto tombstone = decoded_entry(a, "entry");
         // Keeps an entry of an existing file from being applied as a deletion. It is tested
         // before the folder is resolved and the index opened.
         if (!tombstone.deleted) return Answer::failure("Command index_apply_deletion: argument entry: not a deletion");
         const auto folder = store::resolve_device_folder(device_folder);
         if (!folder.ok()) return Answer::failure(folder.error());
         return with_index(c, [&](store::FolderIndex& index) {
             // The page must tell false, an answer, from an error: only the latter says the
             // deletion failed.
             return answer(index.apply_deletion(share, folder.value(), self, tombstone),
                           [](bool removed) { return Answer::value(removed ? "true" : "false"); });
         });
     }},
    {"index_record_deletion", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto path = a.text("path");
         const auto version = decoded_version(a, "version");
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.record_deletion(share, path, version)); });
     }},
    {"index_expire", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         const auto path = a.text("path");
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.expire(share, path)); });
     }},
    {"index_forget_share", [](Args& a, DesktopServices*, const Context& c) {
         const auto share = a.text("share");
         return with_index(c, [&](store::FolderIndex& index) { return null_answer(index.forget_share(share)); });
     }},
    {"list_chosen_folder", [](Args& a, DesktopServices*, const Context&) {
         return answer(store::list_chosen_folder(a.text("folderPath")),
                       [](const std::vector<store::FileEntry>& entries) { return Answer::value(file_entries_json(entries)); });
     }},
    {"delete_file", [](Args& a, DesktopServices*, const Context&) {
         const auto device_folder = a.text("deviceFolder");
         const auto file_name = a.text("fileName");
         return null_answer(store::delete_file(device_folder, file_name));
     }},
    {"move_file", [](Args& a, DesktopServices*, const Context&) {
         const auto device_folder = a.text("deviceFolder");
         const auto from = a.text("from");
         const auto to = a.text("to");
         // Required here, unlike the "replace" stamp of save_file_chunk: a caller must state the
         // size and time it expects of the file it moves.
         const auto expected = a.stamp("expected");
         return answer(store::move_file(device_folder, from, to, expected),
                       [](const std::string& text) { return Answer::value(json_string(text)); });
     }},
    {"copy_file_locally", [](Args& a, DesktopServices*, const Context&) {
         const auto source_path = a.text("sourcePath");
         const auto device_folder = a.text("deviceFolder");
         const auto file_name = a.text("fileName");
         return answer(store::copy_file_locally(source_path, device_folder, file_name),
                       [](const std::string& text) { return Answer::value(json_string(text)); });
     }},
    {"create_device_folder", [](Args& a, DesktopServices*, const Context&) {
         return null_answer(store::create_device_folder(a.text("deviceFolder")));
     }},
    {"open_device_sync_folder", [](Args& a, DesktopServices* d, const Context&) {
         // The Result is passed on untested; shell_open reports its error.
         return shell_open(d, store::device_folder_to_open(a.text("deviceFolder")));
     }},
    {"open_sync_folder", [](Args&, DesktopServices* d, const Context&) {
         // sync_root gives a plain path, so it is wrapped as a success to fit shell_open.
         return shell_open(d, store::Result<std::filesystem::path>::success(store::sync_root()));
     }},
    {"open_file", [](Args& a, DesktopServices* d, const Context&) {
         const auto device_folder = a.text("deviceFolder");
         const auto file_name = a.text("fileName");
         return shell_open(d, store::file_to_open(device_folder, file_name));
     }},
    {"direct_listen", [](Args& a, DesktopServices*, const Context& c) {
         const auto temp_id = a.text("tempId");
         const auto address = a.text("address");
         const auto size = a.number("size", kMaxU64);
         // Left out, the transfer starts at the beginning of the file.
         const auto offset = a.optional_number("offset", kMaxU64).value_or(0);
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         return answer(c.links->listen(temp_id, address, size, offset), invitation_json);
     }},
    {"direct_send", [](Args& a, DesktopServices*, const Context& c) {
         const auto to = link_target(a);
         const auto file_path = a.text("filePath");
         const auto size = a.number("size", kMaxU64);
         const auto offset = a.optional_number("offset", kMaxU64).value_or(0);
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         return null_answer(c.links->send(to.id, to.address, to.port, to.fingerprint, to.token, file_path, size, offset));
     }},
    {"direct_listen_bundle", [](Args& a, DesktopServices*, const Context& c) {
         const auto id = a.text("id");
         const auto address = a.text("address");
         // Each file is read through an Args of its own, so an error names the file's position as
         // well as the argument. "replace" and "exact" have the same defaults as in
         // save_file_chunk.
         auto entries = a.objects("files", [](Args& file) {
             direct::BundleEntry entry;
             entry.temp_id = file.text("tempId");
             entry.device_folder = file.text("deviceFolder");
             entry.file_name = file.text("fileName");
             entry.size = file.number("size", kMaxU64);
             entry.replace = file.optional_stamp("replace");
             entry.exact = file.optional_flag("exact").value_or(false);
             return entry;
         });
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         // The list is moved, since it is not needed here afterwards; `entries` must not be used
         // after this.
         return answer(c.links->listen_bundle(id, address, std::move(entries)), invitation_json);
     }},
    {"direct_send_bundle", [](Args& a, DesktopServices*, const Context& c) {
         const auto to = link_target(a);
         // Decoded completely before the link module is asked, so a bad file in the list keeps the
         // whole bundle from being sent.
         auto files = a.objects("files", [](Args& file) {
             direct::BundleFile out;
             out.path = file.text("filePath");
             out.size = file.number("size", kMaxU64);
             return out;
         });
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         return null_answer(c.links->send_bundle(to.id, to.address, to.port, to.fingerprint, to.token, std::move(files)));
     }},
    {"direct_cancel", [](Args& a, DesktopServices*, const Context& c) {
         const auto id = a.text("id");
         // Without a link module there is nothing to cancel, so this succeeds, where direct_listen
         // and direct_send answer an error.
         if (c.links != nullptr) c.links->cancel(id);
         return Answer::value("null");
     }},
    {"direct_rate", [](Args& a, DesktopServices*, const Context& c) {
         // The speed limits in bytes a second, 0 for none.
         const auto upload = a.number("upload", kMaxU64);
         // Neither limit may be left out; a caller that changes one must send the other again.
         const auto download = a.number("download", kMaxU64);
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         c.links->set_rates(upload, download);
         return Answer::value("null");
     }},
    {"direct_hash", [](Args& a, DesktopServices*, const Context& c) {
         // Of a file on disk (filePath) or of a transfer's temporary file (tempId); the answer
         // comes as a "hashed" event under `id`.
         const auto id = a.text("id");
         const auto file_path = a.optional_text("filePath");
         const auto temp_id = a.optional_text("tempId");
         if (c.links == nullptr) return Answer::failure(kNoDirectLinks);
         // filePath wins when both are given, and tempId is then not looked at further.
         if (file_path) {
             c.links->hash(id, *file_path);
             return Answer::value("null");
         }
         // With neither argument, empty text goes to temp_file_path, and a failure from there is
         // the answer.
         const auto temp_path = store::temp_file_path(temp_id.value_or(""));
         if (!temp_path.ok()) return Answer::failure(temp_path.error());
         c.links->hash(id, temp_path.value().string());
         // null says only that the request was handed over; the hash itself is not in this answer.
         return Answer::value("null");
     }},
    {"choose_folder", [](Args& a, DesktopServices* d, const Context&) {
         const auto title = a.text("title");
         if (d == nullptr) return Answer::failure(DesktopServices::kUnavailable);
         return answer(d->choose_folder(title), [](const std::string& path) { return Answer::value(json_string(path)); });
     }},
    {"start_drag", [](Args& a, DesktopServices* d, const Context&) {
         const auto target = store::existing_path(a.text("filePath"));
         if (!target.ok()) return Answer::failure(target.error());
         // Without a desktop the drag is skipped and the call still succeeds, unlike the clipboard
         // commands. The path has been checked by then, so a missing file is an error either way.
         if (d != nullptr) d->start_drag(target.value());
         return Answer::value("null");
     }},
};

}  // namespace

// Wraps the answer for the page as {"ok":...} or {"error":...}; each case but Exit leaves the
// object open, and the brace after the switch closes it.
std::string Answer::envelope_json() const {
    std::string out;
    switch (kind) {
        case Kind::Error:
            out = "{\"error\":";
            // Error texts may quote paths or system messages in other encodings, so they are made
            // valid UTF-8 before they are escaped.
            append_json_string(out, store::valid_utf8(error));
            break;
        case Kind::Bytes:
            out = "{\"ok\":";
            append_json_bytes(out, bytes);
            break;
        case Kind::Json:
            out = "{\"ok\":";
            // Placed as it is, without escaping, so the handler must have supplied valid JSON: the
            // text 42 gives {"ok":42}.
            out.append(json);
            break;
        case Kind::Exit:
            // Never sent: the process ends instead of answering.
            return {};
    }
    out.push_back('}');
    return out;
}

std::string direct_event_json(const direct::Event& event) {
    // Indexed by the numeric value of the event's kind, so a kind added to the enum needs its word
    // here at the same position.
    static constexpr std::string_view kKinds[] = {"progress", "received", "sent", "failed", "hashed"};
    std::string out = "{\"type\":";
    append_json_string(out, kKinds[static_cast<std::size_t>(event.kind)]);
    out.append(",\"id\":");
    append_json_string(out, store::valid_utf8(event.id));
    out.append(",\"bytes\":").append(std::to_string(event.bytes));
    // Left out when the event has no hash, so the page must test for the member.
    if (!event.sha256.empty()) {
        out.append(",\"sha256\":");
        append_json_string(out, event.sha256);
    }
    // "error" and "connected" go together and appear only on a failed event.
    if (event.kind == direct::Event::Kind::Failed) {
        out.append(",\"error\":");
        append_json_string(out, store::valid_utf8(event.error));
        out.append(event.connected ? ",\"connected\":true" : ",\"connected\":false");
    }
    // Stands apart from the kind, so a failed bundle can still tell what became of each file.
    if (event.files) append_file_outcomes(out, *event.files);
    out.push_back('}');
    return out;
}

// For folder scans that arrive outside a command. They pass through the same Args::scans as in
// list_synced_files, so both accept the same two forms and word their errors alike.
store::Result<std::vector<store::FolderScan>> folder_scans_from_json(std::string_view name, std::string_view text) {
    using R = store::Result<std::vector<store::FolderScan>>;
    boost::system::error_code error;
    json::object holder;
    // The bare list is put under the name an argument would have, because Args reads only from an
    // object. With an error code given, invalid JSON is reported through it and does not throw.
    holder["customScans"] = json::parse(text, error);
    if (error) return R::failure(std::string(name) + ": the folder scans are not valid JSON");
    try {
        Args args(name, holder, std::nullopt);
        return R::success(args.scans("customScans"));
    } catch (const DecodeError& refused) {
        // Dispatcher::call is not around this function to catch the exception, so it is turned
        // into a failure here.
        return R::failure(refused.text);
    }
}

store::Result<store::FolderIndex*> Dispatcher::open_index() {
    using R = store::Result<store::FolderIndex*>;
    // Opened once and then reused. A failed opening leaves index_ empty, so the next index command
    // tries again instead of repeating the old error.
    if (!index_) {
        // A file set on the dispatcher comes before the store's usual one.
        auto opened = store::FolderIndex::open(index_file_ ? *index_file_ : store::index_file());
        if (!opened.ok()) return R::failure(opened.error());
        index_ = std::move(opened.value());
    }
    // A borrowed pointer: the dispatcher stays the owner, and it holds no longer than the
    // dispatcher does.
    return R::success(index_.get());
}

Dispatcher::Dispatcher(DesktopServices* desktop, InstallerTrust installer_trust)
    : desktop_(desktop), installer_trust_(std::move(installer_trust)) {}

// Defined here, where FolderIndex is a complete type, as destroying the index requires.
Dispatcher::~Dispatcher() = default;

const std::vector<std::string_view>& Dispatcher::command_names() {
    // Built on the first call and kept. The views point at the literals in the table, so they hold
    // for the life of the program.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& c : kCommands) out.push_back(c.name);
        return out;
    }();
    return names;
}

Answer Dispatcher::call(std::string_view name, std::string_view args_json,
                        std::optional<std::span<const std::uint8_t>> attachment) {
    const Command* command = nullptr;
    for (const auto& c : kCommands) {
        if (c.name == name) command = &c;
    }
    // The name comes from outside and goes into the error text, so it is made valid UTF-8 first.
    if (command == nullptr) return Answer::failure("Command " + store::valid_utf8(name) + " not found");

    // `empty` and `parsed` are declared out here because `object` points into one of them and Args
    // keeps a reference to it; inside the block below, `parsed` would be gone before the command
    // runs.
    json::object empty;
    json::value parsed;
    const json::object* object = &empty;
    // Empty text and JSON null both count as no arguments. A command without arguments then runs,
    // and one that needs some reports its first as missing.
    if (!args_json.empty()) {
        boost::system::error_code error;
        parsed = json::parse(args_json, error);
        if (error) return Answer::failure("Command " + std::string(name) + ": the arguments are not valid JSON");
        if (parsed.is_object()) {
            object = &parsed.get_object();
        } else if (!parsed.is_null()) {
            // Arrays, texts, numbers and flags end here, since arguments are found by name.
            return Answer::failure("Command " + std::string(name) + ": the arguments must be a JSON object");
        }
    }
    // Nothing a command meets may end the program: whatever it throws becomes its error text.
    try {
        Args args(name, *object, attachment);
        // The index goes in as a function and not as a pointer, so commands that do not use it
        // neither open it nor fail with it. The lambda holds `this`, which is valid for the length
        // of the call.
        return command->run(args, desktop_, Context{installer_trust_, links_, [this] { return open_index(); }});
    } catch (const DecodeError& error) {
        // Needs its own clause: DecodeError is no std::exception, and in the last clause its text
        // would be lost. The text already names the command and is passed on unchanged.
        return Answer::failure(error.text);
    } catch (const std::exception& error) {
        // what() may hold text in the system's encoding, so it is cleaned to valid UTF-8 like the
        // name.
        return Answer::failure("Command " + store::valid_utf8(name) + " failed: " + store::valid_utf8(error.what()));
    } catch (...) {
        // For thrown values of other types, which offer no text to pass on.
        return Answer::failure("Command " + store::valid_utf8(name) + " failed");
    }
}

}  // namespace tarvo::bridge
