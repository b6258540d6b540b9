#pragma once
// Interrupted arrivals kept for later: a transfer's temporary file in ".temp" stays when its
// sender goes away or this program stops, with a small record beside it ("{tempId}.partial")
// that names the file as its sender announced it and holds the SHA-256 of each completed
// block. When the same partner offers the same file again, the blocks that still verify are
// kept and the transfer goes on after them.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::store {

// A block counts once all of it is written and flushed; a transfer goes on after whole blocks.
inline constexpr std::uint64_t kPartialBlockBytes = std::uint64_t{4} << 20;
// Records and partials untouched this long are removed.
inline constexpr std::chrono::seconds kPartialMaxAge = std::chrono::hours(24 * 7);

// A file as its sender announced it.
struct PartialFile {
    std::string partner;  // the sender's device key
    std::string path;     // its relative path in the folder
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // the sender's last-write time, as it announced it
    bool operator==(const PartialFile&) const = default;
};

struct PartialRecord {
    PartialFile file;
    std::vector<std::string> blocks;  // SHA-256 (lowercase hex) of each completed block, in order
};

std::string partial_record_text(const PartialRecord& record);
std::optional<PartialRecord> parse_partial_record(std::string_view text);

// The record of `temp_id`, if it has one that reads.
std::optional<PartialRecord> read_partial_record(std::string_view temp_id, const Environment& env = Environment::process());

// Removes the record of `temp_id`, and any record left half written beside it, from the
// temporary folder `temp` (already found by a caller that stores many files).
void forget_partial_record(const fs::path& temp, std::string_view temp_id);
void forget_partial_record(std::string_view temp_id, const Environment& env = Environment::process());

// Starts keeping the arrival `temp_id` of `file`, and answers how many of its bytes are
// already here: when a record of the same file from the same partner (same path, size and
// modification time) younger than kPartialMaxAge exists, its blocks are read and hashed again,
// the partial is cut after the last block that verifies and takes the name `temp_id`, and that
// many bytes are answered. Otherwise a fresh record for `temp_id` with no block, and 0.
Result<std::uint64_t> open_partial(std::string_view temp_id, const PartialFile& file,
                                   const Environment& env = Environment::process(), std::time_t now = std::time(nullptr));

// Flushes a file descriptor's data to the disk; 0 on success, as fdatasync.
using FlushData = int (*)(int fd);

// Adds to the record of `temp_id` the blocks its temporary file now holds whole, after
// flushing the file with `flush`: a block counts only when the flush succeeded. The record is
// replaced in one step (written beside it, flushed, renamed). Answers the bytes the record now
// vouches for; 0 and nothing done for an arrival without a record.
Result<std::uint64_t> record_partial_blocks(std::string_view temp_id, const Environment& env = Environment::process(),
                                            FlushData flush = nullptr);

// Removes the records and partials older than kPartialMaxAge, those of a partner not in
// `partners`, and records that do not read. Answers how many files it removed.
std::size_t prune_partials(const std::vector<std::string>& partners, const Environment& env = Environment::process(),
                           std::time_t now = std::time(nullptr));

}  // namespace tarvo::store
