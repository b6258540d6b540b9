#pragma once
// SHA-256 of file contents, shared by the partial-file records and the folder index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::store::detail {

// Lower-case hex of `bytes`.
std::string to_hex(std::string_view bytes);

// The SHA-256 (lower-case hex) of `length` bytes of `fd` at `offset`, read through `buffer`;
// nullopt when fewer can be read.
std::optional<std::string> block_hash(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer);

}  // namespace tarvo::store::detail
