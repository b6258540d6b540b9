#pragma once
// A connection's message budget: token buckets refilled over time, one for every message and a
// smaller one for pair requests (which a person sends by hand). Messages over the budget are
// dropped; every dropped message adds to an excess that drains at a tenth of the message rate,
// so a connection that keeps sending over its budget runs the excess past the burst and is
// closed, while one that only overshoots in bursts is merely slowed down.
#include <algorithm>
#include <chrono>

namespace tarvo::server {

struct Rate {
    double per_second = 0;
    double burst = 0;
};

class Bucket {
public:
    using Clock = std::chrono::steady_clock;

    // Takes one token when there is one. A new bucket starts full.
    bool take(const Rate& r, Clock::time_point now) {
        refill(r, now);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    void refill(const Rate& r, Clock::time_point now) {
        if (!started_) {
            tokens_ = static_cast<float>(r.burst);
            started_ = true;
        } else {
            const float passed = std::chrono::duration<float>(now - last_).count();
            tokens_ = std::min(static_cast<float>(r.burst), tokens_ + passed * static_cast<float>(r.per_second));
        }
        last_ = now;
    }

    float tokens_ = 0;
    bool started_ = false;
    Clock::time_point last_{};
};

// A level that drains at a fixed rate: the excess of dropped messages.
class Excess {
public:
    using Clock = std::chrono::steady_clock;

    float level(double drain_per_second, Clock::time_point now) {
        const float passed = std::chrono::duration<float>(now - last_).count();
        level_ = std::max(0.0f, level_ - passed * static_cast<float>(drain_per_second));
        last_ = now;
        return level_;
    }
    void add(double drain_per_second, Clock::time_point now) { level_ = level(drain_per_second, now) + 1; }

private:
    float level_ = 0;
    Clock::time_point last_{};
};

struct BudgetRates {
    Rate messages{100, 1000};
    Rate pair_requests{10.0 / 60, 10};
};

class MessageBudget {
public:
    using Clock = Bucket::Clock;

    // Whether one more message (a pair request or not) fits the budget.
    bool admit(bool pair_request, const BudgetRates& r, Clock::time_point now) {
        // A pair request spends from both buckets; it is refused when either is empty.
        const bool ok = r.messages.burst > 0 && all_.take(r.messages, now) &&
                        (!pair_request || pair_.take(r.pair_requests, now));
        if (!ok) excess_.add(drain(r), now);
        return ok;
    }
    // Whether the connection has kept sending over its budget long enough to be closed.
    bool exhausted(const BudgetRates& r, Clock::time_point now) {
        return excess_.level(drain(r), now) > static_cast<float>(r.messages.burst);
    }

private:
    static double drain(const BudgetRates& r) { return r.messages.per_second / 10; }

    Bucket all_;
    Bucket pair_;
    Excess excess_;
};

}  // namespace tarvo::server
