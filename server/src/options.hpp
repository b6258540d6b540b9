#pragma once
// Command line of tarvo-server. Every flag falls back to an environment variable
// (--max-frame to TARVO_SERVER_MAX_FRAME and so on), then to its default.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::server {

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8787;  // 0 picks a free port, printed at start
    std::string tls_cert;
    std::string tls_key;
    std::string release_doc;
    std::string installer;
    std::size_t max_frame = 64 * 1024;
    std::size_t max_ids = 4;
    std::size_t max_group = 256;
    std::size_t max_queue = 1024 * 1024;  // bytes waiting for one reader before it is cut off
    std::chrono::seconds ping_interval{30};
    std::chrono::milliseconds list_delay{200};
};

struct ParseResult {
    std::optional<Options> options;  // none: print `message` and exit with `exit_code`
    std::string message;
    int exit_code = 0;
};

// `env` looks a variable up (std::getenv in the program; a table in tests).
ParseResult parse_options(const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& env);

std::string usage();

}  // namespace tarvo::server
