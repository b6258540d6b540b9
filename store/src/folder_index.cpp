// The folder index's database side: what a partner told, what it still needs, and the local
// entries that arrivals, deletions, adoptions and retention write. The scan is in index_scan.cpp.
#include "tarvo/store/folder_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "file_hash.hpp"
#include "index_db.hpp"
#include "posix_file.hpp"

namespace tarvo::store {

using detail::Database;
using detail::Query;
using index_db::ShareWriter;

namespace {

std::int64_t system_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> check_paths(const std::vector<IndexEntry>& entries) {
    for (const auto& entry : entries) {
        if (auto invalid = check_relative_path(entry.path)) return invalid;
    }
    return std::nullopt;
}

// What lies at a relative path, links not followed on the way: the stat of it, or the errno.
struct DiskState {
    int errnum = 0;
    struct stat info {};
};
DiskState stat_relative(const fs::path& folder, std::string_view path) {
    DiskState state;
    const auto [subfolders, name] = split_folder(path);
    std::vector<detail::Fd> chain;
    if (auto error = detail::open_folder_chain(folder, subfolders, false, chain)) {
        state.errnum = error->errnum;
        return state;
    }
    if (::fstatat(chain.back().get(), std::string(name).c_str(), &state.info, AT_SYMLINK_NOFOLLOW) != 0) state.errnum = errno;
    return state;
}

// The file at a relative path holds the bytes `sha256` names, read without following a link.
// Only small files are read: the check catches a person saving over a file in the moment after
// it landed, and reading a large one again would cost as much as its transfer.
constexpr std::uint64_t kLandedCheckBytes = 4 * 1024 * 1024;
bool landed_as_sent(const fs::path& folder, std::string_view path, const struct stat& info, std::string_view sha256) {
    if (sha256.empty() || static_cast<std::uint64_t>(info.st_size) > kLandedCheckBytes) return true;
    const auto [subfolders, name] = split_folder(path);
    std::vector<detail::Fd> chain;
    if (detail::open_folder_chain(folder, subfolders, false, chain)) return false;
    detail::Fd fd(::openat(chain.back().get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    std::vector<char> buffer(64 * 1024);
    const auto hash = detail::block_hash(fd.get(), 0, static_cast<std::uint64_t>(info.st_size), buffer);
    return hash && *hash == sha256;
}

}  // namespace

FolderIndex::FolderIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderIndex::~FolderIndex() = default;

Result<std::unique_ptr<FolderIndex>> FolderIndex::open(const fs::path& file) {
    using R = Result<std::unique_ptr<FolderIndex>>;
    std::string error;
    auto db = Database::open(file.string(), error);
    if (!db) return R::failure("The index " + path_text(file) + " cannot be opened: " + error);
    if (auto failed = index_db::prepare(*db)) {
        return R::failure("The index " + path_text(file) + " cannot be opened: " + *failed);
    }
    auto state = std::make_unique<State>();
    state->db = std::move(db);
    return R::success(std::unique_ptr<FolderIndex>(new FolderIndex(std::move(state))));
}

std::optional<IndexEntry> FolderIndex::entry(std::string_view share, std::string_view path) const {
    const auto id = index_db::find_share(*state_->db, share);
    if (!id) return std::nullopt;
    return index_db::local_entry(*state_->db, *id, path);
}

std::vector<IndexEntry> FolderIndex::changes_since(std::string_view share, std::uint64_t after, std::size_t limit) const {
    std::vector<IndexEntry> out;
    const auto id = index_db::find_share(*state_->db, share);
    if (!id || limit == 0) return out;
    auto query = state_->db->query("SELECT " TARVO_ENTRY_COLUMNS
                                   " FROM local WHERE share=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3");
    query.bind(1, *id).bind(2, static_cast<std::int64_t>(after));
    query.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    while (query.step()) out.push_back(index_db::read_entry(query, 0));
    return out;
}

std::uint64_t FolderIndex::sequence(std::string_view share) const {
    auto query = state_->db->query("SELECT sequence FROM shares WHERE name=?1");
    query.bind(1, share);
    return query.step() ? static_cast<std::uint64_t>(query.integer(0)) : 0;
}

Result<std::uint64_t> FolderIndex::store_remote(std::string_view share, std::string_view partner,
                                                const std::vector<IndexEntry>& entries) {
    using R = Result<std::uint64_t>;
    if (auto invalid = check_paths(entries)) return R::failure("Refused the partner's index: " + *invalid);
    Database& db = *state_->db;
    detail::Transaction transaction(db);
    const auto id = index_db::make_share(db, share);
    const auto link = id ? index_db::make_link(db, *id, partner) : std::nullopt;
    if (!transaction.began() || !link) return R::failure("The index could not be written: " + db.error());
    std::uint64_t highest = 0;
    for (const auto& entry : entries) {
        // Messages may come late or twice: an older word of the same path never replaces a newer.
        auto query = db.query("INSERT INTO remote(link," TARVO_ENTRY_COLUMNS
                              ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"
                              " ON CONFLICT(link, path) DO UPDATE SET size=excluded.size,"
                              " modified_ns=excluded.modified_ns, inode=excluded.inode, sha256=excluded.sha256,"
                              " version=excluded.version, modified_by=excluded.modified_by,"
                              " deleted=excluded.deleted, expired=excluded.expired, sequence=excluded.sequence, stamp_ns=excluded.stamp_ns"
                              " WHERE excluded.sequence >= remote.sequence");
        query.bind(1, *link);
        index_db::bind_entry(query, 2, entry);
        if (!query.run()) return R::failure("The index could not be written: " + db.error());
        highest = std::max(highest, entry.sequence);
    }
    auto update = db.query("UPDATE partners SET remote_sequence=max(remote_sequence, ?2) WHERE id=?1");
    if (!update.bind(1, *link).bind(2, static_cast<std::int64_t>(highest)).run()) {
        return R::failure("The index could not be written: " + db.error());
    }
    if (!transaction.commit()) return R::failure("The index could not be written: " + db.error());
    return R::success(remote_sequence(share, partner));
}

namespace {

// One column of the pair of a share and a partner; 0 when the pair is not known.
std::uint64_t link_number(Database& db, std::string_view share, std::string_view partner, const char* sql) {
    auto query = db.query(sql);
    query.bind(1, share).bind(2, partner);
    return query.step() ? static_cast<std::uint64_t>(query.integer(0)) : 0;
}

}  // namespace

std::uint64_t FolderIndex::remote_sequence(std::string_view share, std::string_view partner) const {
    return link_number(*state_->db, share, partner,
                       "SELECT p.remote_sequence FROM partners p JOIN shares s ON s.id=p.share"
                       " WHERE s.name=?1 AND p.partner=?2");
}

std::uint64_t FolderIndex::confirmed(std::string_view share, std::string_view partner) const {
    return link_number(*state_->db, share, partner,
                       "SELECT p.confirmed FROM partners p JOIN shares s ON s.id=p.share"
                       " WHERE s.name=?1 AND p.partner=?2");
}

std::optional<IndexEntry> FolderIndex::remote_entry(std::string_view share, std::string_view partner,
                                                    std::string_view path) const {
    auto query = state_->db->query("SELECT " TARVO_ENTRY_COLUMNS " FROM remote WHERE path=?3 AND link="
                                   "(SELECT p.id FROM partners p JOIN shares s ON s.id=p.share"
                                   " WHERE s.name=?1 AND p.partner=?2)");
    query.bind(1, share).bind(2, partner).bind(3, path);
    if (!query.step()) return std::nullopt;
    return index_db::read_entry(query, 0);
}

Result<Done> FolderIndex::set_confirmed(std::string_view share, std::string_view partner, std::uint64_t sequence) {
    Database& db = *state_->db;
    detail::Transaction transaction(db);
    const auto id = index_db::make_share(db, share);
    const auto link = id ? index_db::make_link(db, *id, partner) : std::nullopt;
    const bool written = transaction.began() && link &&
                         db.query("UPDATE partners SET confirmed=?2 WHERE id=?1")
                             .bind(1, *link)
                             .bind(2, static_cast<std::int64_t>(sequence))
                             .run() &&
                         transaction.commit();
    if (!written) return Result<Done>::failure("The index could not be written: " + db.error());
    return Result<Done>::success({});
}

std::vector<FolderIndex::Need> FolderIndex::needs(std::string_view share, std::string_view partner,
                                                  std::string_view after_path, std::size_t limit) const {
    std::vector<Need> out;
    Database& db = *state_->db;
    const auto id = index_db::find_share(db, share);
    if (!id || limit == 0) return out;
    const std::int64_t link = index_db::find_link(db, *id, partner).value_or(-1);
    // Both halves come in path order, so the union is a merge that can stop at `limit`; rows
    // on which both sides agree (same vector, deleted mark and hash) never leave the database.
    auto query = db.query(
        "SELECT l.path AS key, " TARVO_LOCAL_COLUMNS ", " TARVO_REMOTE_COLUMNS
        " FROM local l LEFT JOIN remote r ON r.link=?2 AND r.path=l.path"
        " WHERE l.share=?1 AND l.path>?3 AND (r.path IS NULL OR r.version<>l.version OR r.deleted<>l.deleted"
        " OR r.sha256<>l.sha256)"
        " UNION ALL"
        " SELECT r.path AS key, " TARVO_NULL_COLUMNS ", " TARVO_REMOTE_COLUMNS
        " FROM remote r WHERE r.link=?2 AND r.path>?3"
        " AND NOT EXISTS (SELECT 1 FROM local l WHERE l.share=?1 AND l.path=r.path)"
        " ORDER BY key");
    query.bind(1, *id).bind(2, link).bind(3, after_path);
    while (out.size() < limit && query.step()) {
        Need need;
        need.path = query.text(0);
        if (!query.is_null(1)) need.local = index_db::read_entry(query, 1);
        if (query.is_null(12)) {
            // Only we hold it: the partner lacks it, unless ours is no file to give.
            need.remote.path = need.path;
            need.decision = need.local->deleted || need.local->expired ? Decision::Nothing : Decision::Give;
        } else {
            need.remote = index_db::read_entry(query, 12);
            need.decision = decide(need.local, need.remote);
        }
        if (need.decision != Decision::Nothing) out.push_back(std::move(need));
    }
    return out;
}

Result<Done> FolderIndex::adopt(std::string_view share, std::string_view path, const VersionVector& version) {
    return adopt_all(share, {{std::string(path), version}});
}

Result<Done> FolderIndex::adopt_all(std::string_view share, const std::vector<std::pair<std::string, VersionVector>>& adoptions) {
    for (const auto& [path, version] : adoptions) {
        if (auto invalid = check_relative_path(path)) return Result<Done>::failure(std::move(*invalid));
    }
    ShareWriter writer(*state_->db, share);
    for (const auto& [path, version] : adoptions) {
        auto entry = writer.entry(path);
        if (!entry) {
            // A partner's tombstone of a path never seen here: kept, so that the path's history
            // decides against a late copy of an older version.
            entry = IndexEntry{};
            entry->path = path;
            entry->deleted = true;
            entry->modified_ns = system_now_ns();
        }
        VersionVector merged = merge_versions(entry->version, version);
        if (merged != entry->version || entry->sequence == 0) {
            entry->version = std::move(merged);
            entry->sequence = writer.next_sequence();
            writer.put(*entry);
        }
    }
    return writer.finish();
}

bool FolderIndex::holds_content(std::string_view share, const fs::path& folder, std::string_view self, const std::string& path,
                                std::string_view sha256) {
    if (!scan_paths(share, folder, self, {path}).ok()) return false;
    const auto found = entry(share, path);
    return found && !found->deleted && !found->expired && found->sha256 == sha256;
}

Result<ArrivalPlan> FolderIndex::plan_arrival(std::string_view share, const fs::path& folder, std::string_view self,
                                              const IndexEntry& incoming,
                                              const std::map<std::string, std::string>& device_names) {
    using R = Result<ArrivalPlan>;
    if (auto invalid = check_relative_path(incoming.path)) return R::failure(std::move(*invalid));
    if (incoming.deleted) return R::failure("A deletion has no file to place: " + incoming.path);
    // A local edit not yet indexed is a version like any other: it takes part in the decision.
    auto scanned = scan_paths(share, folder, self, {incoming.path});
    if (!scanned.ok()) return R::failure(scanned.error());

    const auto name_of = [&](const std::string& device) {
        const auto found = device_names.find(device);
        return found == device_names.end() ? device : found->second;
    };
    const auto local = entry(share, incoming.path);
    ArrivalPlan plan;
    plan.path = incoming.path;
    // The copy on disk now (if a regular file) is what the arriving file may replace or move.
    const DiskState disk = stat_relative(folder, incoming.path);
    if (disk.errnum == 0 && S_ISREG(disk.info.st_mode)) {
        plan.replace_size = static_cast<std::uint64_t>(disk.info.st_size);
        plan.replace_modified = disk.info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(disk.info.st_mtim.tv_sec);
    }
    switch (decide(local, incoming)) {
        case Decision::Take:
        case Decision::Delete:  // not for a file; kept for completeness of the switch
            plan.kind = ArrivalPlan::Kind::Store;
            break;
        case Decision::Conflict:
            plan.kind = ArrivalPlan::Kind::MoveOursThenStore;
            plan.aside = conflict_path(local->path, local->modified_ns, name_of(local->modified_by));
            // Our version already has its conflict copy (another member's arrival made it): the
            // arriving winner simply replaces ours.
            if (holds_content(share, folder, self, plan.aside, local->sha256)) {
                plan.kind = ArrivalPlan::Kind::Store;
                plan.aside.clear();
            }
            break;
        case Decision::Give:
            // Ours dominates (the arrival is old news), or ours wins a concurrent change: only
            // then is the arrival kept, as the conflict copy the partner makes of it too.
            if (local && !local->deleted && compare_versions(local->version, incoming.version) == Order::Concurrent) {
                plan.kind = ArrivalPlan::Kind::StoreAside;
                plan.path = conflict_path(incoming.path, incoming.modified_ns, name_of(incoming.modified_by));
                // Its conflict copy is here already (from another member): nothing to write.
                if (holds_content(share, folder, self, plan.path, incoming.sha256)) plan.kind = ArrivalPlan::Kind::Skip;
            } else {
                plan.kind = ArrivalPlan::Kind::Skip;
            }
            break;
        case Decision::Adopt: {
            auto adopted = adopt(share, incoming.path, incoming.version);
            if (!adopted.ok()) return R::failure(adopted.error());
            plan.kind = ArrivalPlan::Kind::Skip;
            break;
        }
        case Decision::Nothing:
            plan.kind = ArrivalPlan::Kind::Skip;
            break;
    }
    return R::success(std::move(plan));
}

Result<Done> FolderIndex::record_arrival(std::string_view share, const fs::path& folder, std::string_view path,
                                         const VersionVector& version, std::string_view sha256,
                                         std::string_view modified_by, std::optional<std::int64_t> modified_ns) {
    using R = Result<Done>;
    if (auto invalid = check_relative_path(path)) return R::failure(std::move(*invalid));
    const DiskState disk = stat_relative(folder, path);
    if (disk.errnum != 0) return R::failure("The arrived file " + valid_utf8(path) + " is not there: " + os_error_text(disk.errnum));
    if (!S_ISREG(disk.info.st_mode)) return R::failure("The arrived file " + valid_utf8(path) + " is not a regular file");
    // Saved over here since it landed: that is a change of this side's, which the next scan
    // finds, and not the partner's version.
    if (!landed_as_sent(folder, path, disk.info, sha256)) return R::failure("The arrived file " + valid_utf8(path) + " changed here since it landed");
    ShareWriter writer(*state_->db, share);
    IndexEntry entry = writer.entry(path).value_or(IndexEntry{});
    entry.path = std::string(path);
    entry.size = static_cast<std::uint64_t>(disk.info.st_size);
    entry.stamp_ns = detail::modified_ns_of(disk.info);
    entry.modified_ns = modified_ns.value_or(entry.stamp_ns);
    entry.inode = static_cast<std::uint64_t>(disk.info.st_ino);
    entry.sha256 = std::string(sha256);
    entry.version = merge_versions(entry.version, version);
    entry.modified_by = std::string(modified_by);
    entry.deleted = false;
    entry.expired = false;
    entry.sequence = writer.next_sequence();
    writer.put(entry);
    return writer.finish();
}

Result<bool> FolderIndex::apply_deletion(std::string_view share, const fs::path& folder, std::string_view self,
                                         const IndexEntry& tombstone) {
    using R = Result<bool>;
    if (auto invalid = check_relative_path(tombstone.path)) return R::failure(std::move(*invalid));
    // A change made here and not yet indexed is a version like any other.
    auto scanned = scan_paths(share, folder, self, {tombstone.path});
    if (!scanned.ok()) return R::failure(scanned.error());
    const auto local = entry(share, tombstone.path);
    const bool held = local && !local->deleted && !local->expired;
    if (held && compare_versions(tombstone.version, local->version) != Order::Greater) return R::success(false);
    if (held) {
        const DiskState disk = stat_relative(folder, tombstone.path);
        if (disk.errnum != 0 || !S_ISREG(disk.info.st_mode)) return R::success(false);
        const FileStamp stamp{static_cast<std::uint64_t>(disk.info.st_size),
                              disk.info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(disk.info.st_mtim.tv_sec)};
        // The scan just now found this copy to be the indexed version: it goes only while it still is.
        auto aside = set_aside(path_text(folder), tombstone.path, stamp);
        if (!aside.ok()) return R::failure(aside.error());
    }
    auto recorded = record_deletion(share, tombstone.path, tombstone.version);
    if (!recorded.ok()) return R::failure(recorded.error());
    return R::success(held);
}

Result<bool> FolderIndex::apply_move(std::string_view share, const fs::path& folder, std::string_view self,
                                     const IndexEntry& tombstone, const IndexEntry& moved) {
    using R = Result<bool>;
    for (const auto* path : {&tombstone.path, &moved.path}) {
        if (auto invalid = check_relative_path(*path)) return R::failure(std::move(*invalid));
    }
    if (!tombstone.deleted || moved.deleted || tombstone.path == moved.path) return R::failure("Not a move: " + moved.path);
    auto scanned = scan_paths(share, folder, self, {tombstone.path, moved.path});
    if (!scanned.ok()) return R::failure(scanned.error());
    const auto from = entry(share, tombstone.path);
    const auto to = entry(share, moved.path);
    const bool seen = from && !from->deleted && !from->expired && from->sha256 == moved.sha256 &&
                      compare_versions(tombstone.version, from->version) == Order::Greater;
    if (!seen || (to && !to->deleted)) return R::success(false);
    const DiskState disk = stat_relative(folder, tombstone.path);
    if (disk.errnum != 0 || !S_ISREG(disk.info.st_mode)) return R::success(false);
    const FileStamp stamp{static_cast<std::uint64_t>(disk.info.st_size),
                          disk.info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(disk.info.st_mtim.tv_sec)};
    // Refused when anything is at the new path or the copy changed since the scan a moment ago.
    if (!move_file(path_text(folder), tombstone.path, moved.path, stamp).ok()) return R::success(false);
    auto gone = record_deletion(share, tombstone.path, tombstone.version);
    if (!gone.ok()) return R::failure(gone.error());
    auto landed = record_arrival(share, folder, moved.path, moved.version, moved.sha256, moved.modified_by, moved.modified_ns);
    if (!landed.ok()) return R::failure(landed.error());
    return R::success(true);
}

Result<Done> FolderIndex::record_deletion(std::string_view share, std::string_view path, const VersionVector& version) {
    if (auto invalid = check_relative_path(path)) return Result<Done>::failure(std::move(*invalid));
    ShareWriter writer(*state_->db, share);
    IndexEntry entry = writer.entry(path).value_or(IndexEntry{});
    entry.path = std::string(path);
    entry.size = 0;
    entry.modified_ns = system_now_ns();
    entry.inode = 0;
    entry.sha256.clear();
    entry.version = merge_versions(entry.version, version);
    // modified_by stays the last writer's: the partner's device is not told, and only files
    // compare it.
    entry.deleted = true;
    entry.expired = false;
    entry.sequence = writer.next_sequence();
    writer.put(entry);
    return writer.finish();
}

Result<Done> FolderIndex::expire(std::string_view share, std::string_view path) {
    ShareWriter writer(*state_->db, share);
    auto entry = writer.entry(path);
    if (entry && !entry->deleted && !entry->expired) {
        // A new sequence, so that partners learn that this copy is not here to be fetched.
        entry->expired = true;
        entry->sequence = writer.next_sequence();
        writer.put(*entry);
    }
    return writer.finish();
}

Result<Done> FolderIndex::forget_share(std::string_view share) {
    Database& db = *state_->db;
    detail::Transaction transaction(db);
    const auto id = index_db::find_share(db, share);
    bool written = transaction.began();
    if (written && id) {
        written = db.query("DELETE FROM remote WHERE link IN (SELECT id FROM partners WHERE share=?1)").bind(1, *id).run() &&
                  db.query("DELETE FROM partners WHERE share=?1").bind(1, *id).run() &&
                  db.query("DELETE FROM local WHERE share=?1").bind(1, *id).run() &&
                  db.query("DELETE FROM shares WHERE id=?1").bind(1, *id).run();
    }
    if (!written || !transaction.commit()) return Result<Done>::failure("The index could not be written: " + db.error());
    return Result<Done>::success({});
}

fs::path index_file(const Environment& env) { return sync_root(env) / ".index.db"; }

}  // namespace tarvo::store
