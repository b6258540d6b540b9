#pragma once
// The direct link's speed limit: a token bucket that may run into debt. A piece goes as soon as
// the bucket is not in debt and takes its bytes even when that leaves it below zero; the next
// piece waits until the debt is paid at the rate, so the average holds whatever the pieces'
// sizes. Rate 0 is no limit. Used only in the link module's thread.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarvo::direct {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // The bucket holds this much of its rate: the most that may go at once after a pause.
    static constexpr double kBurstSeconds = 0.25;
    // A limited link moves pieces of at most this many seconds of its rate (and at least
    // kMinPiece bytes), so that a changed rate or a cancel is taken up soon.
    static constexpr double kPieceSeconds = 0.125;
    static constexpr std::size_t kMinPiece = 16 << 10;

    // A new rate from `now` on; a debt is paid at the new rate. A bucket that was off starts full.
    void set_rate(std::uint64_t bytes_per_second, Clock::time_point now) {
        refill(now);
        const bool was_off = rate_ == 0;
        rate_ = bytes_per_second;
        tokens_ = was_off ? capacity() : std::min(tokens_, capacity());
    }

    std::uint64_t rate() const { return rate_; }

    // How long until a piece may go: zero now.
    Clock::duration delay(Clock::time_point now) {
        if (rate_ == 0) return Clock::duration::zero();
        refill(now);
        if (tokens_ >= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
    }

    // A piece of `bytes` went.
    void take(std::uint64_t bytes, Clock::time_point now) {
        if (rate_ == 0) return;
        refill(now);
        tokens_ -= static_cast<double>(bytes);
    }

    // The largest piece to move at once, given the usual `piece`.
    std::size_t piece(std::size_t usual) const {
        if (rate_ == 0) return usual;
        const auto paced = static_cast<std::size_t>(static_cast<double>(rate_) * kPieceSeconds);
        return std::min(usual, std::max(paced, kMinPiece));
    }

private:
    double capacity() const { return static_cast<double>(rate_) * kBurstSeconds; }
    void refill(Clock::time_point now) {
        if (rate_ > 0) {
            const double seconds = std::chrono::duration<double>(now - at_).count();
            tokens_ = std::min(capacity(), tokens_ + seconds * static_cast<double>(rate_));
        }
        at_ = now;
    }

    std::uint64_t rate_ = 0;
    double tokens_ = 0;
    Clock::time_point at_ = Clock::now();
};

}  // namespace tarvo::direct
