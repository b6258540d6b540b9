#pragma once
// WebSocket framing (RFC 6455) as the server needs it: decoding client frames (always masked)
// and encoding server frames (never masked). No sockets here, so it can be fuzzed on its own.
//
// Written by hand rather than with Beast's websocket::stream for the memory of an idle
// connection, which is what a signaling server mostly holds: every websocket::stream carries a
// read buffer of its own, a write buffer once it has written, a timer and a message buffer for
// the pending read, for as long as the connection is open. Here an idle plain connection waits
// for readability without any buffer, reads land in one buffer the whole server shares, and only
// the bytes of an unfinished frame are kept per connection (bench/server holds it to at most
// 4 KiB per idle joined connection, kernel socket buffers aside).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::server::ws {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

enum class CloseCode : std::uint16_t {
    none = 0,
    normal = 1000,
    going_away = 1001,
    protocol_error = 1002,
    policy = 1008,
    too_big = 1009,
};

struct Event {
    // need_more: nothing consumed, more bytes are needed; fragment: a piece of an unfinished
    // message was consumed, call again.
    enum class Kind { need_more, fragment, text, binary, ping, pong, close, error };
    Kind kind = Kind::need_more;
    // The message (text, binary), the control payload (ping, pong) or the close reason. Valid
    // until the next call of Reader::next.
    std::string_view data;
    // close: the code the peer sent (none when it sent none); error: the code to close with.
    CloseCode code = CloseCode::none;
};

// Decodes client frames one at a time from a caller-owned buffer, unmasking them in place, and
// joins fragmented messages. A message longer than the limit is an error as soon as a frame
// header announces it, before its bytes are buffered.
class Reader {
public:
    explicit Reader(std::size_t max_message) : max_(max_message) {}

    // Decodes the next event at the front of buf[0, size). `used` receives the number of bytes
    // consumed: 0 with need_more (the caller keeps the bytes and calls again with more).
    Event next(char* buf, std::size_t size, std::size_t& used);

    // Bytes of a fragmented message held between calls.
    std::size_t held() const { return partial_.size(); }

private:
    std::size_t max_;
    std::string partial_;
    bool in_message_ = false;
    bool message_is_text_ = false;
    bool release_partial_ = false;
};

// A complete, unfragmented, unmasked server frame.
std::string encode(Opcode op, std::string_view payload);
void append_frame(std::string& out, Opcode op, std::string_view payload);
// A close frame carrying `code` (no payload when code is none).
std::string encode_close(CloseCode code);

// A masked client frame (used by tests, the fuzz seed corpus and the benchmark's load generator).
std::string encode_masked(Opcode op, std::string_view payload, std::uint32_t key, bool fin = true);

// XORs data with the four mask bytes.
void unmask(char* data, std::size_t size, const unsigned char mask[4]);

}  // namespace tarvo::server::ws
