// The folder index's scan: the walk of a folder (or of some paths in it) merged with the
// share's entries in path order. Files whose size, time and identity match their entry are not
// opened, so the scan of an unchanged tree costs about one listing; the others are hashed and
// written in batches, each one transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "file_hash.hpp"
#include "index_db.hpp"
#include "posix_file.hpp"
#include "tarvo/store/folder_index.hpp"
#include "tree_walk.hpp"

namespace tarvo::store {

using detail::Database;
using detail::Fd;
using index_db::ShareWriter;

namespace {

// The files of one walk, kept compact: a million of them must not cost a string each.
struct Walk final : detail::TreeVisitor {
    struct File {
        std::uint64_t size;
        std::int64_t modified_ns;
        std::uint64_t inode;
        std::size_t path_offset;     // in `paths`
        std::uint32_t path_length;
        std::uint32_t name_length;   // the last part of the path
        std::uint32_t folder;        // in `folders`
    };
    std::vector<File> files;
    std::string paths;
    std::vector<std::string> folders;     // each folder's relative path followed by "/" ("" at the top)
    std::vector<std::string> incomplete_folders;  // folders whose files may be more than those listed

    std::string_view path(const File& file) const { return {paths.data() + file.path_offset, file.path_length}; }
    std::string_view name(const File& file) const {
        return path(file).substr(file.path_length - file.name_length);
    }

    // Names that are not UTF-8 could not be named to a partner, nor those that a partner's
    // system refuses (see check_file_name): such files and folders stay out of the index.
    static bool indexable(std::string_view name) {
        if (name.find_first_of("\\:") != std::string_view::npos) return false;
        return detail::is_ascii(name) || valid_utf8(name) == name;
    }

    bool enter(std::string_view name) override { return !name.empty() && indexable(name); }

    void file(int, std::string_view prefix, std::string_view name, const struct stat& info) override {
        if (!indexable(name) || prefix.size() + name.size() > kMaxPathBytes) return;
        if (folders.empty() || folders.back() != prefix) folders.emplace_back(prefix);
        files.push_back({static_cast<std::uint64_t>(info.st_size), detail::modified_ns_of(info),
                         static_cast<std::uint64_t>(info.st_ino), paths.size(),
                         static_cast<std::uint32_t>(prefix.size() + name.size()), static_cast<std::uint32_t>(name.size()),
                         static_cast<std::uint32_t>(folders.size() - 1)});
        paths.append(prefix).append(name);
    }

    void incomplete(std::string_view prefix, int) override { incomplete_folders.emplace_back(prefix); }

    // The files' indexes in path order, the order of the index's rows.
    std::vector<std::uint32_t> in_path_order() const {
        std::vector<std::uint32_t> order(files.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return path(files[a]) < path(files[b]); });
        return order;
    }
};

// An entry's columns that the merge needs.
struct Row {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t stamp_ns = 0;  // the file's last-write time on this disk
    std::uint64_t inode = 0;
    bool deleted = false;
    bool expired = false;
};

// The share's rows of one scanned place in path order: the row of the path itself, then those
// below it ("" for the whole share).
class Rows {
public:
    Rows(Database& db, std::int64_t share, const std::string& root)
        : query_(root.empty() ? db.query("SELECT path,size,stamp_ns,inode,deleted,expired FROM local"
                                         " WHERE share=?1 ORDER BY path")
                              : db.query("SELECT path,size,stamp_ns,inode,deleted,expired FROM local"
                                         " WHERE share=?1 AND path>=?4 AND path<?3 AND (path=?4 OR path>=?2)"
                                         " ORDER BY path")) {
        query_.bind(1, share);
        // The range from the path to the path and '0' (which follows '/') holds the path and
        // everything below it, and a few neighbours ("a.txt" beside "a") that the test leaves out.
        if (!root.empty()) query_.bind(2, root + "/").bind(3, root + "0").bind(4, root);
        advance();
    }
    const Row* current() const { return has_row_ ? &row_ : nullptr; }
    void advance() {
        has_row_ = query_.step();
        if (!has_row_) return;
        row_.path = query_.text(0);
        row_.size = static_cast<std::uint64_t>(query_.integer(1));
        row_.stamp_ns = query_.integer(2);
        row_.inode = static_cast<std::uint64_t>(query_.integer(3));
        row_.deleted = query_.integer(4) != 0;
        row_.expired = query_.integer(5) != 0;
    }
    bool ok() const { return query_.ok(); }

private:
    detail::Query query_;
    Row row_;
    bool has_row_ = false;
};

// True for a path the walk never lists: a hidden name below the top, or one other than the
// ignore file at the top. Such entries (a partner may send them) are never taken as deleted.
bool hidden_to_walk(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (!part.empty() && part[0] == '.' && !(start == 0 && end == std::string_view::npos && part == kIgnoreFileName)) {
            return true;
        }
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A file to hash and what came of it.
struct Change {
    std::string path;
    bool gone = false;  // a tombstone rather than a file
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::string sha256;
};

class Scanner {
public:
    Scanner(Database& db, const fs::path& folder, std::string_view share, std::string_view self,
            const ScanOptions& options)
        : db_(db), folder_(folder), self_(self), options_(options), writer_(db, share, options.batch) {
        now_ns_ = options.now_ns ? options.now_ns()
                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        share_ = index_db::find_share(db, share);
    }

    // Walks `root` ("" for the whole folder) and brings its entries up to date.
    void scan(const std::string& root) {
        Walk walk;
        if (!list(root, walk)) return;
        report_.files += walk.files.size();
        if (share_) merge(walk, root);
        else for (const std::uint32_t i : walk.in_path_order()) consider_new(walk, i);
        hash_all(walk);
    }

    Result<ScanReport> finish() {
        flush();
        auto done = writer_.finish();
        if (!done.ok()) return Result<ScanReport>::failure(done.error());
        if (error_) return Result<ScanReport>::failure(*error_);
        report_.sequence = std::max(writer_.sequence(), share_ ? stored_sequence() : 0);
        return Result<ScanReport>::success(report_);
    }

    bool failed() const { return error_.has_value(); }
    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }

private:
    std::uint64_t stored_sequence() {
        auto query = db_.query("SELECT sequence FROM shares WHERE id=?1");
        query.bind(1, *share_);
        return query.step() ? static_cast<std::uint64_t>(query.integer(0)) : 0;
    }

    // Lists `root` into `walk`; false (and nothing listed) when the place cannot be read, so
    // that nothing below it is taken as deleted.
    bool list(const std::string& root, Walk& walk) {
        if (root.empty()) {
            const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                fail("Cannot read the folder " + path_text(folder_) + ": " + os_error_text(errno));
                return false;
            }
            detail::walk_tree(fd, "", 0, kLimits, walk);
            return true;
        }
        const auto [subfolders, name] = split_folder(root);
        std::vector<Fd> chain;
        if (auto error = detail::open_folder_chain(folder_, subfolders, false, chain)) {
            // Gone, or a link on the way (which the walk does not follow either): what was
            // indexed there is deleted. Anything else, such as no permission, leaves it be.
            return detail::is_missing(error->errnum) || error->errnum == ELOOP;
        }
        struct stat info {};
        const std::string name_text(name);
        if (::fstatat(chain.back().get(), name_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return detail::is_missing(errno);
        }
        if (S_ISDIR(info.st_mode)) {
            const int fd = ::openat(chain.back().get(), name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return false;
            const auto levels = static_cast<std::size_t>(std::count(root.begin(), root.end(), '/')) + 1;
            detail::walk_tree(fd, root + "/", levels, kLimits, walk);
        } else if (S_ISREG(info.st_mode)) {
            const std::string prefix = subfolders.empty() ? "" : std::string(subfolders) + "/";
            walk.file(chain.back().get(), prefix, name, info);
        }
        return true;
    }

    // Written within the settle time. A file dated later than that (a clock ahead, a copied
    // time) says nothing of being written now: it is taken as it is.
    bool young(const Walk::File& file) const {
        return options_.settle_ns > 0 && file.modified_ns > now_ns_ - options_.settle_ns &&
               file.modified_ns <= now_ns_ + options_.settle_ns;
    }
    bool ignored(std::string_view path) const { return options_.ignored && options_.ignored(path); }

    // A file without an entry, or whose entry no longer matches it.
    void consider_new(const Walk& walk, std::uint32_t i) {
        const Walk::File& file = walk.files[i];
        if (young(file)) {
            ++report_.unsettled;
        } else if (!ignored(walk.path(file))) {
            to_hash_.push_back(i);
        }
    }

    // An entry whose path the walk did not meet.
    void consider_gone(const Row& row, const Walk& walk) {
        if (row.deleted || row.expired || hidden_to_walk(row.path) || ignored(row.path)) return;
        for (const auto& prefix : walk.incomplete_folders) {
            if (starts_with(row.path, prefix)) return;
        }
        gone_.push_back(row.path);
    }

    void merge(const Walk& walk, const std::string& root) {
        Rows rows(db_, *share_, root);
        const auto order = walk.in_path_order();
        std::size_t next = 0;
        while (next < order.size() || rows.current() != nullptr) {
            const Row* row = rows.current();
            if (next == order.size()) {
                consider_gone(*row, walk);
                rows.advance();
                continue;
            }
            const Walk::File& file = walk.files[order[next]];
            const std::string_view path = walk.path(file);
            const int cmp = row == nullptr ? -1 : path.compare(row->path);
            if (cmp < 0) {
                consider_new(walk, order[next++]);
            } else if (cmp > 0) {
                consider_gone(*row, walk);
                rows.advance();
            } else {
                const bool same_stamp = file.size == row->size && file.modified_ns == row->stamp_ns && file.inode == row->inode;
                if (row->deleted || !same_stamp) consider_new(walk, order[next]);
                ++next;
                rows.advance();
            }
        }
        if (!rows.ok()) fail("The index could not be read: " + db_.error());
    }

    // Hashes the files to hash (folder by folder, each folder opened once without following a
    // link on the way) and writes them with the deletions, in batches.
    void hash_all(const Walk& walk) {
        std::vector<Fd> chain;
        std::uint32_t chain_folder = UINT32_MAX;
        std::vector<char> buffer(1 << 20);
        for (const std::uint32_t i : to_hash_) {
            const Walk::File& file = walk.files[i];
            if (file.folder != chain_folder) {
                chain.clear();
                chain_folder = file.folder;
                std::string_view relative = walk.folders[file.folder];
                if (!relative.empty()) relative.remove_suffix(1);
                if (detail::open_folder_chain(folder_, relative, false, chain)) chain.clear();
            }
            if (chain.empty()) continue;  // gone meanwhile: the next scan sees it
            if (auto change = hash_file(chain.back().get(), walk, file, buffer)) add(std::move(*change));
        }
        to_hash_.clear();
        for (auto& path : gone_) {
            Change change;
            change.path = std::move(path);
            change.gone = true;
            add(std::move(change));
        }
        gone_.clear();
    }

    // The file's hash with the stamp it had while read; nullopt when it changed meanwhile (it is
    // still being written: a later scan takes it) or vanished.
    std::optional<Change> hash_file(int folder_fd, const Walk& walk, const Walk::File& file, std::vector<char>& buffer) {
        const std::string name(walk.name(file));
        Fd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat before {}, after {};
        if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
        auto sha256 = detail::block_hash(fd.get(), 0, static_cast<std::uint64_t>(before.st_size), buffer);
        if (::fstat(fd.get(), &after) != 0) return std::nullopt;
        if (!sha256 || after.st_size != before.st_size || detail::modified_ns_of(after) != detail::modified_ns_of(before)) {
            ++report_.unsettled;
            return std::nullopt;
        }
        return Change{std::string(walk.path(file)), false, static_cast<std::uint64_t>(after.st_size),
                      detail::modified_ns_of(after), static_cast<std::uint64_t>(after.st_ino), std::move(*sha256)};
    }

    void add(Change change) {
        pending_.push_back(std::move(change));
        if (pending_.size() >= std::max<std::size_t>(options_.batch, 1)) flush();
    }

    // Writes the pending changes as one transaction.
    void flush() {
        for (const Change& change : pending_) {
            if (change.gone) write_tombstone(change);
            else write_file(change);
        }
        pending_.clear();
        writer_.finish();
    }

    void write_file(const Change& change) {
        auto entry = writer_.entry(change.path);
        if (entry && !entry->deleted && !entry->expired && entry->sha256 == change.sha256) {
            // Touched or copied over with the same bytes: the same version.
            writer_.set_stamp(change.path, change.size, change.modified_ns, change.inode);
            return;
        }
        IndexEntry next = entry.value_or(IndexEntry{});
        next.path = change.path;
        next.size = change.size;
        next.modified_ns = change.modified_ns;
        next.stamp_ns = change.modified_ns;
        next.inode = change.inode;
        next.sha256 = change.sha256;
        ++next.version[self_];
        next.modified_by = self_;
        next.deleted = false;
        next.expired = false;
        next.sequence = writer_.next_sequence();
        if (writer_.put(next)) ++report_.changed;
    }

    void write_tombstone(const Change& change) {
        auto entry = writer_.entry(change.path);
        if (!entry || entry->deleted || entry->expired) return;
        entry->size = 0;
        entry->modified_ns = now_ns_;
        entry->stamp_ns = 0;
        entry->inode = 0;
        entry->sha256.clear();
        ++entry->version[self_];
        entry->modified_by = self_;
        entry->deleted = true;
        entry->sequence = writer_.next_sequence();
        if (writer_.put(*entry)) ++report_.deleted;
    }

    // The index takes folders of any size, and paths as deep as a partner can take them.
    static constexpr ScanLimits kLimits{kMaxPathLevels, SIZE_MAX};

    Database& db_;
    const fs::path& folder_;
    std::string self_;
    const ScanOptions& options_;
    ShareWriter writer_;
    std::optional<std::int64_t> share_;
    std::int64_t now_ns_ = 0;
    std::vector<std::uint32_t> to_hash_;
    std::vector<std::string> gone_;
    std::vector<Change> pending_;
    ScanReport report_;
    std::optional<std::string> error_;
};

// The places to scan: each valid path once, none inside another.
std::vector<std::string> scan_roots(const std::vector<std::string>& paths) {
    std::vector<std::string> roots;
    for (const auto& path : paths) {
        // A path no partner could take never enters the index, nor a hidden one the walk skips.
        if (!check_relative_path(path) && !hidden_to_walk(path)) roots.push_back(path);
    }
    std::sort(roots.begin(), roots.end());
    std::vector<std::string> kept;
    for (auto& root : roots) {
        const bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& outer) {
            return root == outer || starts_with(root, outer + "/");
        });
        if (!inside) kept.push_back(std::move(root));
    }
    return kept;
}

bool is_folder(const fs::path& folder, std::string& error) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        error = "Cannot read the folder " + path_text(folder) + ": " + os_error_text(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "Cannot read the folder " + path_text(folder) + ": " + os_error_text(ENOTDIR);
        return false;
    }
    return true;
}

}  // namespace

Result<ScanReport> FolderIndex::scan(std::string_view share, const fs::path& folder, std::string_view self,
                                     const ScanOptions& options) {
    Scanner scanner(*state_->db, folder, share, self, options);
    scanner.scan("");
    return scanner.finish();
}

Result<ScanReport> FolderIndex::scan_paths(std::string_view share, const fs::path& folder, std::string_view self,
                                           const std::vector<std::string>& paths, const ScanOptions& options) {
    std::string error;
    if (!is_folder(folder, error)) return Result<ScanReport>::failure(error);
    Scanner scanner(*state_->db, folder, share, self, options);
    for (const auto& root : scan_roots(paths)) {
        scanner.scan(root);
        if (scanner.failed()) break;
    }
    return scanner.finish();
}

}  // namespace tarvo::store
