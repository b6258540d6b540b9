// Fuzzes the server's frame handling without sockets: raw client bytes go through the
// WebSocket frame reader into the hub, for four connections at once, with joins (with and
// without identifier tokens), relays, departures, reservations running out or refused at their
// limits (two connections share an address), message budgets and peer lists interleaved. Checks
// the hub's invariants (kept bindings counted in all and per address) after every step, that a relayed message
// always carries a sender held by its connection and reaches the holder of its receiver, that
// a refused message changes no holder, that only a join with a token takes an id from another
// connection, and that the stored bindings survive the state file's text.
//
// Input: records of [op][length][length bytes]. op % 4 picks the connection; (op / 4) % 4 the
// action: 0 raw bytes for its frame reader, 1 one text message straight to the hub, 2 the
// connection goes away, 3 the clock moves on by `length` * 10 ms and due peer lists go out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "binding.hpp"
#include "frame.hpp"
#include "hub.hpp"

using namespace tarvo::server;
namespace json = boost::json;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_server_frames: %s\n", what);
    std::abort();
}

// The text inside one complete, unmasked server text frame.
std::string_view frame_text(const std::string& f) {
    if (f.size() < 2 || static_cast<unsigned char>(f[0]) != 0x81) fail("not a final text frame");
    const auto b1 = static_cast<unsigned char>(f[1]);
    if (b1 & 0x80) fail("server frame masked");
    std::size_t len = b1 & 0x7F, header = 2;
    if (len == 126) {
        len = (static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3]);
        header = 4;
    } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(f[2 + i]);
        header = 10;
    }
    if (header + len != f.size()) fail("frame length wrong");
    return std::string_view(f).substr(header);
}

struct Conn final : Member {
    std::optional<ws::Reader> reader;
    std::string pending;  // bytes not yet forming a frame
    std::string last;     // text of the last frame delivered
    std::size_t delivered = 0;
    bool was_replaced = false;

    void replaced() override {
        if (in_group()) fail("replaced while still in a group");
        was_replaced = true;
    }

    void deliver(std::shared_ptr<const std::string> frame) override {
        const std::string_view text = frame_text(*frame);
        json::error_code ec;
        const json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
        if (ec || !v.is_object() || !v.as_object().contains("type")) fail("delivered text is not a message");
        last.assign(text);
        ++delivered;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Limits limits;
    limits.max_frame = 2048;
    limits.max_ids = 2;
    limits.max_group = 3;
    limits.reservation = std::chrono::milliseconds(500);
    limits.max_reservations = 3;
    limits.max_reservations_per_address = 2;
    limits.budget.messages = {50, 20};
    limits.budget.pair_requests = {1, 2};
    Hub hub(limits);
    std::array<Conn, 4> conns;
    for (auto& c : conns) c.reader.emplace(limits.max_frame);
    // Two connections share an address, so that its limit on kept bindings is met.
    hub.set_address(conns[0], "192.0.2.1");
    hub.set_address(conns[1], "192.0.2.1");
    hub.set_address(conns[2], "2001:db8::");
    auto now = Hub::Clock::time_point{};

    // Who holds which id, across all connections.
    auto holders = [&] {
        std::map<std::string, const Conn*> out;
        for (const auto& c : conns) {
            for (const auto& id : c.ids()) out[id] = &c;
        }
        return out;
    };

    auto deliver_text = [&](Conn& from, std::string_view text) {
        std::array<std::size_t, 4> before{};
        for (std::size_t i = 0; i < conns.size(); ++i) before[i] = conns[i].delivered;
        const auto held_before = holders();
        const Verdict v = hub.handle(from, text, now);
        if (is_refusal(v) && holders() != held_before) fail("a refused message changed a holder");
        if (v == Verdict::took_over && text.find("idToken") == std::string_view::npos) fail("taken over without a token");
        if (v != Verdict::relayed) return;
        json::error_code ec;
        const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
        const auto& obj = doc.as_object();
        const std::string_view sender = obj.at("sender").as_string();
        const std::string_view receiver = obj.at("receiver").as_string();
        bool held = false;
        for (const auto& id : from.ids()) held |= id == sender;
        if (!held) fail("relayed a sender its connection does not hold");
        int reached = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].delivered == before[i]) continue;
            ++reached;
            bool holds = false;
            for (const auto& id : conns[i].ids()) holds |= id == receiver;
            if (!holds || conns[i].last != text) fail("relay reached the wrong connection or changed the text");
        }
        if (reached != 1) fail("relay reached other than one connection");
    };

    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t op = data[pos];
        const std::size_t len = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        std::string bytes(reinterpret_cast<const char*>(data + pos + 2), len);
        pos += 2 + len;
        Conn& c = conns[op % 4];
        switch ((op / 4) % 4) {
            case 0: {
                c.pending += bytes;
                std::size_t at = 0;
                bool closed = false;
                while (!closed && at < c.pending.size()) {
                    std::size_t used = 0;
                    const ws::Event e = c.reader->next(c.pending.data() + at, c.pending.size() - at, used);
                    if (e.kind == ws::Event::Kind::need_more) break;
                    if (used == 0 && e.kind != ws::Event::Kind::error) fail("event without progress");
                    at += used;
                    if (e.kind == ws::Event::Kind::text) deliver_text(c, e.data);
                    if (e.kind == ws::Event::Kind::close || e.kind == ws::Event::Kind::error) closed = true;
                }
                if (closed) {
                    hub.leave(c, now);
                    c.reader.emplace(limits.max_frame);
                    c.pending.clear();
                } else {
                    c.pending.erase(0, at);
                }
                if (c.pending.size() > limits.max_frame + 14 + 255) fail("unbounded frame buffer");
                break;
            }
            case 1: deliver_text(c, bytes); break;
            case 2:
                hub.leave(c, now);
                if (c.in_group() || c.ids_held() != 0) fail("left but still in a group");
                break;
            case 3: {
                now += std::chrono::milliseconds(10 * len);
                hub.send_due_lists(now);
                hub.expire_reservations(now);
                // The bindings as the state file keeps them come back unchanged.
                const std::int64_t wall = 1'700'000'000'000;
                const auto stored = hub.stored_state(now, wall);
                if (stored.bindings.size() > limits.max_reservations) fail("more bindings stored than kept");
                std::string why;
                std::size_t skipped = 0;
                const auto back = from_state_text(to_state_text(stored), why, skipped);
                if (!back || skipped != 0 || back->address_salt != stored.address_salt) fail("state text lost its salt");
                if (back->bindings != stored.bindings) fail("state text changed a binding");
                break;
            }
        }
        hub.check();
    }
    for (auto& c : conns) hub.leave(c, now);
    hub.check();
    if (hub.group_count() != 0) fail("groups left behind");
    return 0;
}
