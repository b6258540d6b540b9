#pragma once
// Small JSON writers for the hot answers (file listings, byte arrays), faster than building
// a document first.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::bridge {

// Appends `text` (valid UTF-8) as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// Appends the bytes as a JSON array of numbers.
void append_json_bytes(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tarvo::bridge
