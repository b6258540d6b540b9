/*
 * Builds and starts the server on the caller's thread, then runs the loop on its own; stop() is
 * posted there.
 */
#include "server_thread.hpp"

#include <boost/asio/post.hpp>

namespace tarvo::server {

ServerThread::ServerThread(Options options) : server_(ioc_, std::move(options)), port_(server_.port()) {
    server_.start();
    thread_ = std::thread([this] { ioc_.run(); });
}

ServerThread::~ServerThread() {
    boost::asio::post(ioc_, [this] { server_.stop(); });
    thread_.join();
}

}  // namespace tarvo::server
