/*
 * Converts bytes to base64 text and back, four characters for three bytes, with the last
 * incomplete group handled apart from the main loop. A table built at compile time from the
 * alphabet gives the decoder each character's value or a marker for an invalid one. Both
 * directions size their result once and then fill it by index. Encoding accepts any bytes, while
 * decoding gives nullopt for malformed text.
 */
#include "bridge/base64.hpp"

#include <array>

namespace tarvo::bridge {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// '=' gets the marker too, so padding anywhere but at the end is refused like any other foreign
// character.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}

constexpr auto kValues = make_values();

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // Filling with '=' puts the padding in place beforehand: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters, and the tail overwrites only the first two of the last four.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = kAlphabet[group >> 18];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = kAlphabet[(group >> 6) & 63];
        out[o++] = kAlphabet[group & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The single byte 0x4D becomes 0x4D0000, whose top two sixes are 19 and 16, so the text is
        // "TQ==".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out[o++] = kAlphabet[group >> 18];
        out[o++] = kAlphabet[(group >> 12) & 63];
        if (rest == 2) out[o] = kAlphabet[(group >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte; empty text gives an empty vector, not nullopt.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
    const auto value = [&](std::size_t at) { return kValues[static_cast<unsigned char>(text[at])]; };
    // A padded last group stays out of the loop, where its '=' would count as invalid.
    const std::size_t whole = padding ? text.size() - 4 : text.size();
    std::size_t o = 0;
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::uint8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // One test for all four: an invalid character has the high bit set.
        if ((a | b | c | d) & 0x80) return std::nullopt;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        out[o++] = static_cast<std::uint8_t>(group >> 8);
        out[o++] = static_cast<std::uint8_t>(group);
    }
    if (padding) {
        const std::size_t i = whole;
        const std::uint8_t a = value(i), b = value(i + 1), c = padding == 1 ? value(i + 2) : 0;
        if ((a | b | c) & 0x80) return std::nullopt;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        // The bits after the last byte must be zero, so every byte string has one encoding.
        if (group & (padding == 2 ? 0xffffu : 0xffu)) return std::nullopt;
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        if (padding == 1) out[o] = static_cast<std::uint8_t>(group >> 8);
    }
    return out;
}

}  // namespace tarvo::bridge
