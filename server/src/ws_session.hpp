#pragma once
// The WebSocket session: one upgraded connection as a member of the hub. It frames by hand
// (frame.hpp says why), sends through one queue that holds every frame it writes, pongs and the
// close frame included, under one byte limit, and ends through one fail path that leaves the hub.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "shared.hpp"

namespace tarvo::server {

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Takes over an upgraded connection: sends `answer` (the handshake's 101 response) and handles
// `early`, the bytes that followed the request, as its first frames.
void run_websocket(Shared& shared, PlainStream stream, Slot slot, std::uint64_t number, std::string answer,
                   std::string_view early);
void run_websocket(Shared& shared, TlsStream stream, Slot slot, std::uint64_t number, std::string answer,
                   std::string_view early);

}  // namespace tarvo::server
