// Announcing and browsing through a real Avahi daemon, run by scripts/lan-namespace.sh in a
// network and D-Bus of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery.hpp"

namespace tarvo::lan {
namespace {

using namespace std::chrono_literals;

// What one discovery reported last, for waiting on.
class Seen {
public:
    Discovery::Events events() {
        return {[this](std::vector<Hub> hubs) { update([&] { hubs_ = std::move(hubs); }); },
                [this](bool available) { update([&] { available_ = available; }); }};
    }

    // Waits until `done` holds for the hubs and availability last reported.
    bool wait(const std::function<bool(const std::vector<Hub>&, std::optional<bool>)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return done(hubs_, available_); });
    }

private:
    void update(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Hub> hubs_;
    std::optional<bool> available_;
};

bool has(const std::vector<Hub>& hubs, const Record& r, std::uint16_t port) {
    for (const Hub& h : hubs) {
        if (h.record == r && h.port == port && h.address.find('.') != std::string::npos) return true;
    }
    return false;
}

TEST(Discovery, InstallationsSeeEachOtherAndTheOneThatLeaves) {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "run through scripts/lan-namespace.sh";
    const Record a{100, new_instance_id()}, b{200, new_instance_id()};
    Seen seen_a, seen_b;
    auto discovery_a = Discovery::start(a, 41001, seen_a.events());
    {
        auto discovery_b = Discovery::start(b, 41002, seen_b.events());
        const auto both = [&](const std::vector<Hub>& hubs, std::optional<bool> available) {
            return available == true && has(hubs, a, 41001) && has(hubs, b, 41002);
        };
        EXPECT_TRUE(seen_a.wait(both));
        EXPECT_TRUE(seen_b.wait(both));
    }
    // Withdrawn with its object: the other sees it go.
    EXPECT_TRUE(seen_a.wait([&](const std::vector<Hub>& hubs, auto) { return has(hubs, a, 41001) && !has(hubs, b, 41002); }));
}

// Run by its own ctest entry with a system bus address that leads nowhere (libdbus reads the
// address once per process).
TEST(Discovery, WithoutADaemonTheLocalNetworkIsUnavailable) {
    if (!std::getenv("TARVO_TEST_NO_DAEMON")) GTEST_SKIP() << "run with TARVO_TEST_NO_DAEMON=1 and no system bus";
    Seen seen;
    auto discovery = Discovery::start(Record{100, new_instance_id()}, 41003, seen.events());
    EXPECT_TRUE(seen.wait([](const std::vector<Hub>& hubs, std::optional<bool> available) {
        return available == false && hubs.empty();
    }));
}

}  // namespace
}  // namespace tarvo::lan
