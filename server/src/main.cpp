// tarvo-server: WebSocket signaling and the update service on one port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "discovery.hpp"
#include "options.hpp"
#include "redis.hpp"
#include "server.hpp"

namespace {

// Takes part in the local network's election with a start older than any installation's hub.
std::unique_ptr<tarvo::lan::Discovery> announce(std::uint16_t port) {
    using namespace tarvo::lan;
    // The start time is a constant, while the instance id is new for each run. The list of other
    // hubs is ignored; changes in availability are logged.
    const Record own{standing_server_start, new_instance_id()};
    return Discovery::start(own, port, {[](std::vector<Hub>) {}, [](bool available) {
        std::fprintf(stderr, "tarvo-server: local network %s\n", available ? "available" : "unavailable (no Avahi daemon)");
    }});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvo::server;
    const auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc),
                                      [](const char* name) { return std::getenv(name); });
    if (!parsed.options) {
        // Help and version texts come with exit code 0 and go to stdout; complaints go to stderr.
        std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const Options& options = *parsed.options;
    // Writing to a connection the peer has closed would otherwise end the process; now the write
    // returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_files_limit();
    try {
        boost::asio::io_context ioc(1);
        Server server(ioc, options, make_redis_cluster);
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        // The wait is armed once, so a second signal during shutdown is caught by the set but has
        // no handler and does not end the process early.
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            std::fprintf(stderr, "tarvo-server: stopping\n");
            server.stop();
        });
        server.start();
        std::unique_ptr<tarvo::lan::Discovery> announcement;
        if (options.announce) {
            if (boost::asio::ip::make_address(options.address).is_loopback()) {
                std::fprintf(stderr, "tarvo-server: --announce with a loopback --address: other computers cannot reach it\n");
            }
            // Needs the started server, since with port 0 the real number is known only from the
            // bound socket. Declared after `server`, the announcement is destroyed before it.
            announcement = announce(server.port());
        }
        const bool tls = !options.tls_cert.empty();
        std::printf("tarvo-server listening on %s://%s:%u\n", tls ? "wss" : "ws", options.address.c_str(),
                    static_cast<unsigned>(server.port()));
        // A piped stdout is fully buffered, so without the flush a reader would not see this line
        // while run() blocks.
        std::fflush(stdout);
        ioc.run();
        std::fprintf(stderr, "tarvo-server: stopped\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo-server: %s\n", e.what());
        return 1;
    }
}
