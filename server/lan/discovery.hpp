#pragma once
// Announcing this hub and browsing the others through the system's DNS-SD service: the Avahi
// daemon on Linux, the DnsService API on Windows. IPv4 only: a ws:// URL in a page cannot carry
// an IPv6 zone.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "election.hpp"

namespace tarvo::lan {

class Discovery {
public:
    struct Events {
        // Every hub announced now (this one included, once the service reports it back).
        std::function<void(std::vector<Hub>)> hubs;
        // Whether the system's DNS-SD service answers; while it does not, no hub is seen.
        std::function<void(bool)> available;
    };

    // Announces `own` on `port` and browses, at once and for as long as the object lives; a
    // service that is missing now is used once it appears. Events come on a thread of the
    // discovery's own, never after the destructor returned.
    static std::unique_ptr<Discovery> start(const Record& own, std::uint16_t port, Events events);

    virtual ~Discovery() = default;  // withdraws the announcement

protected:
    Discovery() = default;
};

}  // namespace tarvo::lan
