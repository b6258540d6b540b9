// The direct link's token bucket, on a clock of the test's own.
#include "direct/pacer.hpp"

#include <gtest/gtest.h>

namespace tarvo::direct {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

// Moves `total` bytes in pieces of `piece`, each as soon as the bucket lets it go; the seconds it took.
double seconds_to_move(RateLimit& limit, Clock::time_point& now, std::uint64_t total, std::uint64_t piece) {
    const auto start = now;
    for (std::uint64_t moved = 0; moved < total; moved += piece) {
        now += limit.delay(now);
        limit.take(piece, now);
    }
    return std::chrono::duration<double>(now - start).count();
}

TEST(RateLimit, HoldsItsRateWhateverThePieces) {
    struct Case {
        std::uint64_t rate;
        std::uint64_t piece;
    };
    for (const Case c : {Case{2 << 20, 32 << 10}, Case{2 << 20, 1 << 20}, Case{100 << 10, 16 << 10}, Case{1 << 30, 1 << 20}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " B/s in pieces of " << c.piece);
        RateLimit limit;
        auto now = Clock::now();
        limit.set_rate(c.rate, now);
        const std::uint64_t total = c.rate * 60;
        // A minute's worth takes a minute, less at most the burst and one piece.
        const double taken = seconds_to_move(limit, now, total, c.piece);
        EXPECT_GE(taken, 60.0 - RateLimit::kBurstSeconds - static_cast<double>(c.piece) / static_cast<double>(c.rate) - 0.01);
        EXPECT_LE(taken, 60.0);
    }
}

TEST(RateLimit, ABurstAfterAPauseIsBounded) {
    RateLimit limit;
    auto now = Clock::now();
    limit.set_rate(1 << 20, now);
    now += 10s;  // idle: the bucket fills only up to its burst
    limit.take(1 << 20, now);
    EXPECT_NEAR(std::chrono::duration<double>(limit.delay(now)).count(), 1.0 - RateLimit::kBurstSeconds, 0.001);
}

TEST(RateLimit, AChangedRateAppliesToTheDebt) {
    RateLimit limit;
    auto now = Clock::now();
    limit.set_rate(1 << 20, now);
    limit.take((1 << 20) + (256 << 10), now);  // a second in debt
    limit.set_rate(4 << 20, now);
    EXPECT_NEAR(std::chrono::duration<double>(limit.delay(now)).count(), 0.25, 0.001);
}

TEST(RateLimit, OffNeverWaitsAndKeepsUsualPieces) {
    RateLimit limit;
    const auto now = Clock::now();
    limit.take(1ull << 40, now);
    EXPECT_EQ(limit.delay(now), Clock::duration::zero());
    EXPECT_EQ(limit.piece(1 << 20), std::size_t{1} << 20);
    limit.set_rate(1 << 20, now);
    EXPECT_EQ(limit.piece(1 << 20), std::size_t{128} << 10);
    limit.set_rate(1 << 10, now);
    EXPECT_EQ(limit.piece(1 << 20), RateLimit::kMinPiece);
    limit.set_rate(0, now);
    EXPECT_EQ(limit.delay(now), Clock::duration::zero());
}

}  // namespace
}  // namespace tarvo::direct
