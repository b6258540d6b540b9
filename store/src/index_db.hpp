#pragma once
// The folder index's tables and the writes every path of it shares: the share's sequence
// counter moves in the same transaction as the rows that take the new numbers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite_db.hpp"
#include "tarvo/store/folder_index.hpp"

namespace tarvo::store {

struct FolderIndex::State {
    std::unique_ptr<detail::Database> db;
};

namespace index_db {

// The columns of an entry in the order read_entry expects them.
#define TARVO_ENTRY_COLUMNS "path,size,modified_ns,inode,sha256,version,modified_by,deleted,expired,sequence,stamp_ns"
// The same of the local entry `l` and the partner's `r` in a join, and as many NULLs.
#define TARVO_LOCAL_COLUMNS \
    "l.path,l.size,l.modified_ns,l.inode,l.sha256,l.version,l.modified_by,l.deleted,l.expired,l.sequence,l.stamp_ns"
#define TARVO_REMOTE_COLUMNS \
    "r.path,r.size,r.modified_ns,r.inode,r.sha256,r.version,r.modified_by,r.deleted,r.expired,r.sequence,r.stamp_ns"
#define TARVO_NULL_COLUMNS "NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"

// The schema and the connection's settings; the error text on failure.
std::optional<std::string> prepare(detail::Database& db);

// The id of a share (nullopt when it has none yet), or one made for it (inside a transaction).
std::optional<std::int64_t> find_share(detail::Database& db, std::string_view share);
std::optional<std::int64_t> make_share(detail::Database& db, std::string_view share);

// The id of a pair of a share and a partner, found or made.
std::optional<std::int64_t> find_link(detail::Database& db, std::int64_t share, std::string_view partner);
std::optional<std::int64_t> make_link(detail::Database& db, std::int64_t share, std::string_view partner);

// The entry in the columns TARVO_ENTRY_COLUMNS starting at `first`.
IndexEntry read_entry(const detail::Query& query, int first);

// Binds the entry's columns, in the order of TARVO_ENTRY_COLUMNS, from parameter `first` on.
void bind_entry(detail::Query& query, int first, const IndexEntry& entry);

std::optional<IndexEntry> local_entry(detail::Database& db, std::int64_t share, std::string_view path);

// The writes of one share, each a transaction of at most `batch` changes that also stores the
// share's sequence counter, so that a kill between two leaves every committed one whole.
class ShareWriter {
public:
    ShareWriter(detail::Database& db, std::string_view share, std::size_t batch = 1);

    // Writes `entry` (replacing the row of its path) as it is, its sequence included.
    bool put(const IndexEntry& entry);
    // The new stamp of an entry whose content is unchanged: no new version, no new sequence.
    bool set_stamp(std::string_view path, std::uint64_t size, std::int64_t stamp_ns, std::uint64_t inode);
    std::optional<IndexEntry> entry(std::string_view path);
    std::uint64_t next_sequence();
    // Counts one change; commits the batch when it is full.
    bool done_one();
    // Commits what is open. The error text of any failure so far.
    Result<Done> finish();
    std::uint64_t sequence() const { return sequence_; }

private:
    bool begin();
    bool commit();
    bool fail();

    detail::Database& db_;
    std::string share_name_;
    std::size_t batch_;
    std::optional<detail::Transaction> transaction_;
    std::int64_t share_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint64_t stored_sequence_ = 0;
    std::size_t changes_ = 0;
    std::optional<std::string> error_;
};

}  // namespace index_db
}  // namespace tarvo::store
