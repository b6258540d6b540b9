// The direct link between two Links objects on loopback: files arrive whole with equal
// hashes, and the receiver's listener refuses everything but the one sender it invited.
#include "direct/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "scratch.hpp"
#include "tarvo/store/partials.hpp"
#include "tarvo/store/paths.hpp"
#include "tls.hpp"

namespace tarvo::direct {
namespace {

using namespace std::chrono_literals;
using Kind = Event::Kind;

// Tests that wait for a listener to reach its deadline need it to fire within the 5 s that
// Inbox::outcome allows. Even the sum of these five times, 4.35 s, stays below that; raise them
// together with that wait.
constexpr Timing kQuick{1500ms, 300ms, 500ms, 2000ms, 50ms};

// Collects a Links object's events and waits for them.
class Inbox {
public:
    // The returned callback keeps a plain pointer to this Inbox, so the Inbox must outlive the
    // Links object it is handed to. The lock lets events come in on another thread while a test
    // waits in outcome().
    Links::Notify notify() {
        return [this](const Event& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }

    // The first event for `id` that ends its link (anything but progress); fails the test after 5 s.
    Event outcome(const std::string& id) {
        // Events that came in before the call count too, because the wait checks the stored list
        // first. A test may therefore ask for the two sides' outcomes in either order.
        std::unique_lock lock(mutex_);
        const Event* found = nullptr;
        changed_.wait_for(lock, 5s, [&] {
            for (const auto& event : events_) {
                // The assignment inside the return keeps the address of the match for the code
                // after the wait. The comparison is true for any element, so the first match ends
                // the wait.
                if (event.id == id && event.kind != Kind::Progress) return (found = &event) != nullptr;
            }
            return false;
        });
        // Still null here means that 5 s went by without a match. The made-up Failed event lets
        // the caller go on, and the failure recorded first keeps a test that expects Failed from
        // passing by accident.
        if (found == nullptr) {
            ADD_FAILURE() << "no outcome for " << id;
            return {Kind::Failed, id, 0, {}, "no outcome", false};
        }
        // The copy is made while the lock is still held. `found` points into the vector, and a
        // push_back from the callback could move its elements.
        return *found;
    }

    // Counts what has come in so far and does not wait. For a count that means something, call it
    // after an outcome() or another step that settles the link in question.
    std::size_t count(const std::string& id, Kind kind) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // The comparison yields a bool, so each event adds 1 when both id and kind match and 0
        // otherwise.
        for (const auto& event : events_) n += event.id == id && event.kind == kind;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never cleared, so a second outcome() for the same id returns the same
    // first event again. A test that expects another outcome in the same Inbox needs another id.
    std::vector<Event> events_;
};

// Makes the same bytes for the same size, and a shorter content is the start of a longer one.
// Index 1 gives 131, and index 7 gives 917 + 1 = 918, cut to 150. The i / 7 term stretches the
// repeat from 256 bytes to 1792, so a piece that lands a power of two away from its place changes
// the content.
std::string content_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// A missing file and an empty one both give an empty string. A comparison with non-empty content
// therefore also proves that the file exists.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Puts both ends of a link in one process and one scratch home. A test invites on `receiver`,
// passes the invitation's port, fingerprint and token to `sender`, then reads the two results from
// `received` and `sent`.
class DirectLink : public ::testing::Test {
protected:
    // Writes a source file directly in the scratch home and returns its path for the sender. This
    // place is apart from the temporary folder where the receiver puts what arrives.
    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = home.path() / name;
        test::ScratchHome::write(path, bytes);
        return path.string();
    }
    // Where a single-file link leaves the received bytes: the link's id is the file name in the
    // temporary folder.
    std::filesystem::path temp_file(const std::string& id) { return store::temp_folder(home.env()) / id; }

    // A function that returns a value cannot use ASSERT, so a refused listen is recorded as a
    // failure and an empty Invitation goes back to the test.
    Invitation invite(const std::string& id, std::uint64_t size) {
        auto invitation = receiver.listen(id, "127.0.0.1", size);
        EXPECT_TRUE(invitation.ok()) << (invitation.ok() ? "" : invitation.error());
        return invitation.ok() ? invitation.value() : Invitation{};
    }

    // Starts a link and returns without waiting; the result comes through `sent` under `id`. The
    // id is the sender's own and need not match the receiver's, as the token decides who gets
    // through. An empty token or fingerprint means the invitation's own. The ASSERT leaves this
    // helper alone, not the test that called it.
    void send(const std::string& id, const Invitation& to, const std::string& path, std::uint64_t size,
              const std::string& token = {}, const std::string& fingerprint = {}) {
        const auto started = sender.send(id, "127.0.0.1", to.port, fingerprint.empty() ? to.fingerprint : fingerprint,
                                         token.empty() ? to.token : token, path, size);
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // The order of these members matters: they are destroyed in reverse, so both Links objects go
    // before the inboxes their callbacks point into and before the folder they write to.
    test::ScratchHome home;
    Inbox received;
    Inbox sent;
    Links receiver{received.notify(), kQuick, {}, home.env()};
    Links sender{sent.notify(), kQuick, {}, home.env()};
};

TEST_F(DirectLink, FilesArriveWholeWithEqualHashes) {
    // The sizes cover an empty file, a single byte, one byte more than 32 KiB and five bytes more
    // than 3 MiB, so the larger two do not end on a round boundary.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32769}, std::size_t{(3 << 20) + 5}}) {
        SCOPED_TRACE(size);
        // The inboxes keep their events across the passes, so every size needs its own id (T0, T1,
        // T32769, T3145733). With a shared one, outcome() would return the first pass's event.
        const std::string id = "T" + std::to_string(size);
        const std::string bytes = content_of(size);
        const Invitation invitation = invite(id, size);
        send(id, invitation, file(id, bytes), size);

        const Event in = received.outcome(id);
        const Event out = sent.outcome(id);
        ASSERT_EQ(in.kind, Kind::Received) << in.error;
        ASSERT_EQ(out.kind, Kind::Sent) << out.error;
        EXPECT_EQ(in.bytes, size);
        EXPECT_EQ(in.sha256, sha256_hex(bytes));
        EXPECT_EQ(out.sha256, in.sha256);
        EXPECT_EQ(read_all(temp_file(id)), bytes);
    }
    // Read straight after the last outcome with no further wait, so this relies on a link being
    // off the count by the time its final event can be seen.
    EXPECT_EQ(receiver.open_count(), 0u);
    EXPECT_EQ(sender.open_count(), 0u);
}

// A resumed link carries only the rest of the file after the part already in the temporary
// file; both sides report the whole file's count and hash, and the receiver records the
// blocks it completes for a later resume.
TEST_F(DirectLink, AResumedLinkCarriesTheRestAndHashesTheWhole) {
    // Two whole blocks and a tail of 12345 bytes. With the offset at one block, the link has to
    // carry the second block and the tail.
    const std::uint64_t size = 2 * store::kPartialBlockBytes + 12345;
    const std::uint64_t offset = store::kPartialBlockBytes;
    const std::string bytes = content_of(size);
    // The record is opened under the link's id before listening, as the receiver adds the
    // completed blocks to it and the test reads it back at the end.
    ASSERT_TRUE(store::open_partial("R1", {"partner", "big.bin", size, 7}, home.env()).ok());
    // Puts the first block in place as if an earlier link had delivered it. Its length must equal
    // the offset that both listen() and send() are given below.
    test::ScratchHome::write(temp_file("R1"), bytes.substr(0, offset));
    auto invitation = receiver.listen("R1", "127.0.0.1", size, offset);
    ASSERT_TRUE(invitation.ok()) << invitation.error();
    const auto path = file("big.bin", bytes);
    ASSERT_TRUE(sender.send("R1", "127.0.0.1", invitation.value().port, invitation.value().fingerprint,
                            invitation.value().token, path, size, offset).ok());

    const Event in = received.outcome("R1");
    const Event out = sent.outcome("R1");
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    ASSERT_EQ(out.kind, Kind::Sent) << out.error;
    EXPECT_EQ(in.bytes, size);
    EXPECT_EQ(in.sha256, sha256_hex(bytes));
    EXPECT_EQ(out.bytes, size);
    EXPECT_EQ(out.sha256, in.sha256);
    EXPECT_EQ(read_all(temp_file("R1")), bytes);
    const auto record = store::read_partial_record("R1", home.env());
    ASSERT_TRUE(record);
    // The size holds two whole blocks, and the 12345 bytes after them fill none. The count
    // includes the block that was there before the link began.
    EXPECT_EQ(record->blocks.size(), 2u);
}

// Neither a wrong token nor a connection that never presents one uses the listener up: the
// invited sender still gets through afterwards.
TEST_F(DirectLink, WrongTokensDoNotUseTheListenerUp) {
    const std::string bytes = content_of(100000);
    const std::string path = file("f", bytes);
    const Invitation invitation = invite("T1", bytes.size());

    // A real token of the right form, just not the invited one, so the sender starts normally and
    // the refusal has to come from the receiver.
    const auto other = tls::random_token();
    send("wrong-token", invitation, path, bytes.size(), tls::to_base64(other.data(), other.size()));
    const Event refused = sent.outcome("wrong-token");
    EXPECT_EQ(refused.kind, Kind::Failed);
    // The failure came after the connection was made. This tells a refused token from a closed
    // listener, for which other tests expect `connected` to be false.
    EXPECT_TRUE(refused.connected);

    // Uses the same invitation again, so the refused attempt must be over before the listener's
    // deadline passes.
    send("T1", invitation, path, bytes.size());
    EXPECT_EQ(sent.outcome("T1").kind, Kind::Sent);
    const Event in = received.outcome("T1");
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    EXPECT_EQ(read_all(temp_file("T1")), bytes);
}

TEST_F(DirectLink, SenderRefusesACertificateOtherThanTheAnnouncedOne) {
    const std::string bytes = content_of(5000);
    const Invitation invitation = invite("T1", bytes.size());
    // The hash of some unrelated text has the form of a fingerprint but does not match the
    // receiver's certificate. The token stays the invited one, so the fingerprint is the only
    // thing wrong.
    const std::string other_fingerprint = sha256_hex("another certificate");
    send("T1", invitation, file("f", bytes), bytes.size(), {}, other_fingerprint);

    const Event out = sent.outcome("T1");
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_NE(out.error.find("fingerprint"), std::string::npos) << out.error;
    // Nothing was sent: the receiver never saw the token, and its deadline ends the listener.
    const Event in = received.outcome("T1");
    EXPECT_EQ(in.kind, Kind::Failed);
    EXPECT_EQ(in.bytes, 0u);
    EXPECT_FALSE(std::filesystem::exists(temp_file("T1")));
}

TEST_F(DirectLink, OnlyTheFirstValidConnectionCounts) {
    const std::string bytes = content_of(4 << 20);
    const std::string path = file("f", bytes);
    const Invitation invitation = invite("T1", bytes.size());
    send("T1", invitation, path, bytes.size());
    // Both outcomes are awaited before the second attempt, so it meets a listener that has
    // finished its work and does not race the first link.
    const Event first = sent.outcome("T1");
    ASSERT_EQ(first.kind, Kind::Sent) << first.error;
    ASSERT_EQ(received.outcome("T1").kind, Kind::Received);

    // A new id keeps this attempt's outcome apart from the first link's in `sent`. The port and
    // token are the ones that worked a moment ago.
    send("second", invitation, path, bytes.size());
    const Event second = sent.outcome("second");
    EXPECT_EQ(second.kind, Kind::Failed);
    EXPECT_FALSE(second.connected);  // the listener closed with the first valid token
    // A second delivery would show up as another Received event or as changed content, so both are
    // checked once the second attempt has ended.
    EXPECT_EQ(received.count("T1", Kind::Received), 1u);
    EXPECT_EQ(read_all(temp_file("T1")), bytes);
}

TEST_F(DirectLink, ListenerClosesAtItsDeadline) {
    const Invitation invitation = invite("T1", 10);
    // Nobody connects, so this call blocks until the deadline itself produces the Failed event.
    const Event in = received.outcome("T1");
    EXPECT_EQ(in.kind, Kind::Failed);
    EXPECT_EQ(receiver.open_count(), 0u);

    // The invitation is correct in every part but its time, so a failure without a connection
    // shows that the port is really closed.
    send("late", invitation, file("f", content_of(10)), 10);
    const Event late = sent.outcome("late");
    EXPECT_EQ(late.kind, Kind::Failed);
    EXPECT_FALSE(late.connected);
}

TEST_F(DirectLink, ReceiverRefusesMoreBytesThanAnnounced) {
    const std::string bytes = content_of(70000);
    // The listener is told 1000 bytes while the sender is given the true 70000, so the two sides
    // disagree from the start and the receiver has to stop the link.
    const Invitation invitation = invite("T1", 1000);
    send("T1", invitation, file("f", bytes), bytes.size());
    EXPECT_EQ(received.outcome("T1").kind, Kind::Failed);
    EXPECT_EQ(sent.outcome("T1").kind, Kind::Failed);  // its end was not confirmed
}

TEST_F(DirectLink, ACutLinkFailsOnBothSides) {
    // A third Links object that breaks its link after 1 MiB of a 3 MiB file. It reports into
    // `sent` as well, and being local it is gone before that inbox is. The fixture's send() always
    // uses `sender`, so the test calls this one directly.
    Links cutting{sent.notify(), kQuick, TestFaults::parse("cut-after=1048576"), home.env()};
    const std::string bytes = content_of(3 << 20);
    const Invitation invitation = invite("T1", bytes.size());
    ASSERT_TRUE(cutting.send("T1", "127.0.0.1", invitation.port, invitation.fingerprint, invitation.token, file("f", bytes), bytes.size()).ok());
    const Event out = sent.outcome("T1");
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.connected);
    EXPECT_EQ(received.outcome("T1").kind, Kind::Failed);
}

// Each side's limit holds on its own: the sender paces its writes, the receiver its reads (and
// TCP slows the sender down to them).
TEST_F(DirectLink, EitherSidesSpeedLimitHolds) {
    const std::string bytes = content_of(3 << 20);
    const std::string path = file("f", bytes);
    // The first pass limits the sender's upload and the second the receiver's download, both to 2
    // MiB/s, with 0 meaning no limit. The limit is lifted at the end of a pass because both
    // objects serve in both passes, and a leftover one would hide whether the other side's works.
    for (const bool at_sender : {true, false}) {
        SCOPED_TRACE(at_sender ? "upload limit" : "download limit");
        const std::string id = at_sender ? "U1" : "D1";
        (at_sender ? sender : receiver).set_rates(at_sender ? 2 << 20 : 0, at_sender ? 0 : 2 << 20);
        const Invitation invitation = invite(id, bytes.size());
        // The clock starts after the invitation and before the send, so the measured time includes
        // connecting and the handshake as well as the paced bytes.
        const auto start = std::chrono::steady_clock::now();
        send(id, invitation, path, bytes.size());
        ASSERT_EQ(received.outcome(id).kind, Kind::Received);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 3 MiB at 2 MiB/s: 1.5 s less the burst.
        EXPECT_GE(seconds, 1.1);
        // An upper bound as well, since a limit that paces too hard is also wrong: 1.5 s of
        // transfer leaves 0.7 s for connecting and a busy machine.
        EXPECT_LE(seconds, 2.2);
        EXPECT_EQ(read_all(temp_file(id)), bytes);
        (at_sender ? sender : receiver).set_rates(0, 0);
    }
}

TEST_F(DirectLink, CancelEndsAListenerWithoutAnEvent) {
    const Invitation invitation = invite("T1", 10);
    receiver.cancel("T1");
    // Checked with no wait in between, so cancel() must have taken the listener off the count
    // before it returns.
    EXPECT_EQ(receiver.open_count(), 0u);
    send("T1", invitation, file("f", content_of(10)), 10);
    EXPECT_FALSE(sent.outcome("T1").connected);
    // Uses count() because outcome() would wait 5 s for an event that must not come and then fail
    // the test. The failed send before it gives a stray event some time to show up.
    EXPECT_EQ(received.count("T1", Kind::Failed), 0u);
}

TEST_F(DirectLink, HashesAFile) {
    const std::string bytes = content_of(3 << 20);
    // No link is involved: the hash is worked out in the background and comes back as an event,
    // like a link's result.
    sender.hash("h", file("f", bytes));
    const Event hashed = sent.outcome("h");
    ASSERT_EQ(hashed.kind, Kind::Hashed);
    EXPECT_EQ(hashed.bytes, bytes.size());
    EXPECT_EQ(hashed.sha256, sha256_hex(bytes));
    // Pins sha256_hex to the well-known SHA-256 of empty input. Elsewhere the tests compare its
    // results with one another, which a consistently wrong hash could pass.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Unauthenticated connections cannot crowd the listener: it vets four at a time and closes a
// fifth at once, and the invited sender gets through as soon as one of the four is done.
TEST_F(DirectLink, VetsAtMostFourConnectionsAtOnce) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    // Long enough that no stalled connection runs out of time while the test runs.
    constexpr Timing kPatient{20000ms, 20000ms, 500ms, 2000ms, 50ms};
    // Has its own long timing but reports into `received`. The fixture's `sender` still plays the
    // invited side at the end.
    Links patient{received.notify(), kPatient, {}, home.env()};
    const auto invitation = patient.listen("T1", "127.0.0.1", 5000);
    ASSERT_TRUE(invitation.ok()) << invitation.error();
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), invitation.value().port};

    asio::io_context io;
    std::vector<tcp::socket> silent;  // connected, and never a TLS byte
    // The sockets stay in the vector until the test ends, so these three hold their places
    // throughout. The blocking connect throws on failure, which fails the test.
    for (int i = 0; i < 3; ++i) silent.emplace_back(io).connect(at);
    auto context = tls::make_client_context();
    asio::ssl::stream<tcp::socket> slow(io, context);  // through the handshake, the token held back
    slow.lowest_layer().connect(at);
    // A completed handshake proves that the listener is attending to this fourth connection, which
    // stays in vetting because no token follows yet.
    slow.handshake(asio::ssl::stream_base::client);

    tcp::socket fifth(io);
    // The connect itself succeeds, because the system completes it for a listening port. The
    // refusal can be seen only as a close afterwards.
    fifth.connect(at);
    // A close by the other side makes a socket readable, so poll() can wait for it with a limit.
    // The 2 s are far below the 20 s timing, so a connection that merely ran out of time cannot
    // pass for one closed at once.
    pollfd waiting{fifth.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1) << "the fifth connection was not closed at once";
    std::array<char, 1> byte {};
    boost::system::error_code closed;
    // Zero bytes with an error is what a close looks like. An orderly one reads as eof and an
    // abrupt one as a reset, and either is accepted.
    EXPECT_EQ(fifth.read_some(asio::buffer(byte), closed), 0u);
    EXPECT_TRUE(closed == asio::error::eof || closed == asio::error::connection_reset) << closed.message();

    // A wrong token ends one vetting; the listener closes that connection once it has counted it out.
    const auto wrong = tls::random_token();
    asio::write(slow, asio::buffer(wrong));
    boost::system::error_code refused;
    // Blocks until the listener closes this connection, which frees the fourth place before the
    // invited sender starts. Without this wait the sender could arrive as a fifth and be turned
    // away.
    slow.read_some(asio::buffer(byte), refused);
    EXPECT_TRUE(refused) << "the listener kept a connection with a wrong token";

    // The three silent connections are still open here, so the invited sender gets through on the
    // one place that was freed.
    const std::string bytes = content_of(5000);
    send("T1", invitation.value(), file("f", bytes), bytes.size());
    const Event out = sent.outcome("T1");
    EXPECT_EQ(out.kind, Kind::Sent) << out.error;
    const Event in = received.outcome("T1");
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    EXPECT_EQ(read_all(temp_file("T1")), bytes);
}

// ---- bundle links ----

using Outcome = FileOutcome::Kind;
constexpr Outcome kNotReached{99};  // stands for a file without an outcome

// Turns the 64 hex digits into the 32 bytes that travel in the stream, two digits to a byte: "e3"
// becomes 14 * 16 + 3 = 227.
std::string raw_sha256(std::string_view bytes) {
    const std::string hex = sha256_hex(bytes);
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
}

// A file as a bundle's stream carries it; `hashed` stands for what the sender hashed.
std::string whole(const std::string& bytes, std::optional<std::string> hashed = std::nullopt) {
    // A marker byte, the content, then the raw hash, so whole("aaa") is 1 + 3 + 32 = 36 bytes.
    // Neither name nor length is in it: the receiver takes both from the entries it was invited
    // with, in order.
    return '\x01' + bytes + raw_sha256(hashed.value_or(bytes));
}

// Connects to the listener of `to` as a sender would and sends `stream` after the token, then
// closes: a sender that can say anything.
void send_raw(const Invitation& to, const std::string& stream) {
    namespace asio = boost::asio;
    asio::io_context io;
    auto context = tls::make_client_context();
    asio::ssl::stream<asio::ip::tcp::socket> link(io, context);
    // Errors are left to the receiver's outcome, which the tests check; it may close early.
    boost::system::error_code ignored;
    link.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), to.port}, ignored);
    link.handshake(asio::ssl::stream_base::client, ignored);
    // The invitation carries the token as base64 text, but the link carries its raw bytes, so it
    // is decoded first.
    const auto token = tls::token_from_base64(to.token);
    asio::write(link, asio::buffer(*token), ignored);
    asio::write(link, asio::buffer(stream), ignored);
    // Ends the TLS stream in order, so what the receiver judges is the stream's content and not a
    // connection that was dropped.
    link.shutdown(ignored);
}

// Adds bundle helpers to the same pair of Links objects. The receiver lists what it expects as
// entries and the sender lists its paths; the two are matched by position, not by name.
class BundleLink : public DirectLink {
protected:
    std::filesystem::path folder() const { return store::sync_root(home.env()) / "Laptop"; }

    // Each entry gets its own temporary name within a test (tmp-0, tmp-1 and so on). `replace` is
    // the stamp of an existing copy that the new file may take the place of; without it a taken
    // name gets a number.
    BundleEntry entry(const std::string& name, std::uint64_t size, std::optional<store::FileStamp> replace = {}) {
        return {"tmp-" + std::to_string(next_temp_++), "Laptop", name, size, replace};
    }

    Invitation invite_bundle(const std::string& id, std::vector<BundleEntry> entries) {
        auto invitation = receiver.listen_bundle(id, "127.0.0.1", std::move(entries));
        EXPECT_TRUE(invitation.ok()) << (invitation.ok() ? "" : invitation.error());
        return invitation.ok() ? invitation.value() : Invitation{};
    }

    // Takes the sending object as a parameter so that a test can pass one with a built-in cut
    // instead of the fixture's `sender`.
    void send_bundle(Links& from, const std::string& id, const Invitation& to, std::vector<BundleFile> files,
                     const std::string& token = {}) {
        const auto started = from.send_bundle(id, "127.0.0.1", to.port, to.fingerprint, token.empty() ? to.token : token,
                                              std::move(files));
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // Flattens the outcomes so that a test can compare a whole bundle in one line. A file without
    // an outcome becomes kNotReached, and an event without a file list gives an empty vector.
    static std::vector<Outcome> kinds(const Event& event) {
        std::vector<Outcome> out;
        for (const auto& file : event.files.value_or(FileOutcomes{})) out.push_back(file ? file->kind : kNotReached);
        return out;
    }

    // Shows that arrived files were moved out and unfinished ones removed. is_empty throws if the
    // folder does not exist, so call this after a link has used it.
    bool temp_folder_empty() const {
        return std::filesystem::is_empty(store::temp_folder(home.env()));
    }

private:
    int next_temp_ = 0;
};

// Every file is stored as the chunk writer stores a last piece: a free name as it is, a taken
// name numbered, an unchanged copy last exchanged replaced, a name the store refuses not at
// all; a file the sender cannot read is skipped. Either way the others still arrive.
TEST_F(BundleLink, EachFileIsStoredAsItArrives) {
    test::ScratchHome::write(folder() / "taken.txt", "already here");
    test::ScratchHome::write(folder() / "exchanged.txt", "the copy last exchanged");
    // The stamp is taken after the write and before the link starts. The receiver may replace the
    // copy because it still matches this stamp.
    const auto exchanged = store::file_stamp(folder() / "exchanged.txt");
    const std::string skipped = "The sender skipped this file";
    const struct {
        std::string name;
        std::size_t size;
        std::optional<store::FileStamp> replace;
        bool on_sender;
        std::string stored_as;  // or else the receiver's error
    } cases[] = {
        {"empty.txt", 0, {}, true, "empty.txt"},
        {"small.txt", 4096, {}, true, "small.txt"},
        {"largest.bin", kBundleMaxFileBytes, {}, true, "largest.bin"},
        {"taken.txt", 10, {}, true, "taken (2).txt"},
        {"exchanged.txt", 20, exchanged, true, "exchanged.txt"},
        {"missing.txt", 5, {}, false, skipped},
        {"a:b", 7, {}, true, R"(Invalid file name: "a:b")"},
        {"one.txt", 1, {}, true, "one.txt"},
    };
    std::vector<BundleEntry> entries;
    std::vector<BundleFile> files;
    std::uint64_t total = 0;
    // Entries, files and cases are built in step, so index i means the same file in all three and
    // later in both sides' outcomes.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        entries.push_back(entry(c.name, c.size, c.replace));
        const std::string source = (home.path() / ("source-" + std::to_string(i))).string();
        // The source holds more than the announced size, so the sender has to stop at `size` and
        // not at the end of the file. For the missing file nothing is written, yet its path is
        // still listed.
        if (c.on_sender) file("source-" + std::to_string(i), content_of(c.size) + "longer files send only their size");
        files.push_back({source, c.size});
        // Counts what is sent, not what is stored: the 7 bytes of "a:b" are included although the
        // receiver refuses the name, and the missing file adds nothing. The sum is
        // kBundleMaxFileBytes + 4134.
        total += c.on_sender ? c.size : 0;
    }
    const Invitation invitation = invite_bundle("B1", entries);
    send_bundle(sender, "B1", invitation, files);

    const Event in = received.outcome("B1");
    const Event out = sent.outcome("B1");
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    ASSERT_EQ(out.kind, Kind::Sent) << out.error;
    EXPECT_EQ(in.bytes, total);
    EXPECT_EQ(out.bytes, total);
    // A bundle has no hash of its own; the hashes are in the sender's outcomes, one for each file
    // it sent.
    EXPECT_TRUE(in.sha256.empty());
    ASSERT_EQ(in.files->size(), std::size(cases));
    ASSERT_EQ(out.files->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const FileOutcome& arrived = *in.files->at(i);
        const FileOutcome& left = *out.files->at(i);
        // The sender's view does not depend on what the receiver did with a file: "a:b" is Sent
        // here and an Error on the other side.
        if (c.on_sender) {
            EXPECT_EQ(left, (FileOutcome{Outcome::Sent, sha256_hex(content_of(c.size))}));
        } else {
            EXPECT_EQ(left.kind, Outcome::Error);
        }
        if (arrived.kind == Outcome::Error) {
            // The branch follows the actual outcome and still catches a wrong one. A file that
            // should have been stored but failed has an error text that differs from the name in
            // `stored_as`.
            EXPECT_EQ(arrived.text, c.stored_as);
            continue;
        }
        EXPECT_EQ(arrived, (FileOutcome{Outcome::Stored, (folder() / c.stored_as).string()}));
        EXPECT_EQ(read_all(folder() / c.stored_as), content_of(c.size));
    }
    EXPECT_EQ(read_all(folder() / "taken.txt"), "already here");
    // The one entry is the earlier copy of exchanged.txt, set aside when the new file took its
    // name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder() / ".versions"), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 8);  // 6 arrived, 1 there, .versions
    EXPECT_TRUE(temp_folder_empty());
    EXPECT_EQ(receiver.open_count(), 0u);
    EXPECT_EQ(sender.open_count(), 0u);
}

// A file whose bytes do not match the hash that follows them is not stored; the rest arrive.
TEST_F(BundleLink, ADamagedFileIsNotStored) {
    const Invitation invitation = invite_bundle("B1", {entry("a.txt", 3), entry("b.txt", 3), entry("c.txt", 3)});
    // The middle file carries the hash of other text. For c.txt to arrive, the receiver has to
    // read past all of the damaged file, hash included, to find the next marker.
    send_raw(invitation, whole("aaa") + whole("bbb", "BBB") + whole("ccc"));

    const Event in = received.outcome("B1");
    // One damaged file does not fail the link: the event is still Received, and the damage shows
    // in that file's own outcome.
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    EXPECT_EQ(kinds(in), (std::vector{Outcome::Stored, Outcome::Error, Outcome::Stored}));
    EXPECT_EQ(in.files->at(1)->text, "The file arrived damaged");
    EXPECT_EQ(read_all(folder() / "c.txt"), "ccc");
    EXPECT_FALSE(std::filesystem::exists(folder() / "b.txt"));
    EXPECT_TRUE(temp_folder_empty());
}

// The stream holds exactly its files: anything else fails the link, and only the files that
// arrived before it are stored.
TEST_F(BundleLink, AStreamThatIsNotItsFilesFailsTheLink) {
    // In the streams below, a marker and the text after it are separate literals, because
    // "\x02bbb" would be read as a single hex escape, b being a hex digit.
    const struct {
        const char* what;
        std::string stream;
        std::vector<Outcome> files;
    } cases[] = {
        {"an unknown marker", whole("aaa") + "\x02" + "bbb", {Outcome::Stored, kNotReached}},
        {"bytes after the last file", whole("aaa") + whole("bbb") + "x", {Outcome::Stored, Outcome::Stored}},
        {"the end before the last file", whole("aaa"), {Outcome::Stored, kNotReached}},
        {"the end within a file", whole("aaa") + "\x01" + "bb", {Outcome::Stored, kNotReached}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the array gives the ids B0 to B3, so every pass finds its own outcome in
        // the shared inbox.
        const std::string id = "B" + std::to_string(&c - cases);
        // The folder is shared by all passes, so the names start with the id. A plain a.txt would
        // be taken from the second pass on and stored under a numbered name.
        const Invitation invitation = invite_bundle(id, {entry(id + "a.txt", 3), entry(id + "b.txt", 3)});
        send_raw(invitation, c.stream);
        const Event in = received.outcome(id);
        EXPECT_EQ(in.kind, Kind::Failed);
        EXPECT_EQ(kinds(in), c.files);
        EXPECT_EQ(read_all(folder() / (id + "a.txt")), "aaa");
    }
    EXPECT_TRUE(temp_folder_empty());
}

// A link cut midway fails on both sides; the files before the cut are stored and reported,
// the rest are not reached.
TEST_F(BundleLink, ACutBundleKeepsTheFilesBeforeTheCut) {
    // A file takes 1 + 4096 + 32 = 4129 bytes of the stream, so two end at 8258 and the third at
    // 12387. A cut after 10000 falls inside the third, and still does if only the files' own bytes
    // are counted (8192 and 12288).
    Links cutting{sent.notify(), kQuick, TestFaults::parse("cut-after=10000"), home.env()};
    std::vector<BundleEntry> entries;
    std::vector<BundleFile> files;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        entries.push_back(entry(name, 4096));
        files.push_back({file(name, content_of(4096)), 4096});
    }
    const Invitation invitation = invite_bundle("B1", entries);
    send_bundle(cutting, "B1", invitation, files);

    const std::vector<Outcome> two_then_none{Outcome::Stored, Outcome::Stored, kNotReached, kNotReached, kNotReached};
    const Event in = received.outcome("B1");
    EXPECT_EQ(in.kind, Kind::Failed);
    EXPECT_EQ(kinds(in), two_then_none);
    const Event out = sent.outcome("B1");
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.connected);
    // The sender keeps its results for the two files that went out whole, even though the link as
    // a whole failed.
    EXPECT_EQ(kinds(out), (std::vector{Outcome::Sent, Outcome::Sent, kNotReached, kNotReached, kNotReached}));
    EXPECT_EQ(read_all(folder() / "f1"), content_of(4096));
    EXPECT_FALSE(std::filesystem::exists(folder() / "f2"));
    EXPECT_TRUE(temp_folder_empty());
}

// The bundle listener refuses a wrong token like the single one; no file arrives.
TEST_F(BundleLink, AWrongTokenReachesNoFile) {
    const Invitation invitation = invite_bundle("B1", {entry("a.txt", 3), entry("b.txt", 3)});
    const auto other = tls::random_token();
    // The two sides use different ids, S1 and B1, so the sender's failure and the receiver's later
    // one are looked up separately.
    send_bundle(sender, "S1", invitation, {{file("a.txt", "aaa"), 3}, {file("b.txt", "bbb"), 3}},
                tls::to_base64(other.data(), other.size()));
    // The sender's writes may all have gone out before the receiver closed: only the failure
    // and the receiver's outcomes say that nothing arrived.
    const Event out = sent.outcome("S1");
    EXPECT_EQ(out.kind, Kind::Failed);
    // A failed bundle still reports one slot for each file. What the slots hold is left open, for
    // the reason given above.
    EXPECT_EQ(out.files->size(), 2u);
    const Event in = received.outcome("B1");  // the listener's deadline
    EXPECT_EQ(in.kind, Kind::Failed);
    EXPECT_EQ(kinds(in), (std::vector{kNotReached, kNotReached}));
    // Listening does not create the target folder, so its absence shows that no file was stored.
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST(DirectArguments, BundlesRefuseWhatTheyCannotCarry) {
    test::ScratchHome home;
    Inbox inbox;
    Links links{inbox.notify(), kQuick, {}, home.env()};
    // Makes `count` copies of one entry, so a case can go over exactly one limit and keep the rest
    // acceptable.
    const auto files = [](std::size_t count, std::uint64_t size, std::string temp_id = "t") {
        return std::vector<BundleEntry>(count, BundleEntry{temp_id, "Laptop", "x", size, {}});
    };
    const struct {
        const char* what;
        std::string id;
        std::vector<BundleEntry> entries;
        bool accepted;
    } cases[] = {
        {"no file", "B1", files(0, 1), false},
        {"too many files", "B1", files(kBundleMaxFiles + 1, 1), false},
        {"a file too large", "B1", files(1, kBundleMaxFileBytes + 1), false},
        {"a temporary name that is not one", "B1", files(1, 1, "../x"), false},
        {"an id that is not a temporary name", "a/b", files(1, 1), false},
        {"as many files as it takes, each as large", "B2", files(kBundleMaxFiles, kBundleMaxFileBytes), true},
    };
    // The refused cases can share the id B1 because a refused listen leaves no listener behind.
    // The last case sits exactly on both limits and must be accepted.
    for (const auto& c : cases) {
        EXPECT_EQ(links.listen_bundle(c.id, "127.0.0.1", c.entries).ok(), c.accepted) << c.what;
    }
    // Closes the one listener that was accepted, before the sending side is tried.
    links.cancel("B2");
    // A token of the proper form, so the next two calls cannot be refused for it: one has no files
    // and the other a file one byte too large. The third has an acceptable file and a bad token.
    // The temporary array lives until the end of this statement, long enough for the encoding.
    const std::string token = tls::to_base64(tls::random_token().data(), 32);
    EXPECT_FALSE(links.send_bundle("S", "127.0.0.1", 1, "00", token, {}).ok());
    EXPECT_FALSE(links.send_bundle("S", "127.0.0.1", 1, "00", token, {{"/dev/null", kBundleMaxFileBytes + 1}}).ok());
    EXPECT_FALSE(links.send_bundle("S", "127.0.0.1", 1, "00", "short", {{"/dev/null", 0}}).ok());
    // The arguments would be accepted by an ordinary Links object; the "off" switch alone makes
    // this one refuse.
    EXPECT_FALSE(Links(inbox.notify(), kQuick, TestFaults::parse("off"), home.env()).listen_bundle("B3", "127.0.0.1", files(1, 1)).ok());
}

TEST(DirectArguments, ListenAndSendRefuseWhatTheyCannotUse) {
    test::ScratchHome home;
    Inbox inbox;
    Links links{inbox.notify(), kQuick, {}, home.env()};
    // The id becomes a file name in the temporary folder, so one that would lead out of it is
    // refused.
    EXPECT_FALSE(links.listen("../x", "127.0.0.1", 1).ok());
    // The address must be a literal one; a host name is not looked up.
    EXPECT_FALSE(links.listen("T1", "localhost", 1).ok());
    // Only the selected candidate's own address: never every address, nor a group of them.
    for (const char* address : {"0.0.0.0", "::", "::ffff:0.0.0.0", "0:0:0:0:0:0:0:0", "224.0.0.1", "ff02::1", "255.255.255.255", ""}) {
        SCOPED_TRACE(address);
        const auto single = links.listen("T1", address, 1);
        ASSERT_FALSE(single.ok());
        const auto bundle = links.listen_bundle("B1", address, {{"t0", "Laptop", "a.txt", 1, {}}});
        ASSERT_FALSE(bundle.ok());
        // Both kinds of listener must refuse with the same text, so the rule cannot drift apart
        // between them.
        EXPECT_EQ(bundle.error(), single.error());
    }
    EXPECT_EQ(links.listen("T1", "0.0.0.0", 1).error(), "Not listening on every address (0.0.0.0): only on the selected candidate's own");
    // None of the refused calls above may leave a listener open or counted.
    EXPECT_EQ(links.open_count(), 0u);
    EXPECT_FALSE(links.send("T1", "127.0.0.1", 1, "00", "short", "/dev/null", 0).ok());
    // The token has the proper form here, so it is not the reason for the refusal: port 0 cannot
    // be connected to.
    EXPECT_FALSE(links.send("T1", "127.0.0.1", 0, "00", tls::to_base64(tls::random_token().data(), 32), "/dev/null", 0).ok());
}

TEST(DirectFaults, ParsesTheTestSwitch) {
    EXPECT_EQ(TestFaults::parse("cut-after=123").cut_after, 123u);
    EXPECT_TRUE(TestFaults::parse("unreachable").unreachable);
    EXPECT_TRUE(TestFaults::parse("off").off);
    // Switches are separated by commas and can be combined in one string.
    const auto both = TestFaults::parse("unreachable,cut-after=5");
    EXPECT_TRUE(both.unreachable);
    EXPECT_EQ(both.cut_after, 5u);
    // A number that cannot be read leaves the switch unset and does not throw, so cut_after tells
    // "no cut" apart from a cut after 0 bytes.
    EXPECT_FALSE(TestFaults::parse("cut-after=x").cut_after.has_value());
}

}  // namespace
}  // namespace tarvo::direct
