#pragma once
// The TLS side of the direct link: the receiver's throwaway certificate and both contexts
// (TLS 1.3 only, no session tickets, nothing cached), and the sender's certificate check.
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::direct::tls {

namespace ssl = boost::asio::ssl;

inline constexpr std::size_t kTokenBytes = 32;
using Token = std::array<std::uint8_t, kTokenBytes>;

struct ServerContext {
    ssl::context context;
    std::string fingerprint;  // SHA-256 over the certificate's DER bytes, lowercase hex
};

// A context with a fresh self-signed EC P-256 certificate. Throws on an OpenSSL failure.
ServerContext make_server_context();

// A context that checks nothing itself: the certificate is compared with the announced
// fingerprint after the handshake.
ssl::context make_client_context();

// True when the peer's certificate hashes to `fingerprint` (hex), compared in constant time.
bool peer_matches(SSL* ssl, std::string_view fingerprint);

Token random_token();
std::string to_base64(const std::uint8_t* data, std::size_t size);
// The token from its base64 text; nullopt unless it is exactly 32 bytes.
std::optional<Token> token_from_base64(std::string_view text);

bool same_token(const Token& a, const Token& b);

std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace tarvo::direct::tls
