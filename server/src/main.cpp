// tarvo-server: WebSocket signaling and the update service on one port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
    using namespace tarvo::server;
    const auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc),
                                      [](const char* name) { return std::getenv(name); });
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const Options& options = *parsed.options;
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_files_limit();
    try {
        boost::asio::io_context ioc(1);
        Server server(ioc, options);
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            std::fprintf(stderr, "tarvo-server: stopping\n");
            server.stop();
        });
        server.start();
        const bool tls = !options.tls_cert.empty();
        std::printf("tarvo-server listening on %s://%s:%u\n", tls ? "wss" : "ws", options.address.c_str(),
                    static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        ioc.run();
        std::fprintf(stderr, "tarvo-server: stopped\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo-server: %s\n", e.what());
        return 1;
    }
}
