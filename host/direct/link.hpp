#pragma once
// The direct link: a file's bytes from one host to the other over TLS, beside the data channel
// that stays the control path. The receiver opens a listener for one transfer and announces
// its port, certificate fingerprint and token; the sender connects, checks the certificate
// against the fingerprint, presents the token and streams the file. A bundle link carries many
// small files one after the other instead, each followed by its hash and stored on arrival.
// Everything runs in the module's own thread; results come back as events through the
// callback given at creation (called in that thread). No Qt here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::direct {

using std::chrono::milliseconds;

// The deadlines of the link; tests shorten them.
struct Timing {
    milliseconds listen{10000};         // the listener waits this long for the sender
    milliseconds vetting{3000};         // one connection's handshake and token
    milliseconds connect{2000};         // the sender's connect
    milliseconds step{10000};           // every other step: a handshake, a read, a write, the shutdown
    milliseconds progress{250};         // at most one progress event per link this often
};

// Faults a test can ask for (TARVO_DIRECT_TEST): cut every link after this many file bytes,
// announce a listener that is closed at once, so that nothing answers at its port, or open no
// listener at all (the channel then carries every file, as for benchmarking that road).
struct TestFaults {
    std::optional<std::uint64_t> cut_after;
    bool unreachable = false;
    bool off = false;

    // "cut-after=N", "unreachable", "off", separated by commas; anything else is ignored.
    static TestFaults parse(std::string_view text);
};

// One file of a bundle link as it ended. Nothing (nullopt in Event::files) for a file the link
// did not reach.
struct FileOutcome {
    enum class Kind {
        Stored,  // receiver: `text` is the path the file was stored at
        Sent,    // sender: every byte was written to the link (whether it was stored, only the
                 // receiver knows); `text` is their sha256 (hex)
        Error,   // `text` says why the file was not stored or not sent
    };
    Kind kind = Kind::Error;
    std::string text;
    bool operator==(const FileOutcome&) const = default;
};
using FileOutcomes = std::vector<std::optional<FileOutcome>>;

struct Event {
    enum class Kind {
        Progress,  // bytes so far (sender: written, receiver: stored)
        Received,  // receiver: the link delivered `bytes` and its end; sha256 over them
        Sent,      // sender: every byte written and the link closed; sha256 over them
        Failed,    // the link of `id` is over without its file; `error` says why
        Hashed,    // a hash asked for with hash(): `bytes` read, their sha256
    };
    Kind kind = Kind::Progress;
    std::string id;
    std::uint64_t bytes = 0;
    std::string sha256;  // lowercase hex
    std::string error;
    // Failed on the sending side: whether the connection was ever made. A sender that could
    // not connect did not reach the receiver at all.
    bool connected = false;
    // Bundle links only, on every event but Progress: one outcome per file, in bundle order.
    std::optional<FileOutcomes> files;
};

// A file a bundle link brings: stored as the chunk writer's last piece would be (temporary
// file `temp_id`, then `file_name` in `device_folder`, replacing a file that still has the
// stamp `replace`).
struct BundleEntry {
    std::string temp_id;
    std::string device_folder;
    std::string file_name;
    std::uint64_t size = 0;
    std::optional<store::FileStamp> replace;
    // Only the name asked for (see save_file_chunk): a taken name leaves the file unstored.
    bool exact = false;
};

// A file a bundle link sends: the first `size` bytes of `path`.
struct BundleFile {
    std::string path;
    std::uint64_t size = 0;
};

// The most files one bundle link carries, and the largest file it takes.
inline constexpr std::size_t kBundleMaxFiles = 1000;
inline constexpr std::uint64_t kBundleMaxFileBytes = 1 << 20;

// Connections a listener vets at once (TLS handshake and token); one beyond them is closed as
// soon as it is accepted, so that unauthenticated peers cannot hold the listener's time and
// memory or fill its backlog.
inline constexpr std::size_t kMaxVetting = 4;

// What the receiver announces to the sender.
struct Invitation {
    std::uint16_t port = 0;
    std::string fingerprint;  // SHA-256 of the certificate's DER bytes, lowercase hex
    std::string token;        // 32 random bytes, base64
};

class Links {
public:
    using Notify = std::function<void(const Event&)>;

    explicit Links(Notify notify, Timing timing = {}, TestFaults faults = {},
                   store::Environment env = store::Environment::process());
    ~Links();
    Links(const Links&) = delete;
    Links& operator=(const Links&) = delete;

    // Receiver: a listener on `address` (an IP address of this machine: the local end of the
    // selected candidate pair; a wildcard such as 0.0.0.0 or :: is refused) for the transfer
    // whose temporary file is named `temp_id`, expecting exactly `size` bytes. With `offset`,
    // the temporary file holds that many bytes already and the link brings the rest; the hash
    // of the Received event is still the whole file's.
    store::Result<Invitation> listen(const std::string& temp_id, const std::string& address, std::uint64_t size,
                                     std::uint64_t offset = 0);

    // Sender: connects to `address`:`port` and streams the first `size` bytes of `file_path`,
    // from `offset` on (the Sent event's hash and count are still the whole file's).
    // Fails at once only on arguments it cannot use; everything later comes as an event.
    store::Result<store::Done> send(const std::string& id, const std::string& address, std::uint16_t port,
                                    const std::string& fingerprint, const std::string& token,
                                    const std::string& file_path, std::uint64_t size, std::uint64_t offset = 0);

    // Receiver: a listener for a bundle link `id` that brings `entries`, in this order. Each
    // file is stored as soon as it arrived whole with its hash; the others carry on.
    store::Result<Invitation> listen_bundle(const std::string& id, const std::string& address,
                                            std::vector<BundleEntry> entries);

    // Sender: the bundle link `id` to the listener announced; like send, per file in order.
    // A file that cannot be opened or is now shorter than its size is skipped.
    store::Result<store::Done> send_bundle(const std::string& id, const std::string& address, std::uint16_t port,
                                           const std::string& fingerprint, const std::string& token,
                                           std::vector<BundleFile> files);

    // Ends the listener or link of `id` without an event and returns once the module's thread
    // has let go of it: nothing more is written for it afterwards.
    void cancel(const std::string& id);

    // Hashes the file at `path` in the module's thread; a Hashed or Failed event for `id`.
    void hash(const std::string& id, const std::string& path);

    // The speed limits in bytes a second (0: none), for the links open now and later: sending
    // links pace their writes together, receiving links their reads (TCP then slows the sender).
    void set_rates(std::uint64_t upload, std::uint64_t download);

    // How many listeners and links are open (for tests).
    std::size_t open_count();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lowercase hex of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvo::direct
