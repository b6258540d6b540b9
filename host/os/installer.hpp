#pragma once
// Installers of new releases: the signature check and the start. No Qt.
//
// On Linux an installer is signed with Ed25519 over its bytes and its version, both of which
// the signing tool appends as a trailer:
//
//   installer bytes | version | version length | signature | marker
//                     N bytes   1 byte           64 bytes    "TARVOSG2"
//
// The version is dotted numbers in ASCII ("1.4.0", at most kMaxVersionSize characters); the
// signature covers everything before it, the installer bytes, the version and its length.
// An installer is trusted when one of the trusted public keys verifies it, and it is started
// only when its signed version is newer than the running program's, so an older release that
// was once signed cannot be offered again as new.
//
// On Windows the Authenticode signature is checked instead, and the signed version is the
// file version in the installer's version resource, which that signature covers.
//
// An installer is opened once and what was checked is what is started: on Linux the file's
// bytes are copied into a private, sealed memory file, which is verified and then executed
// (no second look-up of the path, no window in which the file can be swapped or rewritten);
// on Windows the file stays open, shared for reading only, from the check to the start.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/store/paths.hpp"

namespace tarvo::os {

inline constexpr std::string_view kSignatureMagic = "TARVOSG2";
// The marker of installers signed over their bytes alone, which are refused.
inline constexpr std::string_view kUnversionedMagic = "TARVOSIG";
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxVersionSize = 32;
inline constexpr std::size_t kTrailerFixedSize = 1 + kSignatureSize + kSignatureMagic.size();

// The start of every error of the signature check.
inline constexpr std::string_view kSignatureFailed = "The installer's signature failed verification";
// The start of the refusal of a validly signed installer that is not newer than the program.
inline constexpr std::string_view kNotNewer = "The installer is not newer than this program";

// Decodes standard base64 (padding optional); nothing when it is not base64.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// True for dotted numbers such as "1.4.0" of at most kMaxVersionSize characters.
bool is_version_text(std::string_view version);

// Whether `candidate` is a newer version than `current`: parts compared as numbers from the
// first, a missing or non-numeric part counting as 0 ("1.3" is not newer than "1.3.0").
bool is_newer_version(std::string_view candidate, std::string_view current);

// Verifies `data` (installer bytes with their trailer) against `trusted_keys` (base64 raw
// Ed25519 public keys). The signed version when it is valid; otherwise the error, which
// begins with kSignatureFailed and says why.
store::Result<std::string> verify_signed_bytes(std::string_view data, const std::vector<std::string>& trusted_keys);

// One installer file, opened once. Move-only; closing it releases the file.
class Installer {
public:
    // Opens the file at `path`. On failure the OS error text, or a signature error for what
    // is not a regular file.
    static store::Result<Installer> open(const std::filesystem::path& path);

    Installer(Installer&& other) noexcept;
    Installer& operator=(Installer&& other) noexcept;
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;
    ~Installer();

    // The path it was opened from; after the opening only for messages.
    const std::filesystem::path& path() const { return path_; }

    // The signed version when the signature holds (the keys play no part on Windows).
    store::Result<std::string> signed_version(const std::vector<std::string>& trusted_keys) const;

    // Nothing when the signature holds and the signed version is newer than
    // `running_version`; otherwise the error (kSignatureFailed or kNotNewer first).
    std::optional<std::string> check(const std::vector<std::string>& trusted_keys,
                                     std::string_view running_version) const;

    // Starts the opened installer on its own, with no arguments and no shell, in a session of
    // its own so that it outlives this process. Nothing when it started; otherwise the OS
    // error text.
    std::optional<std::string> start() const;

private:
    Installer() = default;
    void release() noexcept;

    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;  // the file itself, shared for reading only
#else
    int fd_ = -1;             // the sealed private copy
    const char* bytes_ = nullptr;
    std::size_t size_ = 0;
#endif
};

// For the signing tool and the tests.
struct KeyPair {
    std::string private_pem;  // PKCS#8 PEM
    std::string public_base64;
};
std::optional<KeyPair> generate_key_pair();
// The base64 public key of a PEM private key; nothing when it is not an Ed25519 key.
std::optional<std::string> public_key_of(std::string_view private_pem);
// The trailer that signs `data` as release `version` with the PEM private key; nothing when
// the key is unusable or `version` is not a version text.
std::optional<std::string> signature_trailer(std::string_view data, std::string_view version,
                                             std::string_view private_pem);

}  // namespace tarvo::os
