#pragma once
// tarvo-server's network side: one port serving WebSocket signaling (ws:// or wss://) and the
// update service over HTTP(S), all on one thread.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "options.hpp"

namespace tarvo::server {

class Server {
public:
    // Binds the port and loads the certificate; throws std::exception with a message on failure.
    Server(boost::asio::io_context& ioc, Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    void start();
    // Stops accepting and closes every connection; io_context::run returns once they are gone.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::server
