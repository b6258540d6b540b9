#pragma once
// tarvo-server's network side: one port serving WebSocket signaling (ws:// or wss://) and the
// update service over HTTP(S), all on one thread. Qt-free, so that another program can run the
// same hub in-process.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "options.hpp"

namespace tarvo::server {

struct Shared;
class Cluster;
// Makes the link to the other instances for Options::redis (the program links the Redis client;
// a program serving the hub in-process does not).
using ClusterFactory = std::function<std::unique_ptr<Cluster>(Shared&)>;

class Server {
public:
    // Loads the certificate and the state file and binds the port; throws std::exception with a
    // message on failure, also when Options::redis is set and there is no `cluster`.
    Server(boost::asio::io_context& ioc, Options options, const ClusterFactory& cluster = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    void start();
    // Stops accepting, closes every connection and saves the state file; io_context::run
    // returns once the connections are gone.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit (a service manager often starts a
// program with 1024), logging the change. Returns the soft limit in force afterwards.
std::uint64_t raise_open_files_limit();

}  // namespace tarvo::server
