#include "installer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "tarvo/store/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tarvo::os {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string failed(std::string_view why) {
    return std::string(kSignatureFailed) + ": " + std::string(why);
}

bool verify_with(const std::string& key_base64, std::string_view message, std::string_view signature) {
    const auto raw = decode_base64(key_base64);
    if (!raw || raw->size() != 32) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Pkey read_private_key(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

std::optional<std::string> raw_public_key(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) return std::nullopt;
    return encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned int bits = 0, count = 0;
    for (char c : text) {
        const auto index = kAlphabet.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned int>(index);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned int n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
    }
    return out;
}

std::optional<std::string> check_signed_bytes(std::string_view data, const std::vector<std::string>& trusted_keys) {
    if (data.size() < kTrailerSize || data.substr(data.size() - kSignatureMagic.size()) != kSignatureMagic) {
        return failed("the file carries no signature");
    }
    if (trusted_keys.empty()) return failed("no trusted key is configured");
    const std::string_view message = data.substr(0, data.size() - kTrailerSize);
    const std::string_view signature = data.substr(message.size(), kSignatureSize);
    for (const auto& key : trusted_keys) {
        if (verify_with(key, message, signature)) return std::nullopt;
    }
    return failed("the signature does not match the file or was not made by a trusted key");
}

#ifdef _WIN32

std::optional<std::string> check_installer(const fs::path& installer, const std::vector<std::string>&) {
    // Authenticode: present, intact and chained to a trusted root.
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = installer.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == ERROR_SUCCESS) return std::nullopt;
    return failed("status " + std::to_string(static_cast<unsigned long>(status)));
}

std::optional<std::string> start_installer(const fs::path& installer) {
    // The shell's open operation, the path as one argument; the system asks for elevation
    // when the installer wants it.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", installer.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return std::nullopt;
    const DWORD error = GetLastError();
    return std::system_category().message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

#else

std::optional<std::string> check_installer(const fs::path& installer, const std::vector<std::string>& trusted_keys) {
    const int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(store::os_error_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        ::close(fd);
        return check_signed_bytes({}, trusted_keys);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return failed(store::os_error_text(errno));
    auto result = check_signed_bytes(std::string_view(static_cast<const char*>(mapped), size), trusted_keys);
    ::munmap(mapped, size);
    return result;
}

std::optional<std::string> start_installer(const fs::path& installer) {
    std::error_code error;
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add, error);
    if (error) return store::os_error_text(error);
    // Started directly (no shell), in a session of its own so it outlives this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = installer.native();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return store::os_error_text(result);
    return std::nullopt;
}

#endif

std::optional<KeyPair> generate_key_pair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return std::nullopt;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    auto public_key = raw_public_key(key.get());
    if (!public_key) return std::nullopt;
    return KeyPair{std::string(text, static_cast<std::size_t>(size)), *public_key};
}

std::optional<std::string> public_key_of(std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    if (!key) return std::nullopt;
    return raw_public_key(key.get());
}

std::optional<std::string> signature_trailer(std::string_view data, std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    std::string trailer(kSignatureSize, '\0');
    std::size_t size = trailer.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(trailer.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        size != kSignatureSize) {
        return std::nullopt;
    }
    trailer.append(kSignatureMagic);
    return trailer;
}

}  // namespace tarvo::os
