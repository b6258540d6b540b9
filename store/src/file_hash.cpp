/*
 * Hashes a stretch of an open file with SHA-256, reading it piece by piece into the caller's
 * buffer, and turns the digest into hex text.
 */
#include "file_hash.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tarvo::store::detail {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Frees the context on each way out of block_hash, the early nullopt included.
struct DigestContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned, since a negative value would index outside kHex. The high half goes
    // first: 0x3f gives "3", then "f".
    for (const unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::optional<std::string> block_hash(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer) {
    std::unique_ptr<EVP_MD_CTX, DigestContext> context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::uint64_t done = 0;
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        // pread leaves the descriptor's own position alone; a short read just continues at offset
        // + done.
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A file that ends early has no hash, rather than the hash of a shorter stretch.
        if (got <= 0) return std::nullopt;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tarvo::store::detail
