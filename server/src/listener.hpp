#pragma once
// The listener: accepts connections and admits them under the connection limits (all together
// and per address). A refused connection still gets a short HTTP 503 answer, unless too many
// refusals are being answered already, and every refusal is counted.
#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shared.hpp"

namespace tarvo::server {

class Listener {
public:
    // Binds and listens; throws std::runtime_error with a message on failure.
    Listener(Shared& shared, const boost::asio::ip::tcp::endpoint& endpoint);

    std::uint16_t port() const;
    void start() { accept(); }
    void stop();

private:
    void accept();
    void admit(boost::asio::ip::tcp::socket socket);
    void log_refusal(ConnectionRefusal why, const boost::asio::ip::address& from);

    Shared& shared_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    // Refusals are logged at most once a second, with the number left unlogged since.
    std::chrono::steady_clock::time_point last_refusal_logged_{};
    std::uint64_t refusals_unlogged_ = 0;
};

}  // namespace tarvo::server
