// The direct link between two Links objects on loopback: files arrive whole with equal
// hashes, and the receiver's listener refuses everything but the one sender it invited.
#include "direct/link.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "scratch.hpp"
#include "tarvo/store/paths.hpp"
#include "tls.hpp"

namespace tarvo::direct {
namespace {

using namespace std::chrono_literals;
using Kind = Event::Kind;

constexpr Timing kQuick{1500ms, 300ms, 500ms, 2000ms, 50ms};

// Collects a Links object's events and waits for them.
class Inbox {
public:
    Links::Notify notify() {
        return [this](const Event& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }

    // The first event for `id` that ends its link (anything but progress); fails the test after 5 s.
    Event outcome(const std::string& id) {
        std::unique_lock lock(mutex_);
        const Event* found = nullptr;
        changed_.wait_for(lock, 5s, [&] {
            for (const auto& event : events_) {
                if (event.id == id && event.kind != Kind::Progress) return (found = &event) != nullptr;
            }
            return false;
        });
        if (found == nullptr) {
            ADD_FAILURE() << "no outcome for " << id;
            return {Kind::Failed, id, 0, {}, "no outcome", false};
        }
        return *found;
    }

    std::size_t count(const std::string& id, Kind kind) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& event : events_) n += event.id == id && event.kind == kind;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

std::string content_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DirectLink : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = home.path() / name;
        test::ScratchHome::write(path, bytes);
        return path.string();
    }
    std::filesystem::path temp_file(const std::string& id) { return store::temp_folder(home.env()) / id; }

    Invitation invite(const std::string& id, std::uint64_t size) {
        auto invitation = receiver.listen(id, "127.0.0.1", size);
        EXPECT_TRUE(invitation.ok()) << (invitation.ok() ? "" : invitation.error());
        return invitation.ok() ? invitation.value() : Invitation{};
    }

    void send(const std::string& id, const Invitation& to, const std::string& path, std::uint64_t size,
              const std::string& token = {}, const std::string& fingerprint = {}) {
        const auto started = sender.send(id, "127.0.0.1", to.port, fingerprint.empty() ? to.fingerprint : fingerprint,
                                         token.empty() ? to.token : token, path, size);
        ASSERT_TRUE(started.ok()) << started.error();
    }

    test::ScratchHome home;
    Inbox received;
    Inbox sent;
    Links receiver{received.notify(), kQuick, {}, home.env()};
    Links sender{sent.notify(), kQuick, {}, home.env()};
};

TEST_F(DirectLink, FilesArriveWholeWithEqualHashes) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32769}, std::size_t{(3 << 20) + 5}}) {
        SCOPED_TRACE(size);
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
    EXPECT_EQ(receiver.open_count(), 0u);
    EXPECT_EQ(sender.open_count(), 0u);
}

// Neither a wrong token nor a connection that never presents one uses the listener up: the
// invited sender still gets through afterwards.
TEST_F(DirectLink, WrongTokensDoNotUseTheListenerUp) {
    const std::string bytes = content_of(100000);
    const std::string path = file("f", bytes);
    const Invitation invitation = invite("T1", bytes.size());

    const auto other = tls::random_token();
    send("wrong-token", invitation, path, bytes.size(), tls::to_base64(other.data(), other.size()));
    const Event refused = sent.outcome("wrong-token");
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_TRUE(refused.connected);

    send("T1", invitation, path, bytes.size());
    EXPECT_EQ(sent.outcome("T1").kind, Kind::Sent);
    const Event in = received.outcome("T1");
    ASSERT_EQ(in.kind, Kind::Received) << in.error;
    EXPECT_EQ(read_all(temp_file("T1")), bytes);
}

TEST_F(DirectLink, SenderRefusesACertificateOtherThanTheAnnouncedOne) {
    const std::string bytes = content_of(5000);
    const Invitation invitation = invite("T1", bytes.size());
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
    const Event first = sent.outcome("T1");
    ASSERT_EQ(first.kind, Kind::Sent) << first.error;
    ASSERT_EQ(received.outcome("T1").kind, Kind::Received);

    send("second", invitation, path, bytes.size());
    const Event second = sent.outcome("second");
    EXPECT_EQ(second.kind, Kind::Failed);
    EXPECT_FALSE(second.connected);  // the listener closed with the first valid token
    EXPECT_EQ(received.count("T1", Kind::Received), 1u);
    EXPECT_EQ(read_all(temp_file("T1")), bytes);
}

TEST_F(DirectLink, ListenerClosesAtItsDeadline) {
    const Invitation invitation = invite("T1", 10);
    const Event in = received.outcome("T1");
    EXPECT_EQ(in.kind, Kind::Failed);
    EXPECT_EQ(receiver.open_count(), 0u);

    send("late", invitation, file("f", content_of(10)), 10);
    const Event late = sent.outcome("late");
    EXPECT_EQ(late.kind, Kind::Failed);
    EXPECT_FALSE(late.connected);
}

TEST_F(DirectLink, ReceiverRefusesMoreBytesThanAnnounced) {
    const std::string bytes = content_of(70000);
    const Invitation invitation = invite("T1", 1000);
    send("T1", invitation, file("f", bytes), bytes.size());
    EXPECT_EQ(received.outcome("T1").kind, Kind::Failed);
    EXPECT_EQ(sent.outcome("T1").kind, Kind::Failed);  // its end was not confirmed
}

TEST_F(DirectLink, ACutLinkFailsOnBothSides) {
    Links cutting{sent.notify(), kQuick, TestFaults::parse("cut-after=1048576"), home.env()};
    const std::string bytes = content_of(3 << 20);
    const Invitation invitation = invite("T1", bytes.size());
    ASSERT_TRUE(cutting.send("T1", "127.0.0.1", invitation.port, invitation.fingerprint, invitation.token, file("f", bytes), bytes.size()).ok());
    const Event out = sent.outcome("T1");
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.connected);
    EXPECT_EQ(received.outcome("T1").kind, Kind::Failed);
}

TEST_F(DirectLink, CancelEndsAListenerWithoutAnEvent) {
    const Invitation invitation = invite("T1", 10);
    receiver.cancel("T1");
    EXPECT_EQ(receiver.open_count(), 0u);
    send("T1", invitation, file("f", content_of(10)), 10);
    EXPECT_FALSE(sent.outcome("T1").connected);
    EXPECT_EQ(received.count("T1", Kind::Failed), 0u);
}

TEST_F(DirectLink, HashesAFile) {
    const std::string bytes = content_of(3 << 20);
    sender.hash("h", file("f", bytes));
    const Event hashed = sent.outcome("h");
    ASSERT_EQ(hashed.kind, Kind::Hashed);
    EXPECT_EQ(hashed.bytes, bytes.size());
    EXPECT_EQ(hashed.sha256, sha256_hex(bytes));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DirectArguments, ListenAndSendRefuseWhatTheyCannotUse) {
    test::ScratchHome home;
    Inbox inbox;
    Links links{inbox.notify(), kQuick, {}, home.env()};
    EXPECT_FALSE(links.listen("../x", "127.0.0.1", 1).ok());
    EXPECT_FALSE(links.listen("T1", "localhost", 1).ok());
    EXPECT_FALSE(links.send("T1", "127.0.0.1", 1, "00", "short", "/dev/null", 0).ok());
    EXPECT_FALSE(links.send("T1", "127.0.0.1", 0, "00", tls::to_base64(tls::random_token().data(), 32), "/dev/null", 0).ok());
}

TEST(DirectFaults, ParsesTheTestSwitch) {
    EXPECT_EQ(TestFaults::parse("cut-after=123").cut_after, 123u);
    EXPECT_TRUE(TestFaults::parse("unreachable").unreachable);
    EXPECT_TRUE(TestFaults::parse("off").off);
    const auto both = TestFaults::parse("unreachable,cut-after=5");
    EXPECT_TRUE(both.unreachable);
    EXPECT_EQ(both.cut_after, 5u);
    EXPECT_FALSE(TestFaults::parse("cut-after=x").cut_after.has_value());
}

}  // namespace
}  // namespace tarvo::direct
