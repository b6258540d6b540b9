#pragma once
// The HTTP session: a connection from accept until it upgrades to WebSocket or closes. It runs
// the TLS handshake, reads requests under a header timeout (an idle timeout between kept-alive
// requests), serves the routes (/healthz, /metrics and the update service's /api/settings and
// /download) under a write timeout, and hands an upgrade request over to a WebSocket session.
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "shared.hpp"

namespace tarvo::server {

// Serves one accepted connection. With a refusal, the connection is not counted in `slot` and
// its first request is answered with 503 and the reason.
void run_http(Shared& shared, boost::asio::ip::tcp::socket socket, Slot slot,
              std::optional<ConnectionRefusal> refusal, std::uint64_t number);

}  // namespace tarvo::server
