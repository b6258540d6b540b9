#pragma once
// The server on a thread of its own, for a program that serves the hub in-process.
#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server.hpp"

namespace tarvo::server {

class ServerThread {
public:
    // Binds and starts serving; throws std::exception with a message on failure.
    explicit ServerThread(Options options);
    // Stops the server (every connection is closed) and waits for its thread.
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context ioc_{1};
    Server server_;
    std::uint16_t port_;
    std::thread thread_;
};

}  // namespace tarvo::server
