#include "options.hpp"

#include <charconv>

namespace tarvo::server {
namespace {

struct Flag {
    const char* name;
    const char* env;
    const char* help;
};

constexpr Flag flags[] = {
    {"--address", "TARVO_SERVER_ADDRESS", "ADDR       address to listen on (127.0.0.1)"},
    {"--port", "TARVO_SERVER_PORT", "PORT          port for WebSocket and HTTP (8787; 0 picks a free one)"},
    {"--tls-cert", "TARVO_SERVER_TLS_CERT", "FILE      PEM certificate chain: serve wss:// and https://"},
    {"--tls-key", "TARVO_SERVER_TLS_KEY", "FILE       PEM private key of that certificate"},
    {"--release-doc", "TARVO_SERVER_RELEASE_DOC", "FILE   JSON release document served at /api/settings"},
    {"--installer", "TARVO_SERVER_INSTALLER", "FILE     installer served at /download"},
    {"--max-frame", "TARVO_SERVER_MAX_FRAME", "BYTES    largest message accepted (65536)"},
    {"--max-ids", "TARVO_SERVER_MAX_IDS", "N          ids one connection may join under (4)"},
    {"--max-group", "TARVO_SERVER_MAX_GROUP", "N        ids one group may hold (256)"},
    {"--max-queue", "TARVO_SERVER_MAX_QUEUE", "BYTES    bytes queued for a reader before it is cut off (1048576)"},
    {"--ping-interval", "TARVO_SERVER_PING_INTERVAL", "S  seconds between pings; a silent connection is closed after two (30)"},
    {"--list-delay", "TARVO_SERVER_LIST_DELAY_MS", "MS    window in which membership changes share one peer list (200)"},
};

bool to_number(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && p == end && !text.empty() && out >= min && out <= max;
}

}  // namespace

std::string usage() {
    std::string s =
        "usage: tarvo-server [--address ADDR] [--port PORT] [--tls-cert FILE --tls-key FILE]\n"
        "                    [--release-doc FILE] [--installer FILE] [--max-frame BYTES]\n"
        "                    [--max-ids N] [--max-group N] [--max-queue BYTES]\n"
        "                    [--ping-interval S] [--list-delay MS]\n\n"
        "Signaling over WebSocket and the update service over HTTP, on one port.\n"
        "Each flag falls back to the environment variable named after it.\n\n";
    for (const Flag& f : flags) s += std::string("  ") + f.name + " " + f.help + "  [" + f.env + "]\n";
    return s;
}

ParseResult parse_options(const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& env) {
    std::vector<std::optional<std::string>> given(std::size(flags));
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") return {std::nullopt, usage(), 0};
        std::optional<std::string> value;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        std::size_t k = 0;
        while (k < std::size(flags) && arg != flags[k].name) ++k;
        if (k == std::size(flags)) return {std::nullopt, "unknown argument: " + arg + "\n" + usage(), 2};
        if (!value) {
            if (i + 1 >= args.size()) return {std::nullopt, arg + " needs a value\n", 2};
            value = args[++i];
        }
        given[k] = *value;
    }
    for (std::size_t k = 0; k < std::size(flags); ++k) {
        if (given[k]) continue;
        if (const char* v = env(flags[k].env); v && *v) given[k] = std::string(v);
    }

    Options o;
    std::string bad;
    auto number = [&](std::size_t k, std::uint64_t min, std::uint64_t max, auto& field) {
        if (!given[k]) return;
        std::uint64_t n = 0;
        if (!to_number(*given[k], min, max, n)) {
            bad += std::string(flags[k].name) + " must be a number from " + std::to_string(min) + " to " +
                   std::to_string(max) + "\n";
            return;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    };
    if (given[0]) o.address = *given[0];
    number(1, 0, 65535, o.port);
    if (given[2]) o.tls_cert = *given[2];
    if (given[3]) o.tls_key = *given[3];
    if (given[4]) o.release_doc = *given[4];
    if (given[5]) o.installer = *given[5];
    number(6, 16, 16 * 1024 * 1024, o.max_frame);
    number(7, 1, 1024, o.max_ids);
    number(8, 1, 1'000'000, o.max_group);
    number(9, 64 * 1024, std::uint64_t{1} << 32, o.max_queue);
    std::uint64_t ping = o.ping_interval.count(), delay = o.list_delay.count();
    number(10, 1, 3600, ping);
    number(11, 0, 60'000, delay);
    o.ping_interval = std::chrono::seconds(ping);
    o.list_delay = std::chrono::milliseconds(delay);
    if (o.tls_cert.empty() != o.tls_key.empty()) bad += "--tls-cert and --tls-key go together\n";
    if (!bad.empty()) return {std::nullopt, bad, 2};
    return {o, {}, 0};
}

}  // namespace tarvo::server
