#pragma once
// Meeting on the local network: what an installation announces about its hub, and which of the
// announced hubs serves. Pure functions, so that every case of the election runs in tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::lan {

// The DNS-SD service type every hub announces.
inline constexpr const char* service_type = "_tarvo-sync._tcp";
// The earliest start a hub may announce; an announcement of an earlier one (0 or below) is
// ignored, so that nobody takes the election by claiming the dawn of time.
inline constexpr std::int64_t earliest_start = 1;
// The start time a standing server (tarvo-server --announce) announces: older than any
// installation's hub, so that it is preferred.
inline constexpr std::int64_t standing_server_start = earliest_start;

// What the TXT records say: when the hub started (ms since the epoch) and a random instance id.
// Nothing else is announced; in particular nothing about any group.
struct Record {
    std::int64_t started_ms = 0;
    std::string instance;
    bool operator==(const Record&) const = default;
};

// One announced hub, resolved to an IPv4 address.
struct Hub {
    Record record;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const Hub&) const = default;
};

// A fresh instance id: 32 hex digits from the system's random source.
std::string new_instance_id();

// The service instance name: the product and the start of the instance id, nothing else.
std::string service_name_of(const Record& r);
// The TXT strings of `r`: "v=1", "t=…", "i=…".
std::vector<std::string> txt_of(const Record& r);
// The record in TXT strings, or none when they are not a version 1 announcement with a start
// from `earliest_start` on.
std::optional<Record> record_of(const std::vector<std::string>& txt);

// The hub that serves: the oldest start, ties broken by the smallest instance id (then by
// address and port, so that the answer never depends on the order of `hubs`), leaving out the
// hubs whose record is in `skipped` (they refused, dropped or stopped answering; a restarted
// hub announces another record and counts again) and those that start before `earliest_start`.
// None when no hub is left.
std::optional<Hub> elect(const std::vector<Hub>& hubs, const std::vector<Record>& skipped);

// ws://address:port/
std::string url_of(const Hub& hub);

}  // namespace tarvo::lan
