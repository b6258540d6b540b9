#pragma once
// Standard padded base64 for the byte path between the page and the host. Every file piece
// sent or received crosses it once, so both directions work on whole groups through tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::bridge {

std::string encode_base64(std::span<const std::uint8_t> bytes);

// Decodes padded base64 with the standard alphabet; nothing else is accepted (no line
// breaks, no missing padding, no bits set after the last byte).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace tarvo::bridge
