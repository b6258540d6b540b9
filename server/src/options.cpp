/*
 * Turns command-line arguments and environment variables into a checked Options, or into a text to
 * print with a status. One table describes the value flags, and its positions, named by an enum,
 * also index the raw strings gathered while parsing. Sources are merged first, in falling
 * priority: arguments, each flag's own variable, then the folders a service manager provides. Only
 * after that are the strings converted and checked, so a check between two settings sees them
 * wherever they came from. Mistakes in the arguments' form end parsing at once, while bad values
 * are collected and reported together.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "binding.hpp"
#include "cluster.hpp"

#ifndef TARVO_VERSION
#error "TARVO_VERSION is set by the build from the project's version"
#endif

namespace tarvo::server {
namespace {

// One flag that takes a value. `name` is compared whole with the argument, so abbreviations are
// not accepted, and `env` is the variable asked when the flag is absent. `arg` and `help` only
// feed the usage text.
struct Flag {
    const char* name;
    const char* env;
    const char* arg;
    const char* help;
};

// Positions in `flags` and in the `given` vector of parse_options. The order must match the table
// row for row: two swapped rows would still compile, but each value would land in the other's
// setting. flag_count stays last because it sizes both.
enum F : std::size_t {
    address, port, tls_cert, tls_key, release_doc, installer, max_frame, max_ids, max_group, max_queue,
    ping_interval, list_delay, reservation, max_reservations,
    max_reservations_per_address, state_file, max_connections, max_per_address,
    header_timeout, idle_timeout, write_timeout, message_rate, message_burst, pair_request_rate, redis,
    stun, turn, turn_secret, turn_secret_file, turn_ttl, metrics_address, flag_count
};

// The defaults in parentheses are only text. The real ones are whatever Options holds before
// parsing, so a changed default has to be changed here too. A row missing at the end would compile
// as null pointers, which the name search and usage() would then read.
constexpr Flag flags[flag_count] = {
    {"--address", "TARVO_SERVER_ADDRESS", "ADDR", "address to listen on (127.0.0.1)"},
    {"--port", "TARVO_SERVER_PORT", "PORT", "port for WebSocket and HTTP (8787; 0 picks a free one)"},
    {"--tls-cert", "TARVO_SERVER_TLS_CERT", "FILE", "PEM certificate chain: serve wss:// and https://"},
    {"--tls-key", "TARVO_SERVER_TLS_KEY", "FILE", "PEM private key of that certificate"},
    {"--release-doc", "TARVO_SERVER_RELEASE_DOC", "FILE", "JSON release document served at /api/settings"},
    {"--installer", "TARVO_SERVER_INSTALLER", "FILE", "installer served at /download"},
    {"--max-frame", "TARVO_SERVER_MAX_FRAME", "BYTES", "largest message accepted (65536)"},
    {"--max-ids", "TARVO_SERVER_MAX_IDS", "N", "ids one connection may join under (4)"},
    {"--max-group", "TARVO_SERVER_MAX_GROUP", "N", "ids one group may hold (256)"},
    {"--max-queue", "TARVO_SERVER_MAX_QUEUE", "BYTES", "bytes queued for a reader before it is cut off (1048576)"},
    {"--ping-interval", "TARVO_SERVER_PING_INTERVAL", "S", "seconds between pings; a silent connection is closed after two (30)"},
    {"--list-delay", "TARVO_SERVER_LIST_DELAY_MS", "MS", "window in which membership changes share one peer list (200)"},
    {"--reservation", "TARVO_SERVER_RESERVATION", "TIME", "an id stays bound to its token this long after its holder left (30d)"},
    {"--max-reservations", "TARVO_SERVER_MAX_RESERVATIONS", "N",
     "token bindings kept, held or reserved (with --redis, by all instances together); beyond, joins are served but not kept (100000)"},
    {"--max-reservations-per-address", "TARVO_SERVER_MAX_RESERVATIONS_PER_ADDRESS", "N",
     "of these, made from one address; IPv6 by /64 (64)"},
    {"--state-file", "TARVO_SERVER_STATE_FILE", "FILE",
     "keeps the reservations across restarts ($STATE_DIRECTORY/reservations.json when that is set, else none)"},
    {"--max-connections", "TARVO_SERVER_MAX_CONNECTIONS", "N", "open connections (10000, or fewer when the open-files limit is lower)"},
    {"--max-per-address", "TARVO_SERVER_MAX_PER_ADDRESS", "N", "open connections from one address; IPv6 by /64 (256)"},
    {"--header-timeout", "TARVO_SERVER_HEADER_TIMEOUT", "TIME", "for the first HTTP request header to arrive (10s)"},
    {"--idle-timeout", "TARVO_SERVER_IDLE_TIMEOUT", "TIME", "for the next request on a kept-alive HTTP connection (30s)"},
    {"--write-timeout", "TARVO_SERVER_WRITE_TIMEOUT", "TIME", "an HTTP response sending under 1 KiB/s for this long is cut (30s)"},
    {"--message-rate", "TARVO_SERVER_MESSAGE_RATE", "N", "messages per second one connection may send (100)"},
    {"--message-burst", "TARVO_SERVER_MESSAGE_BURST", "N", "messages one connection may send at once (1000)"},
    {"--pair-request-rate", "TARVO_SERVER_PAIR_REQUEST_RATE", "N", "pair requests per minute, and at once (10)"},
    {"--redis", "TARVO_SERVER_REDIS", "URL",
     "one of many instances sharing groups through Redis: redis://[:password@]host[:port][/db] or a socket path"},
    {"--stun", "TARVO_SERVER_STUN", "URL[,URL...]", "STUN servers handed to installations, such as stun:relay.example.org:3478"},
    {"--turn", "TARVO_SERVER_TURN", "URL[,URL...]",
     "TURN relays handed to installations with short-lived credentials, such as turn:relay.example.org:3478"},
    {"--turn-secret", "TARVO_SERVER_TURN_SECRET", "SECRET",
     "the relays' static-auth-secret (prefer --turn-secret-file: arguments are visible to other users)"},
    {"--turn-secret-file", "TARVO_SERVER_TURN_SECRET_FILE", "FILE",
     "file holding that secret ($CREDENTIALS_DIRECTORY/turn-secret when that exists)"},
    {"--turn-ttl", "TARVO_SERVER_TURN_TTL", "TIME", "how long relay credentials last; renewed at half time (12h)"},
    {"--metrics-address", "TARVO_SERVER_METRICS_ADDRESS", "ADDR",
     "/metrics answers only connections made to this local address, or to loopback (loopback only; \"any\" for all)"},
};

// The secret in a file, without the line break an editor leaves at its end.
std::optional<std::string> read_secret(const std::string& path) {
    // Nullopt means the file could not be opened. An empty file gives an empty secret instead,
    // which parse_options reports as a missing one when TURN addresses are set. Only line breaks
    // at the end are cut; blanks stay part of the secret.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    std::string secret = s.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return secret;
}

// Whether each address starts with one of the schemes and has something after it: "stun:" alone
// fails, "stun:host" passes. The comparison is case-sensitive. An empty list passes, so a setting
// that was not given raises no error.
bool has_scheme(const std::vector<std::string>& urls, std::initializer_list<std::string_view> schemes) {
    return std::all_of(urls.begin(), urls.end(), [&](const std::string& u) {
        return std::any_of(schemes.begin(), schemes.end(), [&](std::string_view s) { return u.rfind(s, 0) == 0 && u.size() > s.size(); });
    });
}

// Accepts decimal digits only, over the whole text: "10x", "+5", " 5" and "" fail, as does a
// number too big for 64 bits. `out` may already hold a parsed number when the range check fails,
// so callers must use it only after true.
bool to_number(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && p == end && !text.empty() && out >= min && out <= max;
}

}  // namespace

std::string usage() {
    std::string s =
        "usage: tarvo-server [--address ADDR] [--port PORT] [--tls-cert FILE --tls-key FILE]\n"
        "                    [--release-doc FILE] [--installer FILE] [--announce] [OPTION VALUE]...\n"
        "       tarvo-server --version | --help\n\n"
        "Signaling over WebSocket and the update service over HTTP, on one port.\n"
        "--announce [TARVO_SERVER_ANNOUNCE=1] announces the hub on the local network (through the\n"
        "Avahi daemon), where installations left on the built-in default server prefer it to their\n"
        "own; give it an --address the network reaches, such as 0.0.0.0.\n"
        "Each flag falls back to the environment variable named after it. TIME is a number with\n"
        "a unit of ms, s, m, h or d (seconds without one).\n\n";
    for (const Flag& f : flags) {
        std::string head = std::string("  ") + f.name + " " + f.arg;
        // Descriptions start at column 28, or one blank after a longer head. "  --port PORT" has
        // 13 characters and is padded to 28; "  --max-reservations-per-address N" has 34 and grows
        // to 35, so the two never run together.
        head.resize(std::max<std::size_t>(head.size() + 1, 28), ' ');
        s += head + f.help + "\n" + std::string(28, ' ') + "[" + f.env + "]\n";
    }
    return s;
}

std::string version_text() { return std::string("tarvo-server ") + TARVO_VERSION + "\n"; }

// `env` looks a variable up and may return null for one that is not set. Passing it in keeps the
// lookup replaceable by the caller. The result carries either options or a text, with 0 for help
// and version and 2 for errors.
ParseResult parse_options(const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& env) {
    // Empty optional: not given by any source so far. An empty string is different: it counts as
    // given and blocks the later sources.
    std::vector<std::optional<std::string>> given(flag_count);
    const char* announce_env = env("TARVO_SERVER_ANNOUNCE");
    // Only the exact value "1" switches it on; "true" or "yes" does not. The flag can add to this
    // but cannot switch it off again.
    bool announce = announce_env && std::string_view(announce_env) == "1";
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Takes effect when reached: an unknown argument before it still ends in an error, and
        // whatever follows is not looked at.
        if (arg == "-h" || arg == "--help") return {std::nullopt, usage(), 0};
        if (arg == "--version") return {std::nullopt, version_text(), 0};
        if (arg == "--announce") {
            announce = true;
            continue;
        }
        std::optional<std::string> value;
        // Splits at the first '=', so the value may contain more of them: "--state-file=/a=b"
        // gives "--state-file" and "/a=b". The value must be copied before `arg` is cut down to
        // the name. "--announce=1" also gets here and is refused, since --announce takes no value
        // and is not in the table.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        std::size_t k = 0;
        while (k < flag_count && arg != flags[k].name) ++k;
        if (k == flag_count) return {std::nullopt, "unknown argument: " + arg + "\n" + usage(), 2};
        if (!value) {
            if (i + 1 >= args.size()) return {std::nullopt, arg + " needs a value\n", 2};
            // The next argument is the value whatever it looks like: "--address --port" makes
            // "--port" the address. Advancing `i` keeps it from being read again as a flag.
            value = args[++i];
        }
        // A repeated flag overwrites the earlier one, so the last wins.
        given[k] = *value;
    }
    for (std::size_t k = 0; k < flag_count; ++k) {
        if (given[k]) continue;
        // A variable set to nothing counts as not set, unlike an empty value on the command line.
        if (const char* v = env(flags[k].env); v && *v) given[k] = std::string(v);
    }
    // A service manager's state folder (systemd's StateDirectory=) keeps the reservations.
    if (!given[state_file]) {
        // The variable may list several folders separated by colons; the first is used, so
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a/reservations.json". An explicit
        // "--state-file=" does not get here and leaves the path empty even under a service
        // manager.
        if (const char* dir = env("STATE_DIRECTORY"); dir && *dir) {
            std::string first(dir);
            first.resize(first.find(':') == std::string::npos ? first.size() : first.find(':'));
            given[state_file] = first + "/reservations.json";
        }
    }

    // A service manager's credentials (systemd's LoadCredential=turn-secret:...) hold the secret.
    if (given[turn] && !given[turn_secret] && !given[turn_secret_file]) {
        // Looked at only when TURN addresses were given, as a secret without them is refused
        // further down; a credential that merely lies there must not stop the start.
        if (const char* dir = env("CREDENTIALS_DIRECTORY"); dir && *dir) {
            const std::string path = std::string(dir) + "/turn-secret";
            // Opening the file is the test: if that fails the setting stays absent, and the error
            // is the general one about a missing secret.
            if (std::ifstream(path)) given[turn_secret_file] = path;
        }
    }

    Options o;
    std::string bad;
    // Without a value the field keeps its default. A bad value also leaves it and adds one line to
    // `bad`, so the remaining settings are still checked.
    auto number = [&](std::size_t k, std::uint64_t min, std::uint64_t max, auto& field) {
        if (!given[k]) return;
        std::uint64_t n = 0;
        if (!to_number(*given[k], min, max, n)) {
            bad += std::string(flags[k].name) + " must be a number from " + std::to_string(min) + " to " +
                   std::to_string(max) + "\n";
            return;
        }
        // The range check comes before this conversion, so the `max` a caller passes must fit the
        // field's type, or a large number would be cut silently.
        field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    };
    auto duration = [&](std::size_t k, std::chrono::milliseconds min, std::chrono::milliseconds& field) {
        if (!given[k]) return;
        const auto d = parse_duration(*given[k]);
        if (!d || *d < min) {
            bad += std::string(flags[k].name) + " must be a time of at least " + std::to_string(min.count()) +
                   " ms, such as 10s, 500ms or 30d\n";
            return;
        }
        field = *d;
    };
    auto text = [&](std::size_t k, std::string& field) {
        if (given[k]) field = *given[k];
    };
    text(address, o.address);
    number(port, 0, 65535, o.port);
    text(tls_cert, o.tls_cert);
    text(tls_key, o.tls_key);
    text(release_doc, o.release_doc);
    text(metrics_address, o.metrics_address);
    text(installer, o.installer);
    number(max_frame, 16, 16 * 1024 * 1024, o.max_frame);
    number(max_ids, 1, 1024, o.max_ids);
    number(max_group, 1, 1'000'000, o.max_group);
    number(max_queue, 64 * 1024, std::uint64_t{1} << 32, o.max_queue);
    // These two are plain numbers, in seconds and milliseconds, so "30s" is refused here although
    // the TIME flags accept it. The ping interval must be final before the credential lifetime is
    // checked against it below.
    std::uint64_t ping = o.ping_interval.count(), delay = o.list_delay.count();
    number(ping_interval, 1, 3600, ping);
    number(list_delay, 0, 60'000, delay);
    o.ping_interval = std::chrono::seconds(ping);
    o.list_delay = std::chrono::milliseconds(delay);
    duration(reservation, std::chrono::milliseconds(0), o.reservation);
    number(max_reservations, 0, 100'000'000, o.max_reservations);
    number(max_reservations_per_address, 0, 100'000'000, o.max_reservations_per_address);
    text(state_file, o.state_file);
    number(max_connections, 1, 10'000'000, o.max_connections);
    number(max_per_address, 1, 10'000'000, o.max_per_address);
    duration(header_timeout, std::chrono::milliseconds(100), o.header_timeout);
    duration(idle_timeout, std::chrono::milliseconds(100), o.idle_timeout);
    duration(write_timeout, std::chrono::milliseconds(100), o.write_timeout);
    number(message_rate, 1, 1'000'000, o.message_rate);
    number(message_burst, 1, 1'000'000, o.message_burst);
    number(pair_request_rate, 1, 1'000'000, o.pair_request_rate);
    text(redis, o.redis);
    // Parsed here only to report a malformed address at startup; the result is dropped and the
    // text itself is kept.
    if (std::string why; !o.redis.empty() && !cluster::parse_address(o.redis, why)) bad += "--redis: " + why + "\n";
    if (given[stun]) o.ice.stun = split_list(*given[stun]);
    if (given[turn]) o.ice.turn = split_list(*given[turn]);
    if (!has_scheme(o.ice.stun, {"stun:", "stuns:"})) bad += "--stun takes stun: or stuns: addresses\n";
    if (!has_scheme(o.ice.turn, {"turn:", "turns:"})) bad += "--turn takes turn: or turns: addresses\n";
    // Sources are merged by now, so a flag for one and an environment variable for the other
    // collide as well.
    if (given[turn_secret] && given[turn_secret_file]) bad += "--turn-secret and --turn-secret-file: give one\n";
    text(turn_secret, o.ice.turn_secret);
    if (given[turn_secret_file]) {
        // The file's name may be told; its content never is.
        if (auto secret = read_secret(*given[turn_secret_file])) o.ice.turn_secret = std::move(*secret);
        else bad += "--turn-secret-file: cannot be read\n";
    }
    // Reported only when nothing else is wrong: an unreadable secret file also leaves the secret
    // empty and has already been named.
    if (!o.ice.turn.empty() && o.ice.turn_secret.empty() && bad.empty()) bad += "--turn needs --turn-secret or --turn-secret-file\n";
    if (o.ice.turn.empty() && (given[turn_secret] || given[turn_secret_file])) bad += "--turn-secret goes with --turn\n";
    {
        // Credentials are renewed at the first sweep (every ping interval) after half their time.
        std::chrono::milliseconds ttl = o.ice.turn_ttl;
        // Works on a copy in milliseconds because `duration` writes to that type.
        duration(turn_ttl, std::chrono::seconds(2), ttl);
        // Drops fractions of a second: 2500 ms becomes 2 s. The check below compares the shortened
        // value.
        o.ice.turn_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
        // With pings every 30 s the least lifetime is 120 s: half has passed at 60 s, the next
        // sweep comes by about 90 s, and some 30 s remain to deliver the new credentials before
        // the old ones end.
        if (o.ice.turn_ttl < 4 * o.ping_interval) bad += "--turn-ttl must be at least four --ping-interval\n";
    }
    if (o.tls_cert.empty() != o.tls_key.empty()) bad += "--tls-cert and --tls-key go together\n";
    // Installations reach an announced hub by its address, which no certificate names.
    if (announce && !o.tls_cert.empty()) bad += "--announce serves plain ws:// on the local network: leave out --tls-cert\n";
    o.announce = announce;
    if (!bad.empty()) return {std::nullopt, bad, 2};
    return {o, {}, 0};
}

}  // namespace tarvo::server
