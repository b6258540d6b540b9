/*
 * Decodes masked WebSocket frames from received bytes and builds frames to send. Reader::next
 * checks the header at the front of the buffer as far as it has arrived, and touches the payload
 * only once the whole frame is there. A message in one frame is handed out as a view of the
 * caller's buffer, a fragmented one as a view of partial_, which lives on between calls. Encoding
 * keeps no state and goes through put_header.
 */
#include "frame.hpp"

#include <cstring>

namespace tarvo::server::ws {
namespace {

bool is_control(std::uint8_t op) { return (op & 0x8) != 0; }

bool valid_close_code(std::uint16_t code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1011) return true;
    return code >= 3000 && code <= 4999;
}

Event error(CloseCode code) {
    Event e;
    e.kind = Event::Kind::error;
    e.code = code;
    return e;
}

// Sizes up to 125 fit the second byte; larger ones put 126 or 127 there and follow with 2 or 8
// bytes, highest first. 300 becomes 126, 0x01, 0x2C.
void put_header(std::string& out, std::uint8_t first, std::size_t size, bool masked) {
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    out.push_back(static_cast<char>(first));
    if (size < 126) {
        out.push_back(static_cast<char>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
}

}  // namespace

// Works on eight bytes at a time with the mask repeated twice; memcpy allows unaligned data and
// keeps memory order on any host. The tail starts at a multiple of 8, so i & 3 still picks the
// right mask byte. A second call restores the data.
void unmask(char* data, std::size_t size, const unsigned char mask[4]) {
    std::uint32_t m32;
    std::memcpy(&m32, mask, 4);
    const std::uint64_t m64 = (static_cast<std::uint64_t>(m32) << 32) | m32;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= m64;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

Event Reader::next(char* buf, std::size_t size, std::size_t& used) {
    used = 0;
    // The last event's data may have pointed into partial_, so it could not be freed before now.
    // Shrinking returns the memory instead of leaving it with an idle connection.
    if (release_partial_) {
        partial_.clear();
        partial_.shrink_to_fit();
        release_partial_ = false;
    }
    if (size < 2) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(buf);
    const bool fin = (b[0] & 0x80) != 0;
    const std::uint8_t rsv = b[0] & 0x70;
    const std::uint8_t op = b[0] & 0x0F;
    const bool masked = (b[1] & 0x80) != 0;
    std::uint64_t length = b[1] & 0x7F;

    if (rsv != 0 || !masked) return error(CloseCode::protocol_error);
    switch (op) {
        case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA: break;
        default: return error(CloseCode::protocol_error);
    }
    // Past this test a length of 126 or 127 can only belong to a data frame.
    if (is_control(op) && (!fin || length > 125)) return error(CloseCode::protocol_error);
    // A continuation needs an open message and a new message needs none open; control frames may
    // come between fragments.
    if (op == 0x0 && !in_message_) return error(CloseCode::protocol_error);
    if ((op == 0x1 || op == 0x2) && in_message_) return error(CloseCode::protocol_error);

    std::size_t header = 2;
    if (length == 126) {
        if (size < 4) return {};
        length = (static_cast<std::uint64_t>(b[2]) << 8) | b[3];
        header = 4;
    } else if (length == 127) {
        if (size < 10) return {};
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
        if (length >> 63) return error(CloseCode::protocol_error);
        header = 10;
    }
    if (!is_control(op)) {
        // With a limit of 1000, 900 bytes held and a continuation announcing 200, the sum of 1100
        // is refused here without waiting for the payload.
        const std::uint64_t so_far = op == 0x0 ? partial_.size() : 0;
        if (length > max_ || so_far + length > max_) return error(CloseCode::too_big);
    }
    if (size < header + 4) return {};
    const unsigned char* mask = b + header;
    header += 4;
    // Unmasking must wait for the whole frame: after need_more the caller passes the same bytes
    // again, and a second XOR would mask them anew.
    if (size - header < length) return {};

    char* payload = buf + header;
    const auto n = static_cast<std::size_t>(length);
    unmask(payload, n, mask);
    used = header + n;

    Event e;
    e.data = std::string_view(payload, n);
    switch (op) {
        case 0x8: {
            e.kind = Event::Kind::close;
            // A close payload is either empty or starts with a two-byte code. These errors set
            // used back to 0, the value it has when a header check fails.
            if (n == 1) {
                used = 0;
                return error(CloseCode::protocol_error);
            }
            if (n >= 2) {
                const auto code = static_cast<std::uint16_t>(
                    (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
                if (!valid_close_code(code)) {
                    used = 0;
                    return error(CloseCode::protocol_error);
                }
                e.code = static_cast<CloseCode>(code);
                e.data.remove_prefix(2);
            }
            return e;
        }
        case 0x9: e.kind = Event::Kind::ping; return e;
        case 0xA: e.kind = Event::Kind::pong; return e;
        default: break;
    }
    // Data frames.
    if (op != 0x0) message_is_text_ = op == 0x1;
    if (fin && op != 0x0) {
        e.kind = message_is_text_ ? Event::Kind::text : Event::Kind::binary;
        return e;
    }
    partial_.append(payload, n);
    if (!fin) {
        in_message_ = true;
        e.kind = Event::Kind::fragment;
        e.data = {};
        return e;
    }
    in_message_ = false;
    release_partial_ = true;
    e.kind = message_is_text_ ? Event::Kind::text : Event::Kind::binary;
    e.data = partial_;
    return e;
}

std::string encode(Opcode op, std::string_view payload) {
    std::string out;
    append_frame(out, op, payload);
    return out;
}

void append_frame(std::string& out, Opcode op, std::string_view payload) {
    // 10 is the longest unmasked header, 2 bytes plus an 8-byte length; encode_masked adds 4 for
    // the mask.
    out.reserve(out.size() + payload.size() + 10);
    put_header(out, static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op)), payload.size(), false);
    out.append(payload);
}

std::string encode_close(CloseCode code) {
    if (code == CloseCode::none) return encode(Opcode::close, {});
    const auto c = static_cast<std::uint16_t>(code);
    const char body[2] = {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    return encode(Opcode::close, std::string_view(body, 2));
}

std::string encode_masked(Opcode op, std::string_view payload, std::uint32_t key, bool fin) {
    std::string out;
    out.reserve(payload.size() + 14);
    put_header(out, static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op)), payload.size(), true);
    unsigned char mask[4];
    // The same bytes are sent and used for masking, so the host's byte order doesn't matter.
    std::memcpy(mask, &key, 4);
    out.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t at = out.size();
    out.append(payload);
    unmask(out.data() + at, payload.size(), mask);
    return out;
}

}  // namespace tarvo::server::ws
