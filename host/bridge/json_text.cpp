/*
 * Writes strings and byte arrays as JSON directly onto the end of a string the caller owns, with
 * no document in between.
 */
#include "json_text.hpp"

namespace tarvo::bridge {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the run not yet copied; characters that need no escape are appended as whole runs,
    // not one by one.
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(plain_from));
    out.push_back('"');
}

void append_json_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    // A byte takes at most three digits and a comma, and the two brackets come on top.
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(',');
        const unsigned v = bytes[i];
        // 205 writes 2, 0 and 5; 7 writes one digit.
        if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
        if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
        out.push_back(static_cast<char>('0' + v % 10));
    }
    out.push_back(']');
}

}  // namespace tarvo::bridge
