/*
 * Keeps one accept outstanding on the listening socket: its handler admits the new connection and
 * then asks for the next. Admission looks up the peer's address key and either starts an HTTP
 * session holding a Slot or refuses. The handlers hold a plain pointer to the Listener, which must
 * outlive them.
 */
#include "listener.hpp"

#include <stdexcept>
#include <string>

#include "http_session.hpp"

namespace tarvo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

Listener::Listener(Shared& shared, const tcp::endpoint& endpoint)
    : shared_(shared), acceptor_(shared.ioc), retry_timer_(shared.ioc) {
    error_code ec;
    // Each step runs only if the one before succeeded, so `ec` keeps the first error. The address
    // reuse option has to be set before bind to have an effect on it.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + endpoint.address().to_string() + ":" +
                                 std::to_string(endpoint.port()) + ": " + ec.message());
    }
}

std::uint16_t Listener::port() const {
    // Asks the socket, so a configured port of 0 yields the port the system picked.
    error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void Listener::stop() {
    error_code ignored;
    // Closing completes the pending accept with an error. `shared_.stopping` must be set before
    // that handler runs, or it would take the error for a failure and start the retry timer again.
    acceptor_.close(ignored);
    retry_timer_.cancel();
}

void Listener::accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (shared_.stopping) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            log_line("accept failed: %s", ec.message().c_str());
            retry_timer_.expires_after(std::chrono::milliseconds(100));
            retry_timer_.async_wait([this](error_code e) {
                if (!e && !shared_.stopping) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void Listener::admit(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    const auto key = Shared::address_key(remote.address());
    const std::uint64_t number = shared_.next_number++;
    const auto refusal = shared_.admission(key);
    if (!refusal) return run_http(shared_, std::move(socket), Slot(shared_, key), std::nullopt, number);
    shared_.count(*refusal);
    log_refusal(*refusal, remote.address());
    if (shared_.refusing < Shared::max_refusing) {
        run_http(shared_, std::move(socket), Slot(), refusal, number);
    } else {
        socket.close(ec);
    }
}

void Listener::log_refusal(ConnectionRefusal why, const asio::ip::address& from) {
    const auto now = std::chrono::steady_clock::now();
    // With five refusals within a second, the first is logged and four are counted; the next
    // refusal after that second reports those four.
    if (now - last_refusal_logged_ < std::chrono::seconds(1)) {
        ++refusals_unlogged_;
        return;
    }
    last_refusal_logged_ = now;
    log_line("connection from %s refused: %s (%llu more refused since the last such line)", from.to_string().c_str(),
             to_string(why), static_cast<unsigned long long>(refusals_unlogged_));
    refusals_unlogged_ = 0;
}

}  // namespace tarvo::server
