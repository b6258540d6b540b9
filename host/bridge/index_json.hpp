#pragma once
// Index entries as the page and partners see them: {"path", "size", "mtime" (nanoseconds as
// text: a JSON number would lose them), "sha256", "version" {device: counter}, "by",
// "deleted" and "expired" (only when true), "seq"}; an expired entry is a version this side had
// and removed by its retention, which partners neither fetch nor delete. The file's identity on this computer never leaves it.
#include <boost/json.hpp>

#include <string>

#include "tarvo/store/folder_index.hpp"

namespace tarvo::bridge {

void append_index_entry(std::string& out, const store::IndexEntry& entry);

// A time in nanoseconds as the entries carry it ("1700000000123456789"); nullopt for other text.
std::optional<std::int64_t> nanoseconds_from_text(std::string_view text);

// An entry from a partner or the page; the error text names what is wrong. The path is checked
// as a relative path inside a folder.
store::Result<store::IndexEntry> index_entry_from_json(const boost::json::value& value);

// A version vector {device: counter} (counters whole numbers from 1).
store::Result<store::VersionVector> version_from_json(const boost::json::value& value);

}  // namespace tarvo::bridge
