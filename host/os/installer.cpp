/*
 * Opens an installer, checks who signed it and whether it is newer than the running program, and
 * starts it. The Installer object holds the file from open to start, by a locking handle on
 * Windows and a sealed memory copy elsewhere, so both steps see the same bytes. start does no
 * checking of its own, so check has to succeed on the same object first. Windows relies on
 * Authenticode and the version resource; elsewhere an Ed25519 trailer at the file's end carries
 * the version. The signing half at the bottom produces the trailer that verify_signed_bytes reads.
 */
#include "installer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tarvo::os {
namespace {

namespace fs = std::filesystem;

// These deleters free the OpenSSL objects on every early return; unique_ptr skips them when the
// pointer is null.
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

// A character's position is its 6-bit value, so encoding indexes the string and decoding searches
// it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Puts the same constant in front of each reason, so a refusal over the signature begins alike
// whatever its cause.
std::string failed(std::string_view why) {
    return std::string(kSignatureFailed) + ": " + std::string(why);
}

// The size is compared first because the subtraction is unsigned and would wrap for data shorter
// than the tail.
bool ends_with(std::string_view data, std::string_view tail) {
    return data.size() >= tail.size() && data.substr(data.size() - tail.size()) == tail;
}

// A malformed key gives false just as a wrong signature does, so one unusable entry in the list
// does not stop the others from being tried.
bool verify_with(const std::string& key_base64, std::string_view message, std::string_view signature) {
    const auto raw = decode_base64(key_base64);
    if (!raw || raw->size() != 32) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a valid signature; a mismatch and an error return other values, some of them
    // negative.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Pkey read_private_key(std::string_view pem) {
    // The BIO reads the text in place without copying it, so `pem` has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Other key types can be read from PEM too, but the raw key and signature sizes used here only
    // fit Ed25519.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

std::optional<std::string> raw_public_key(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    // `size` goes in as the room in the buffer and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) return std::nullopt;
    return encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
}

// The parts of a dotted version as numbers; a part that is empty or not a number is 0.
std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        // The number must reach the end of its part, and an overflow is an error as well:
        // "1.12.3b" gives 1, 12, 0.
        parts.push_back(error == std::errc() && end == part.data() + part.size() ? number : 0);
        // The last part has no dot after it, so even an empty text yields one part, 0.
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

// Collects six bits per character and emits a byte whenever eight are there. "QUI=" loses its
// padding and has the values 16, 20, 8: the first two yield 'A' with four bits left, the third
// completes 'B'. Padding may be absent; any character outside the alphabet gives nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character beyond full groups of four holds six bits, too few for a byte, so no encoder
    // produces that length.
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
            // Bits already emitted stay above the pending ones; the mask keeps them out of the new
            // byte.
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit values. For "AB" the bits are
// 0x414200, giving 16, 20, 8 and a '=' for the missing third byte: "QUI=".
std::string encode_base64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and
        // overwrite its neighbours' bits.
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

// Accepts numbers separated by single dots, with no dot at either end: "1.4.0" passes, "1..4" and
// "1.4b" do not.
bool is_version_text(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionSize || version.front() == '.' || version.back() == '.') {
        return false;
    }
    for (std::size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        // Looking back one character stays in range because a leading dot was refused above.
        if (c == '.' ? version[i - 1] == '.' : (c < '0' || c > '9')) return false;
    }
    return true;
}

// Compares part by part as numbers, so "1.10" is newer than "1.9". Missing parts count as 0, which
// makes "1.2" and "1.2.0" equal, and equal is not newer.
bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto a = version_parts(candidate);
    const auto b = version_parts(current);
    const std::size_t count = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Reads the trailer from the end backwards: magic, signature, one byte with the version's length,
// then the version text. The signature covers everything in front of it, so version and length are
// protected along with the installer's bytes. Returns the version once one of the keys fits.
store::Result<std::string> verify_signed_bytes(std::string_view data, const std::vector<std::string>& trusted_keys) {
    using R = store::Result<std::string>;
    // Asked first so that such a file gets a reason of its own instead of a general one below.
    if (ends_with(data, kUnversionedMagic)) {
        return R::failure(failed("it was signed without its version; sign it again with the current signing tool"));
    }
    // The offsets below are unsigned and count on kTrailerFixedSize covering the magic, the
    // signature and the length byte.
    if (data.size() < kTrailerFixedSize || !ends_with(data, kSignatureMagic)) {
        return R::failure(failed("the file carries no signature"));
    }
    if (trusted_keys.empty()) return R::failure(failed("no trusted key is configured"));
    const std::size_t signature_at = data.size() - kSignatureMagic.size() - kSignatureSize;
    // Read as unsigned, since a negative char would turn into a huge size.
    const std::size_t version_size = static_cast<unsigned char>(data[signature_at - 1]);
    // The version must also fit in front of its length byte. With the signature at 100 and a
    // length of 5, the length byte is at 99 and the version takes 94 to 98.
    if (version_size > kMaxVersionSize || version_size > signature_at - 1) {
        return R::failure(failed("the signature trailer is damaged"));
    }
    const std::string_view message = data.substr(0, signature_at);
    const std::string_view signature = data.substr(signature_at, kSignatureSize);
    const std::string_view version = data.substr(signature_at - 1 - version_size, version_size);
    for (const auto& key : trusted_keys) {
        if (!verify_with(key, message, signature)) continue;
        // The version is judged only after a key has matched, so this message always concerns text
        // that was really signed.
        if (!is_version_text(version)) return R::failure(failed("the signed version is not a version"));
        return R::success(std::string(version));
    }
    return R::failure(failed("the signature does not match the file or was not made by a trusted key"));
}

// Counts on the members' defaults meaning that nothing is held, because the assignment releases
// this object before taking over.
Installer::Installer(Installer&& other) noexcept { *this = std::move(other); }

Installer::~Installer() { release(); }

// Returns nullopt when the installer may be started, otherwise the reason. The signature comes
// first, so the version compared is one the signature covers. The running version itself is
// refused too.
std::optional<std::string> Installer::check(const std::vector<std::string>& trusted_keys,
                                            std::string_view running_version) const {
    const auto version = signed_version(trusted_keys);
    if (!version.ok()) return version.error();
    if (!is_newer_version(version.value(), running_version)) {
        return std::string(kNotNewer) + ": it is version " + version.value() + ", this program is version " +
               std::string(running_version);
    }
    return std::nullopt;
}

#ifdef _WIN32

namespace {

std::string windows_error_text(DWORD error) {
    return std::system_category().message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

// The file version of the version resource, "a.b.c.d". The path is read again here, but the
// file behind it cannot change while the installer's handle denies writing and deleting.
store::Result<std::string> file_version(const fs::path& path) {
    using R = store::Result<std::string>;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<char> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // A size of 0 means there is no version information, and testing it first keeps the empty
    // buffer from being used.
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return R::failure(failed("the installer carries no version"));
    }
    // Each 32-bit half holds two 16-bit parts: 0x00010002 reads as "1.2". `fixed` points into
    // `info`, so the text has to be built before that buffer goes.
    return R::success(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                      std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                      std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                      std::to_string(LOWORD(fixed->dwFileVersionLS)));
}

}  // namespace

store::Result<Installer> Installer::open(const fs::path& path) {
    using R = store::Result<Installer>;
    // Shared for reading only: until it is closed nobody can write, rename or delete the file.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return R::failure(windows_error_text(GetLastError()));
    // From here the object owns the handle, and its destructor closes it.
    Installer installer;
    installer.path_ = path;
    installer.handle_ = handle;
    return R::success(std::move(installer));
}

Installer& Installer::operator=(Installer&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        // The source is left with null, so its destructor does not close the handle a second time.
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void Installer::release() noexcept {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

store::Result<std::string> Installer::signed_version(const std::vector<std::string>&) const {
    // Authenticode, checked on the open file: present, intact and chained to a trusted root.
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path_.c_str();
    file.hFile = static_cast<HANDLE>(handle_);
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    // With no dialogs allowed, the outcome comes only as the returned status.
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state behind that a second call with the close action has to free,
    // whatever the result was. `status` keeps the first call's answer.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS) {
        return store::Result<std::string>::failure(failed("status " + std::to_string(static_cast<unsigned long>(status))));
    }
    // Read only after the signature has passed, so the version comes from a file found intact.
    return file_version(path_);
}

std::optional<std::string> Installer::start() const {
    // The shell's open operation, the path as one argument, while the handle still keeps the
    // file as it was checked; the system asks for elevation when the installer wants it.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path_.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success by a value above 32; its result is not a real handle.
    if (result > 32) return std::nullopt;
    return windows_error_text(GetLastError());
}

#else

namespace {

// Makes memory files executable on kernels that would otherwise refuse to run them (6.3 and
// later); older kernels do not know the flag, and there every memory file is executable.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// EINVAL is how an older kernel answers the unknown flag, so the call is repeated without it.
// Other failures leave -1 with errno set for the caller. Sealing has to be allowed here, or the
// seals added in open would be refused.
int make_memory_file() {
    constexpr unsigned int kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("tarvo-installer", kFlags | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tarvo-installer", kFlags);
    return fd;
}

// Copies the rest of `from` into `to`; 0 or the errno of the failure.
int copy_all(int from, int to) {
    for (;;) {
        // With no offset given, sendfile advances the source's own position, so a partial copy
        // goes on where it stopped. 0 means the end of the file.
        const ssize_t sent = ::sendfile(to, from, nullptr, 1 << 30);
        if (sent == 0) return 0;
        if (sent < 0 && errno != EINTR) return errno;
    }
}

}  // namespace

store::Result<Installer> Installer::open(const fs::path& path) {
    using R = store::Result<Installer>;
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return R::failure(store::os_error_text(errno));
    struct stat info {};
    // Opening a directory for reading succeeds, so the file type has to be asked for separately.
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(source);
        return R::failure(failed("not a regular file"));
    }
    // A private copy that nobody else can write: whatever later happens to the file or its
    // path, the bytes checked are the bytes started.
    Installer installer;
    installer.path_ = path;
    installer.fd_ = make_memory_file();
    // From here a failure is kept in `error` and the later steps are skipped, so `source` is
    // closed on every path.
    int error = installer.fd_ < 0 ? errno : copy_all(source, installer.fd_);
    ::close(source);
    // The seals go on after the copy because the write seal would block it, and before the
    // mapping, so the bytes checked are already fixed. The last seal forbids changing the set of
    // seals.
    if (error == 0 && ::fcntl(installer.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = errno;
    }
    // The size is taken from the sealed copy, since the source may have changed length in the
    // meantime.
    struct stat copy {};
    if (error == 0 && ::fstat(installer.fd_, &copy) != 0) error = errno;
    // mmap refuses a length of 0, so an empty file gets no mapping.
    if (error == 0 && copy.st_size > 0) {
        installer.size_ = static_cast<std::size_t>(copy.st_size);
        void* mapped = ::mmap(nullptr, installer.size_, PROT_READ, MAP_SHARED, installer.fd_, 0);
        if (mapped == MAP_FAILED) {
            error = errno;
            installer.size_ = 0;
        } else {
            installer.bytes_ = static_cast<const char*>(mapped);
        }
    }
    // Returning drops the local installer, whose destructor closes the memory file.
    if (error != 0) return R::failure(store::os_error_text(error));
    return R::success(std::move(installer));
}

Installer& Installer::operator=(Installer&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        // The source is left with values that release() skips, so descriptor and mapping have one
        // owner at a time.
        fd_ = std::exchange(other.fd_, -1);
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Installer::release() noexcept {
    // munmap needs the size, so it runs before the members are reset; the reset makes a repeated
    // call harmless.
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), size_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bytes_ = nullptr;
    size_ = 0;
}

store::Result<std::string> Installer::signed_version(const std::vector<std::string>& trusted_keys) const {
    // The view points straight into the mapping, while the version returned is a string of its
    // own.
    return verify_signed_bytes(std::string_view(bytes_, size_), trusted_keys);
}

std::optional<std::string> Installer::start() const {
    // Executed through its descriptor, which only the installer inherits (a duplication onto
    // itself clears close-on-exec in the child alone): the interpreter of a script installer
    // reads the script through the same path, as does an installer that reads its own payload.
    std::string program = "/proc/self/fd/" + std::to_string(fd_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd_, fd_);
    // Started directly (no shell), in a session of its own so it outlives this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The installer gets no arguments, only the program path as its own name.
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    if (result != 0) return store::os_error_text(result);
    return std::nullopt;
}

#endif

std::optional<KeyPair> generate_key_pair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return std::nullopt;
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    auto public_key = raw_public_key(key.get());
    if (!public_key) return std::nullopt;
    // `text` points into the BIO's memory, so it is copied into the pair before the BIO is freed.
    return KeyPair{std::string(text, static_cast<std::size_t>(size)), *public_key};
}

// Derives the public half in the base64 form that verify_signed_bytes takes as a trusted key;
// nullopt if the text holds no Ed25519 private key.
std::optional<std::string> public_key_of(std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    if (!key) return std::nullopt;
    return raw_public_key(key.get());
}

// Builds what has to be appended to `data` to sign it. For version "1.4.0" that is the five
// characters, a byte of value 5, the signature and the magic. Returns nullopt for a version that
// is_version_text refuses, an unusable key or a failed signing.
std::optional<std::string> signature_trailer(std::string_view data, std::string_view version,
                                             std::string_view private_pem) {
    if (!is_version_text(version)) return std::nullopt;
    Pkey key = read_private_key(private_pem);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    std::string trailer(version);
    // One byte is enough only while kMaxVersionSize stays at 255 or below.
    trailer.push_back(static_cast<char>(version.size()));
    // Ed25519 signs one whole message: the installer bytes followed by the version and its length.
    std::string message;
    message.reserve(data.size() + trailer.size());
    message.append(data).append(trailer);
    std::string signature(kSignatureSize, '\0');
    std::size_t size = signature.size();
    // `size` enters as the room available and returns as the signature's length, which must be
    // exactly what the verifier cuts off.
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != kSignatureSize) {
        return std::nullopt;
    }
    // Signature and magic are added after signing, as the signature cannot cover itself; the
    // verifier leaves out the same bytes.
    trailer.append(signature).append(kSignatureMagic);
    return trailer;
}

}  // namespace tarvo::os
