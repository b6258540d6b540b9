// Interrupted arrivals kept in ".temp" with a record of their verified blocks.
#include "tarvo/store/partials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "file_hash.hpp"
#include "posix_file.hpp"

namespace tarvo::store {
namespace {

using detail::block_hash;
using detail::Fd;
using detail::to_hex;

// For an id "ab12" the temp folder can hold "ab12" with the data, "ab12.partial" with the record
// and "ab12.partial-new" while a record is being written. The last does not end in the record
// suffix, so the scans below never take a half-written record for a finished one.
constexpr std::string_view kRecordSuffix = ".partial";
constexpr std::string_view kNewSuffix = ".partial-new";
constexpr std::string_view kHeader = "tarvo-partial 1";
constexpr std::string_view kHex = "0123456789abcdef";

// The position of a digit in kHex is its value, so "2f" becomes 2 << 4 | 15 = 47, a slash.
// Uppercase digits and odd lengths are refused; empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto high = kHex.find(hex[i]);
        const auto low = kHex.find(hex[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

// Takes plain decimal digits only. from_chars stops at the first other character, so "12x" fails
// the end check, and a value too large for 64 bits fails with an error code.
std::optional<std::uint64_t> number_of(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_block_hash(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of(kHex) == std::string_view::npos;
}

// As the chunk writer takes it: one name directly inside the temp folder.
bool valid_temp_id(std::string_view temp_id) {
    // The explicit length 5 keeps the NUL byte in the set. Ruling out dots excludes ".." and also
    // keeps a data file from ending in a record suffix.
    return !temp_id.empty() && temp_id.find_first_of(std::string_view("./\\:\0", 5)) == std::string_view::npos;
}

fs::path record_path(const fs::path& temp, std::string_view temp_id) {
    return temp / (std::string(temp_id) + std::string(kRecordSuffix));
}

std::optional<std::string> read_text(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // The limit is 4 MiB, checked after each append. A block line takes 6 + 64 + 1 = 71 bytes,
        // so there is room for about 59,000 of them.
        if (text.size() > (std::size_t{1} << 22)) return std::nullopt;  // far beyond any record
    }
}

// Writes the record beside its final name, flushes it and renames it into place, so that a
// record read after any stop is either the old one or the new one, whole.
std::optional<detail::IoError> write_record(const fs::path& temp, std::string_view temp_id, const PartialRecord& record) {
    const fs::path next = temp / (std::string(temp_id) + std::string(kNewSuffix));
    const std::string text = partial_record_text(record);
    // O_TRUNC reuses a file that an interrupted earlier write left under this name.
    Fd file(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return detail::IoError{errno};
    if (auto error = detail::write_all(file.get(), text.data(), text.size())) return error;
    // The contents must reach the disk before the rename, or a power cut could leave the final
    // name on an incomplete record.
    if (::fdatasync(file.get()) != 0) return detail::IoError{errno};
    if (const int closed = file.close(); closed != 0) return detail::IoError{closed};
    if (::rename(next.c_str(), record_path(temp, temp_id).c_str()) != 0) return detail::IoError{errno};
    return std::nullopt;
}

// How many of the record's blocks the partial at `path` still holds as recorded.
std::size_t verified_blocks(const fs::path& path, const std::vector<std::string>& blocks) {
    // A missing or unreadable partial holds nothing, so the transfer starts from the beginning.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return 0;
    std::vector<char> buffer(1 << 20);
    std::size_t good = 0;
    // Stops at the first block that differs or cannot be hashed, because resuming needs an
    // unbroken run from the start. If blocks 0, 1 and 3 match but 2 does not, the result is 2.
    while (good < blocks.size() && block_hash(file.get(), good * kPartialBlockBytes, kPartialBlockBytes, buffer) == blocks[good]) {
        ++good;
    }
    return good;
}

bool older_than_max_age(const struct stat& info, std::time_t now) {
    // Each write_record puts a new file in place, so a record's age counts from its last update. A
    // time in the future gives a negative age and is not too old.
    return now - info.st_mtim.tv_sec > static_cast<std::time_t>(kPartialMaxAge.count());
}

// The names in the temp folder.
std::vector<std::string> temp_names(const fs::path& temp) {
    // The names are collected before anything is done with them, so callers can delete and rename
    // entries without disturbing a directory read in progress. A folder that cannot be opened
    // gives an empty list.
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(temp.c_str()), ::closedir);
    if (!folder) return names;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// The result is a view into the name, which must outlive it. A file called just ".partial" gives
// an empty id, so callers check it with valid_temp_id before using it as a path.
std::optional<std::string_view> record_id(std::string_view name) {
    if (!name.ends_with(kRecordSuffix)) return std::nullopt;
    return name.substr(0, name.size() - kRecordSuffix.size());
}

// The record, and the one a write cut short (a kill between writing and renaming) left beside it.
void remove_records(const fs::path& temp, std::string_view temp_id) {
    ::unlink(record_path(temp, temp_id).c_str());
    ::unlink((temp / (std::string(temp_id) + std::string(kNewSuffix))).c_str());
}

// The data goes before the record: a stop in between leaves a record without data, for which
// verified_blocks finds nothing. Failures are ignored, since either file may be absent already.
void remove_partial(const fs::path& temp, std::string_view temp_id) {
    ::unlink((temp / std::string(temp_id)).c_str());
    remove_records(temp, temp_id);
}

}  // namespace

// Partner and path are written in hex so that a space or line end inside them cannot break the
// line format; "a/b" becomes "612f62". Block lines carry no index: their order is their position
// in the file.
std::string partial_record_text(const PartialRecord& record) {
    std::string out(kHeader);
    out += "\npartner " + to_hex(record.file.partner);
    out += "\npath " + to_hex(record.file.path);
    out += "\nsize " + std::to_string(record.file.size);
    out += "\nmodified " + std::to_string(record.file.modified);
    for (const auto& block : record.blocks) out += "\nblock " + block;
    out += "\n";
    return out;
}

// Strict reader for partial_record_text: one bad line or unknown key refuses the whole record, and
// the caller then treats it as absent. After the header the keys may come in any order, and a
// repeated key overwrites the earlier value.
std::optional<PartialRecord> parse_partial_record(std::string_view text) {
    PartialRecord record;
    bool header = false, partner = false, path = false, size = false, modified = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // a record always ends with a line end
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!header) {
            if (line != kHeader) return std::nullopt;
            header = true;
            continue;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        // An empty partner or path is still a key and a space, so the value here may be empty.
        const std::string_view value = line.substr(space + 1);
        if (key == "partner" || key == "path") {
            auto decoded = from_hex(value);
            if (!decoded) return std::nullopt;
            (key == "partner" ? record.file.partner : record.file.path) = std::move(*decoded);
            (key == "partner" ? partner : path) = true;
        } else if (key == "size" || key == "modified") {
            const auto number = number_of(value);
            if (!number) return std::nullopt;
            (key == "size" ? record.file.size : record.file.modified) = *number;
            (key == "size" ? size : modified) = true;
        } else if (key == "block") {
            if (!is_block_hash(value)) return std::nullopt;
            record.blocks.emplace_back(value);
        } else {
            return std::nullopt;
        }
    }
    if (!header || !partner || !path || !size || !modified) return std::nullopt;
    // Only whole blocks are recorded. A file two and a half blocks long can have at most two, so a
    // record with three contradicts its own size.
    if (record.blocks.size() > record.file.size / kPartialBlockBytes) return std::nullopt;
    return record;
}

void forget_partial_record(const fs::path& temp, std::string_view temp_id) {
    // An id with a separator could lead the unlink out of the temp folder, so an invalid one is
    // ignored.
    if (valid_temp_id(temp_id)) remove_records(temp, temp_id);
}

void forget_partial_record(std::string_view temp_id, const Environment& env) {
    if (valid_temp_id(temp_id)) remove_records(temp_folder(env), temp_id);
}

std::optional<PartialRecord> read_partial_record(std::string_view temp_id, const Environment& env) {
    if (!valid_temp_id(temp_id)) return std::nullopt;
    const auto text = read_text(record_path(temp_folder(env), temp_id));
    // A missing, unreadable or malformed record all give the same empty result.
    return text ? parse_partial_record(*text) : std::nullopt;
}

// Looks for the record of the same file under whatever id it was kept, moves the best partial to
// this id and returns the number of bytes the transfer can skip. Zero means starting over.
Result<std::uint64_t> open_partial(std::string_view temp_id, const PartialFile& file, const Environment& env, std::time_t now) {
    using R = Result<std::uint64_t>;
    const auto own_path = temp_file_path(temp_id, env);
    if (!own_path.ok()) return R::failure(own_path.error());
    const fs::path temp = temp_folder(env);
    std::optional<std::string> found;
    // With no blocks to begin with, a file that has no usable partial still gets a fresh record
    // below, which record_partial_blocks needs later.
    PartialRecord kept{file, {}};
    for (const auto& name : temp_names(temp)) {
        const auto id = record_id(name);
        if (!id || !valid_temp_id(*id)) continue;
        struct stat info {};
        // lstat does not follow links, so a symbolic link or folder named like a record is passed
        // over.
        if (::lstat((temp / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto text = read_text(temp / name);
        const auto record = text ? parse_partial_record(*text) : std::nullopt;
        if (!record || record->file != file || older_than_max_age(info, now)) continue;
        // The one with the most blocks goes on; another of the same file is of no more use.
        if (found && record->blocks.size() <= kept.blocks.size()) {
            // The files of the current id are spared here: its record is overwritten at the end,
            // and its data is replaced if another partial is moved there.
            if (*id != temp_id) remove_partial(temp, *id);
            continue;
        }
        if (found && *found != temp_id) remove_partial(temp, *found);
        found = std::string(*id);
        kept.blocks = record->blocks;
    }
    if (found) {
        // The record is only a claim until the data is hashed again. With five blocks recorded and
        // the third one changed, two remain.
        kept.blocks.resize(verified_blocks(temp / *found, kept.blocks));
        if (*found != temp_id) {
            // The rename replaces whatever lies at the new id's path. If it fails, the verified
            // data is not there, so no blocks may be claimed.
            if (::rename((temp / *found).c_str(), own_path.value().c_str()) != 0) kept.blocks.clear();
            remove_records(temp, *found);
        }
    }
    // The cut comes after the rename, because only then does the chosen data lie under the new id.
    const std::uint64_t held = kept.blocks.size() * kPartialBlockBytes;
    // What lies beyond the verified blocks is written again.
    if (held > 0 && ::truncate(own_path.value().c_str(), static_cast<off_t>(held)) != 0) kept.blocks.clear();
    // Written last, so that the record names only blocks already in place under this id.
    if (auto error = write_record(temp, temp_id, kept)) return R::failure(error->text());
    // Counted anew instead of using the earlier figure, since a failed truncate clears the blocks.
    return R::success(kept.blocks.size() * kPartialBlockBytes);
}

// Extends the record by the blocks completed since it was last written, and returns how many bytes
// it then covers. Without a readable record nothing is tracked, which gives zero and no error.
Result<std::uint64_t> record_partial_blocks(std::string_view temp_id, const Environment& env, FlushData flush) {
    using R = Result<std::uint64_t>;
    auto record = read_partial_record(temp_id, env);
    if (!record) return R::success(0);
    const fs::path temp = temp_folder(env);
    const std::uint64_t recorded = record->blocks.size() * kPartialBlockBytes;
    Fd file(::open((temp / std::string(temp_id)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return R::success(recorded);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return R::failure(os_error_text(errno));
    // The division drops a block still being written, and the smaller size keeps bytes past the
    // expected end from counting. With three blocks recorded and four and a half on disk, whole is
    // 4 and only the block at index 3 is hashed.
    const std::uint64_t whole = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), record->file.size) / kPartialBlockBytes;
    // Nothing new is complete, so the flush and the rewrite are spared.
    if (whole <= record->blocks.size()) return R::success(recorded);
    // The data must be flushed before the record names it; otherwise a power cut could keep the
    // record and lose the blocks. A given flush function replaces fdatasync and must likewise
    // return 0 on success and set errno on failure.
    if ((flush ? flush(file.get()) : ::fdatasync(file.get())) != 0) return R::failure(os_error_text(errno));
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t block = record->blocks.size(); block < whole; ++block) {
        auto hash = block_hash(file.get(), block * kPartialBlockBytes, kPartialBlockBytes, buffer);
        // A gap would shift the later hashes to wrong positions, so the run ends here. Blocks
        // hashed before it are still recorded.
        if (!hash) break;
        record->blocks.push_back(std::move(*hash));
    }
    if (auto error = write_record(temp, temp_id, *record)) return R::failure(error->text());
    return R::success(record->blocks.size() * kPartialBlockBytes);
}

// Drops records that are unreadable, too old or from a partner not in the list, each with its
// data. The result counts files, so a record and its data count as two.
std::size_t prune_partials(const std::vector<std::string>& partners, const Environment& env, std::time_t now) {
    const fs::path temp = temp_folder(env);
    std::size_t removed = 0;
    const auto remove = [&](const fs::path& path) {
        if (::unlink(path.c_str()) == 0) ++removed;
    };
    const auto names = temp_names(temp);
    for (const auto& name : names) {
        struct stat info {};
        // A name from the list may already have gone with its record; lstat then fails and it is
        // not counted twice.
        if (::lstat((temp / name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        const auto id = record_id(name);
        if (!id) {
            // A partial without a record, or a record never renamed into place: kept while young,
            // for the transfer that may still be writing it.
            if (older_than_max_age(info, now)) remove(temp / name);
            continue;
        }
        const auto text = read_text(temp / name);
        const auto record = text ? parse_partial_record(*text) : std::nullopt;
        const bool paired = record && std::find(partners.begin(), partners.end(), record->file.partner) != partners.end();
        if (paired && !older_than_max_age(info, now)) continue;
        remove(temp / name);
        // An empty id would make this path the temp folder itself, hence the check.
        if (valid_temp_id(*id)) remove(temp / std::string(*id));
    }
    return removed;
}

}  // namespace tarvo::store
