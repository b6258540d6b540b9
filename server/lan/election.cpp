/*
 * Turns a hub's record into announcement strings and back, and picks the one hub that serves.
 * record_of reads what txt_of writes, elect ranks hubs by their records, and url_of formats the
 * address of a chosen one. Nothing is kept between calls.
 */
#include "election.hpp"

#include <algorithm>
#include <charconv>
#include <random>
#include <tuple>

namespace tarvo::lan {
namespace {

constexpr std::size_t max_instance_chars = 64;

// Limits an id to 1 to 64 printable ASCII characters without spaces. Bytes from 0x80 up fail too:
// they are negative where char is signed and above 0x7f where it isn't.
bool valid_instance(const std::string& i) {
    return !i.empty() && i.size() <= max_instance_chars &&
           std::all_of(i.begin(), i.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string new_instance_id() {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string id(32, '0');
    for (char& c : id) c = digits[source() & 0xF];
    return id;
}

std::string service_name_of(const Record& r) { return "Tarvo Sync " + r.instance.substr(0, 8); }

std::vector<std::string> txt_of(const Record& r) {
    return {"v=1", "t=" + std::to_string(r.started_ms), "i=" + r.instance};
}

std::optional<Record> record_of(const std::vector<std::string>& txt) {
    std::optional<std::string> v, t, i;
    for (const std::string& entry : txt) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
        // A repeated key overwrites the earlier value, and unknown keys are ignored.
        if (key == "v") v = value;
        else if (key == "t") t = value;
        else if (key == "i") i = value;
    }
    if (v != "1" || !t || !i || !valid_instance(*i)) return std::nullopt;
    Record r;
    r.instance = *i;
    const char* end = t->data() + t->size();
    const auto [ptr, ec] = std::from_chars(t->data(), end, r.started_ms);
    // The number must fill the whole value: for "12x" parsing stops at the x, ptr differs from end
    // and the record is refused.
    if (ec != std::errc() || ptr != end || t->empty() || r.started_ms < earliest_start) return std::nullopt;
    return r;
}

std::optional<Hub> elect(const std::vector<Hub>& hubs, const std::vector<Record>& skipped) {
    const auto order = [](const Hub& h) { return std::tie(h.record.started_ms, h.record.instance, h.address, h.port); };
    std::optional<Hub> best;
    for (const Hub& h : hubs) {
        if (h.record.started_ms < earliest_start) continue;
        if (std::find(skipped.begin(), skipped.end(), h.record) != skipped.end()) continue;
        if (!best || order(h) < order(*best)) best = h;
    }
    return best;
}

std::string url_of(const Hub& hub) { return "ws://" + hub.address + ":" + std::to_string(hub.port) + "/"; }

}  // namespace tarvo::lan
