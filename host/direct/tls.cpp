/*
 * Sets up both ends of a TLS 1.3 connection whose server certificate is made on the spot and
 * recognised by its hash instead of a certificate authority. make_server_context creates key,
 * certificate and fingerprint together. The client context lets any certificate through the
 * handshake, so peer_matches has to pass afterwards before the peer is relied on. Tokens are
 * random bytes that travel as base64 and are compared in binary form. A failed setup throws, while
 * malformed text from the other side gives false or nullopt.
 */
#include "tls.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tarvo::direct::tls {
namespace {

// The free function is part of the type, so the pointers below carry no extra function pointer.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Callers pass a finished comparison because OpenSSL calls signal success differently: 1, a
// non-null pointer, or a positive size.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS setup failed: ") + what);
}

// TLS 1.3 only, and nothing that outlives the one connection: no tickets, no session cache.
void restrict(ssl::context& context) {
    SSL_CTX* native = context.native_handle();
    check(SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1, "minimum version");
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    // With TLS 1.3 the option above only turns off stateless tickets; a count of zero stops the
    // stateful ones too.
    SSL_CTX_set_num_tickets(native, 0);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
}

Certificate self_signed(EVP_PKEY* key) {
    Certificate cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field counts from zero, so 2 means X.509 v3.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    Bignum serial(BN_new());
    check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
    // An hour back covers clocks a little apart; nobody checks the dates, but they must parse.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // This points into the certificate itself, so the entry added next changes the subject in
    // place. Using the same name as issuer makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("direct link"), -1, -1, 0);
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "signature");
    return cert;
}

// SHA-256 over the certificate's DER bytes.
std::optional<std::array<std::uint8_t, 32>> der_digest(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; it is freed below before the
    // digest result is looked at.
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return std::nullopt;
    std::array<std::uint8_t, 32> digest {};
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || size != digest.size()) return std::nullopt;
    return digest;
}

// The value of one hex digit in either case, or -1, which cannot be mistaken for the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ServerContext make_server_context() {
    ServerContext out{ssl::context(ssl::context::tls_server), {}};
    restrict(out.context);
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Certificate cert = self_signed(key.get());
    // The context takes its own references, so key and certificate may be freed on return. With
    // the certificate set first, OpenSSL also checks that the private key belongs to it.
    check(SSL_CTX_use_certificate(out.context.native_handle(), cert.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(out.context.native_handle(), key.get()) == 1, "use key");
    const auto digest = der_digest(cert.get());
    check(digest.has_value(), "fingerprint");
    out.fingerprint = to_hex(digest->data(), digest->size());
    return out;
}

ssl::context make_client_context() {
    ssl::context context(ssl::context::tls_client);
    restrict(context);
    context.set_verify_mode(ssl::verify_none);
    return context;
}

bool peer_matches(SSL* ssl, std::string_view fingerprint) {
    std::array<std::uint8_t, 32> expected {};
    // The length is checked first because the loop reads two characters per byte, up to index 63.
    if (fingerprint.size() != expected.size() * 2) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int high = hex_value(fingerprint[2 * i]);
        const int low = hex_value(fingerprint[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        expected[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // This call returns a reference of our own, which Certificate releases; it is null when the
    // peer sent no certificate.
    Certificate cert(SSL_get1_peer_certificate(ssl));
    if (!cert) return false;
    const auto actual = der_digest(cert.get());
    return actual && CRYPTO_memcmp(actual->data(), expected.data(), expected.size()) == 0;
}

Token random_token() {
    Token token {};
    check(RAND_bytes(token.data(), static_cast<int>(token.size())) == 1, "random token");
    return token;
}

std::string to_base64(const std::uint8_t* data, std::size_t size) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<Token> token_from_base64(std::string_view text) {
    // 32 bytes are 44 characters ending in one "=".
    if (text.size() != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
    // EVP_DecodeBlock counts the padding as a zero byte, so 44 characters give 33 bytes; the last
    // one is dropped in the copy.
    std::array<std::uint8_t, 33> decoded {};
    if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return std::nullopt;
    Token token {};
    std::copy_n(decoded.begin(), token.size(), token.begin());
    return token;
}

bool same_token(const Token& a, const Token& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

}  // namespace tarvo::direct::tls
