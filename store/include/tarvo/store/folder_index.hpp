#pragma once
// The durable index of each share (a folder pair, or the shared group): every path this
// installation has seen there, with its size, time, identity, content hash, version vector and
// deleted mark, and what each partner last told of the same share. It is what lets two folders
// agree after they were apart: a change made while the program was closed is found by the next
// scan like any other, and what a partner has not confirmed is offered again.
//
// One SQLite database (write-ahead log) holds every share; each batch of changes is one
// transaction, so a kill at any moment leaves the old or the new state, never a mix.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/store/file_store.hpp"
#include "tarvo/store/paths.hpp"

namespace tarvo::store {

// Device key -> counter. A device's counter grows with every change it makes to a path.
using VersionVector = std::map<std::string, std::uint64_t>;

enum class Order {
    Equal,       // the same counters
    Greater,     // the first has seen everything the second has, and more
    Less,        // the second has seen everything the first has, and more
    Concurrent,  // each has a change the other has not seen
};

// How `a` stands to `b`; a missing device counts as 0.
Order compare_versions(const VersionVector& a, const VersionVector& b);

// The larger counter of each device.
VersionVector merge_versions(const VersionVector& a, const VersionVector& b);

// "{"key":n,...}" with the keys in order, and back; nullopt for text that is no such object
// (counters must be whole numbers from 1).
std::string version_text(const VersionVector& version);
std::optional<VersionVector> version_from_text(std::string_view text);

// One path of a share as one installation knows it.
struct IndexEntry {
    std::string path;              // relative to the share's folder: "a/b/c.txt"
    std::uint64_t size = 0;
    // The version's last-write time, nanoseconds since 1970, as the device that made it saw it:
    // every side compares the same times when concurrent versions meet.
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;       // the file's identity on this computer (not meaningful elsewhere)
    // Local only: the last-write time of the file on this disk, which the scan compares (a file
    // that arrived from a partner is dated when it landed, not when it was made).
    std::int64_t stamp_ns = 0;
    std::string sha256;            // lower-case hex of the whole file; empty for a deletion
    VersionVector version;
    std::string modified_by;       // the device whose change made this version
    bool deleted = false;          // a tombstone: the path was deleted at this version
    // Removed here by retention. It neither travels as a deletion nor is fetched again at this
    // version; a newer version from a partner is taken as usual. The mark goes to partners too,
    // so that they fetch nothing from here at this version.
    bool expired = false;
    std::uint64_t sequence = 0;    // the local sequence (or, in a partner's view, the partner's)
    bool operator==(const IndexEntry&) const = default;
};

// What this side does about one path, given its own entry (if any) and a partner's.
enum class Decision {
    Nothing,   // ours is at least as new as theirs, or they already agree
    Adopt,     // the same content (or both deleted) under another vector: merge the vectors only
    Take,      // theirs is newer (or wins over ours): fetch it, ours going to ".versions"
    Delete,    // theirs is a deletion of the version we hold: ours goes to ".versions"
    Give,      // ours is what they lack (newer, or the winner of a concurrent change): send it
    Conflict,  // concurrent different files and theirs wins: ours becomes a conflict copy, then Take
};

// The decision rule, alike on every side and every road:
// - theirs dominates ours: a file with other content is taken (the same content adopted), a
//   deletion deletes a file we hold (ours deleted too: adopted);
// - ours dominates or equals theirs: nothing here (they make the mirror step), except Give when
//   theirs differs from ours (they then Take or Delete);
// - concurrent with the same content (or both deleted): adopt;
// - concurrent, one deleted and one a file: the file wins (Give when ours is the file, Take when
//   theirs is);
// - concurrent different files: the later modification time wins, then the greater
//   `modified_by`; the winner's side gives, the loser's side makes a conflict copy of its own.
// `local` absent: this side never saw the path (their file: Take; their tombstone: Adopt, to
// record the path's history).
// An expired local entry holds its version but has no copy: never Give, a newer or winning
// file of theirs is Take, their deletion of it Adopt. An expired remote entry has no copy to
// fetch: what would be Take or Conflict is Nothing, and so is Give at an equal version.
Decision decide(const std::optional<IndexEntry>& local, const IndexEntry& remote);

// Whether `a` wins over `b` as concurrent files: the later time, then the greater modified_by,
// then the greater hash (so that two sides never both win).
bool wins_conflict(const IndexEntry& a, const IndexEntry& b);

// The path a losing version takes: "{stem} (conflict {yyyy-mm-dd hhmmss} {device name}){ext}"
// in the folder of `path`, the time being the loser's modification time in UTC, so that every
// side computes the same name; the device name has its separators and colons replaced and the
// whole name fits kMaxNameBytes.
std::string conflict_path(std::string_view path, std::int64_t modified_ns, std::string_view device_name);

// What the scan of one share found.
struct ScanReport {
    std::size_t files = 0;      // regular files seen
    std::size_t changed = 0;    // new or changed files, each with a new version
    std::size_t deleted = 0;    // indexed files gone, each now a tombstone
    std::size_t unsettled = 0;  // files written too recently to be taken in yet
    std::uint64_t sequence = 0; // the share's highest local sequence after the scan
};

struct ScanOptions {
    // A file whose last-write time is younger than this is left for a later scan (it may still
    // be written); 0 takes every file.
    std::int64_t settle_ns = 0;
    // Paths that never enter the index (ignored by the user's patterns); called with the path.
    std::function<bool(std::string_view)> ignored;
    // The clock for settle_ns, nanoseconds since 1970; the system clock when empty.
    std::function<std::int64_t()> now_ns;
    // How many changes one transaction writes at most: a kill between two leaves each
    // committed batch whole, and a first scan of a big tree neither holds all of it in one
    // transaction nor loses all of it to a kill.
    std::size_t batch = 4096;
};

// Where an arriving file of a partner goes, as decided against the disk and the index just
// before it lands.
struct ArrivalPlan {
    enum class Kind {
        Store,        // into `path` (a copy there with `replace_stamp` moves to ".versions")
        StoreAside,   // the arriving version loses: it is stored under `path` = its conflict path
        MoveOursThenStore,  // our copy moves to `aside` (its conflict path), then store into `path`
        Skip,         // we already hold this version or a newer one: nothing is written
    };
    Kind kind = Kind::Store;
    std::string path;
    std::string aside;
    // The size and whole-second time of the copy the arriving file may replace.
    std::optional<std::uint64_t> replace_size;
    std::optional<std::uint64_t> replace_modified;
};

class FolderIndex {
public:
    // Opens (creating when missing) the index database at `file`. The error text on failure.
    static Result<std::unique_ptr<FolderIndex>> open(const fs::path& file);
    ~FolderIndex();
    FolderIndex(const FolderIndex&) = delete;
    FolderIndex& operator=(const FolderIndex&) = delete;

    // Compares the files below `folder` (hidden names skipped at every level except the ignore
    // file at the top, links neither followed nor listed) with the share's entries: a new path,
    // or a changed size, time or identity, is hashed and takes a new version (this device's
    // counter + 1) and the next sequence; an indexed file gone becomes a tombstone the same way.
    // A missing or unreadable folder fails with the error text and changes nothing (an unplugged
    // disk is not a deletion); a subfolder that cannot be read loses none of its entries either.
    Result<ScanReport> scan(std::string_view share, const fs::path& folder, std::string_view self,
                            const ScanOptions& options = {});

    // The same for some paths only (the watcher named them, or an arrival checks its place).
    Result<ScanReport> scan_paths(std::string_view share, const fs::path& folder, std::string_view self,
                                  const std::vector<std::string>& paths, const ScanOptions& options = {});

    // The local entry of a path, deleted or not.
    std::optional<IndexEntry> entry(std::string_view share, std::string_view path) const;

    // Local entries with a sequence above `after`, in sequence order, at most `limit`.
    std::vector<IndexEntry> changes_since(std::string_view share, std::uint64_t after, std::size_t limit) const;

    // The share's highest local sequence (0 when empty).
    std::uint64_t sequence(std::string_view share) const;

    // Stores entries a partner sent as its view of the share, in one transaction; each replaces
    // the partner's earlier entry of the same path. Returns the highest partner sequence stored
    // so far (what this side confirms).
    Result<std::uint64_t> store_remote(std::string_view share, std::string_view partner,
                                       const std::vector<IndexEntry>& entries);

    // The highest partner sequence stored for the share (0 before any).
    std::uint64_t remote_sequence(std::string_view share, std::string_view partner) const;

    // The partner's entry of a path, as last told.
    std::optional<IndexEntry> remote_entry(std::string_view share, std::string_view partner, std::string_view path) const;

    // The highest local sequence the partner confirmed storing; entries above it are sent again.
    std::uint64_t confirmed(std::string_view share, std::string_view partner) const;
    Result<Done> set_confirmed(std::string_view share, std::string_view partner, std::uint64_t sequence);

    // A path's decision against the partner's view, with both entries.
    struct Need {
        std::string path;
        Decision decision = Decision::Nothing;
        std::optional<IndexEntry> local;
        IndexEntry remote;
    };
    // The paths of the share whose decision is not Nothing, from both sides' entries (a path
    // only we hold counts as one the partner lacks: Give, and `remote` is empty but for the
    // path), in path order after `after_path`, at most `limit`.
    std::vector<Need> needs(std::string_view share, std::string_view partner, std::string_view after_path,
                            std::size_t limit) const;

    // Merges `version` into the local entry of `path` (same content held on both sides); a new
    // sequence when the vector grew. A path not indexed becomes a tombstone of `version` (a
    // partner's deletion of a path never seen here).
    Result<Done> adopt(std::string_view share, std::string_view path, const VersionVector& version);
    // The same for many paths in one transaction (a first exchange of two equal trees adopts
    // every path).
    Result<Done> adopt_all(std::string_view share, const std::vector<std::pair<std::string, VersionVector>>& adoptions);

    // Decides where a partner's version of `incoming.path` goes: first the path is scanned again
    // (a local edit not yet indexed is a change like any other), then decide() is applied.
    // `device_names` names devices for conflict paths (a key without a name is named by itself).
    Result<ArrivalPlan> plan_arrival(std::string_view share, const fs::path& folder, std::string_view self,
                                     const IndexEntry& incoming,
                                     const std::map<std::string, std::string>& device_names);

    // Records a partner's version as landed at `path` (the file there now): the local entry
    // takes the file's stamp and identity, `sha256`, and the merge of `version` with the vector
    // it had; a new sequence. Fails when no regular file is at the path.
    // `modified_ns`: the version's time as its maker saw it (the file's own time when absent).
    Result<Done> record_arrival(std::string_view share, const fs::path& folder, std::string_view path,
                                const VersionVector& version, std::string_view sha256,
                                std::string_view modified_by, std::optional<std::int64_t> modified_ns = std::nullopt);

    // A partner's deletion of `tombstone.path`: the path is scanned again, and the copy here goes
    // into the folder's ".versions" only when the tombstone's vector dominates its version (the
    // partner had seen it) and the file is still that copy; the entry then records the deletion.
    // A path deleted here too takes the tombstone's vector. Whether a copy was set aside.
    Result<bool> apply_deletion(std::string_view share, const fs::path& folder, std::string_view self,
                                const IndexEntry& tombstone);

    // A partner's move of a file from `tombstone.path` to `moved.path`: the copy here moves too
    // when it is the version the tombstone has seen, with the moved file's content, and nothing
    // is at the new path; the old path then records the deletion and the new one the partner's
    // version. Whether the copy moved (else the two go as a deletion and a new file).
    Result<bool> apply_move(std::string_view share, const fs::path& folder, std::string_view self,
                            const IndexEntry& tombstone, const IndexEntry& moved);

    // Records a partner's deletion as applied: the local entry becomes a tombstone with the merge
    // of its vector and `version`; a new sequence. Its modified_by stays the last writer's.
    Result<Done> record_deletion(std::string_view share, std::string_view path, const VersionVector& version);

    // Marks the local entry of `path` as expired (retention is about to remove the file): the
    // scan then finds it gone without making a tombstone, and needs() never asks for it back at
    // this version. A new sequence, so that partners learn that no copy is here to fetch (their
    // decide() takes nothing from an expired entry). Nothing to do for a path not indexed.
    Result<Done> expire(std::string_view share, std::string_view path);

    // Drops everything known of a share (a partner unpaired, a folder changed).
    Result<Done> forget_share(std::string_view share);

private:
    // Whether the file at `path` (scanned first) holds the content `sha256`.
    bool holds_content(std::string_view share, const fs::path& folder, std::string_view self, const std::string& path,
                       std::string_view sha256);

    struct State;
    explicit FolderIndex(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The index file of an installation: ".index.db" in the sync root (a hidden name: no scan lists it).
fs::path index_file(const Environment& env = Environment::process());

}  // namespace tarvo::store
