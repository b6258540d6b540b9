#pragma once
// Installers of new releases: the signature check and the start. On Linux an installer is
// signed with Ed25519 over all its bytes, the signature appended as a trailer of 64
// signature bytes and then the 8 bytes "TARVOSIG"; it is trusted when one of the trusted
// public keys verifies it. On Windows the Authenticode signature is checked instead. No Qt.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::os {

inline constexpr std::string_view kSignatureMagic = "TARVOSIG";
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kTrailerSize = kSignatureSize + kSignatureMagic.size();

// The start of every error of the signature check.
inline constexpr std::string_view kSignatureFailed = "The installer's signature failed verification";

// Decodes standard base64 (padding optional); nothing when it is not base64.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// Verifies `data` (installer bytes with their trailer) against `trusted_keys` (base64 raw
// Ed25519 public keys). Nothing when it is valid; otherwise the error, which begins with
// kSignatureFailed and says why.
std::optional<std::string> check_signed_bytes(std::string_view data, const std::vector<std::string>& trusted_keys);

// The same for the file at `installer` (Authenticode on Windows, where the keys play no part).
std::optional<std::string> check_installer(const std::filesystem::path& installer,
                                           const std::vector<std::string>& trusted_keys);

// Makes the installer executable and starts it on its own, with no arguments and no shell.
// Nothing when it started; otherwise the OS error text.
std::optional<std::string> start_installer(const std::filesystem::path& installer);

// For the signing tool and the tests.
struct KeyPair {
    std::string private_pem;  // PKCS#8 PEM
    std::string public_base64;
};
std::optional<KeyPair> generate_key_pair();
// The base64 public key of a PEM private key; nothing when it is not an Ed25519 key.
std::optional<std::string> public_key_of(std::string_view private_pem);
// The trailer that signs `data` with the PEM private key; nothing when the key is unusable.
std::optional<std::string> signature_trailer(std::string_view data, std::string_view private_pem);

}  // namespace tarvo::os
