/*
 * Sets up the index's SQLite tables, turns entries into rows and back, and writes one share's
 * changes in transactions. ShareWriter opens a transaction on first use: reads, writes and new
 * sequence numbers all pass through begin(), which loads the share's id and counter. commit(),
 * reached from done_one() or finish(), stores the counter with the rows. The first failure stays
 * in error_ and stops all later work of that writer. A run must end with finish(), because
 * done_one() commits only full batches.
 */
#include "index_db.hpp"

namespace tarvo::store::index_db {

using detail::Database;
using detail::Query;

namespace {

// Shares and (share, partner) pairs get small ids, so that the big tables repeat a number
// rather than a name in every row. The tables without rowid keep each table's rows in the
// order of their key, which is the order the scan and needs() read them in.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS shares(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  sequence INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS local(
  share INTEGER NOT NULL, path TEXT NOT NULL,
  size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, inode INTEGER NOT NULL,
  sha256 TEXT NOT NULL, version TEXT NOT NULL, modified_by TEXT NOT NULL,
  deleted INTEGER NOT NULL, expired INTEGER NOT NULL, sequence INTEGER NOT NULL,
  stamp_ns INTEGER NOT NULL,
  PRIMARY KEY(share, path)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS local_by_sequence ON local(share, sequence);
CREATE TABLE IF NOT EXISTS partners(
  id INTEGER PRIMARY KEY,
  share INTEGER NOT NULL, partner TEXT NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0, remote_sequence INTEGER NOT NULL DEFAULT 0,
  UNIQUE(share, partner));
CREATE TABLE IF NOT EXISTS remote(
  link INTEGER NOT NULL, path TEXT NOT NULL,
  size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, inode INTEGER NOT NULL,
  sha256 TEXT NOT NULL, version TEXT NOT NULL, modified_by TEXT NOT NULL,
  deleted INTEGER NOT NULL, expired INTEGER NOT NULL, sequence INTEGER NOT NULL,
  stamp_ns INTEGER NOT NULL,
  PRIMARY KEY(link, path)) WITHOUT ROWID;
PRAGMA user_version = 2;
)sql";

// Takes an rvalue because callers build and bind the query in one expression. A step without a row
// gives nullopt, so an absent row and a failed read look the same to the caller.
std::optional<std::int64_t> first_integer(Query&& query) {
    if (!query.step()) return std::nullopt;
    return query.integer(0);
}

}  // namespace

// Must run outside a transaction, since SQLite does not switch to WAL inside one. Tables that
// exist keep their rows.
std::optional<std::string> prepare(Database& db) {
    // The log mode makes a commit one append; NORMAL loses at most the last commits on a power
    // cut, never the database's consistency.
    if (!db.execute("PRAGMA journal_mode=WAL") || !db.execute("PRAGMA synchronous=NORMAL") ||
        !db.execute(kSchema)) {
        return db.error();
    }
    return std::nullopt;
}

std::optional<std::int64_t> find_share(Database& db, std::string_view share) {
    return first_integer(std::move(db.query("SELECT id FROM shares WHERE name=?1").bind(1, share)));
}

// The new row's counter starts at 0 by the column's default; the second lookup fetches the id
// SQLite assigned.
std::optional<std::int64_t> make_share(Database& db, std::string_view share) {
    if (auto id = find_share(db, share)) return id;
    if (!db.query("INSERT INTO shares(name) VALUES(?1)").bind(1, share).run()) return std::nullopt;
    return find_share(db, share);
}

// Ids belong to the pair: one partner in two shares has two links, and so two separate sets of
// remote rows.
std::optional<std::int64_t> find_link(Database& db, std::int64_t share, std::string_view partner) {
    return first_integer(
        std::move(db.query("SELECT id FROM partners WHERE share=?1 AND partner=?2").bind(1, share).bind(2, partner)));
}

std::optional<std::int64_t> make_link(Database& db, std::int64_t share, std::string_view partner) {
    if (auto id = find_link(db, share, partner)) return id;
    if (!db.query("INSERT INTO partners(share, partner) VALUES(?1, ?2)").bind(1, share).bind(2, partner).run()) {
        return std::nullopt;
    }
    return find_link(db, share, partner);
}

// Reads eleven consecutive columns, so a join that selects the local columns and then the remote
// ones is read with `first` 0 and 11. SQLite integers are signed: an inode of 2^64-1 is stored as
// -1, and the cast restores it.
IndexEntry read_entry(const Query& query, int first) {
    IndexEntry entry;
    entry.path = query.text(first);
    entry.size = static_cast<std::uint64_t>(query.integer(first + 1));
    entry.modified_ns = query.integer(first + 2);
    entry.inode = static_cast<std::uint64_t>(query.integer(first + 3));
    entry.sha256 = query.text(first + 4);
    // The text was written by version_text; a row that no longer reads is taken as no history.
    entry.version = version_from_text(query.text(first + 5)).value_or(VersionVector{});
    entry.modified_by = query.text(first + 6);
    entry.deleted = query.integer(first + 7) != 0;
    entry.expired = query.integer(first + 8) != 0;
    entry.sequence = static_cast<std::uint64_t>(query.integer(first + 9));
    entry.stamp_ns = query.integer(first + 10);
    return entry;
}

void bind_entry(Query& query, int first, const IndexEntry& entry) {
    query.bind(first, entry.path)
        .bind(first + 1, static_cast<std::int64_t>(entry.size))
        .bind(first + 2, entry.modified_ns)
        .bind(first + 3, static_cast<std::int64_t>(entry.inode))
        .bind(first + 4, entry.sha256)
        .bind(first + 5, version_text(entry.version))
        .bind(first + 6, entry.modified_by)
        .bind(first + 7, std::int64_t{entry.deleted})
        .bind(first + 8, std::int64_t{entry.expired})
        .bind(first + 9, static_cast<std::int64_t>(entry.sequence))
        .bind(first + 10, entry.stamp_ns);
}

// Deleted and expired entries are returned too; the caller has to check the flags.
std::optional<IndexEntry> local_entry(Database& db, std::int64_t share, std::string_view path) {
    auto query = db.query("SELECT " TARVO_ENTRY_COLUMNS " FROM local WHERE share=?1 AND path=?2");
    query.bind(1, share).bind(2, path);
    if (!query.step()) return std::nullopt;
    return read_entry(query, 0);
}

ShareWriter::ShareWriter(Database& db, std::string_view share, std::size_t batch)
    : db_(db), share_name_(share), batch_(batch == 0 ? 1 : batch) {}

// The error text is taken before the transaction is let go, so that ending it cannot replace the
// message. Returns false so that callers can return its result directly.
bool ShareWriter::fail() {
    if (!error_) error_ = db_.error();
    transaction_.reset();
    return false;
}

// The counter is read again in each transaction, as another writer may have moved it since the
// last one. Even a lookup through entry() creates the share's row if there is none.
bool ShareWriter::begin() {
    if (error_) return false;
    if (transaction_) return true;
    transaction_.emplace(db_);
    if (!transaction_->began()) return fail();
    const auto share = make_share(db_, share_name_);
    if (!share) return fail();
    share_ = *share;
    const auto stored = first_integer(std::move(db_.query("SELECT sequence FROM shares WHERE id=?1").bind(1, share_)));
    if (!stored) return fail();
    sequence_ = stored_sequence_ = static_cast<std::uint64_t>(*stored);
    return true;
}

bool ShareWriter::commit() {
    if (!transaction_) return !error_;
    // With 7 stored and three numbers taken, 10 is written before the commit, so rows 8 to 10 and
    // the counter land together. A batch of set_stamp() calls alone skips this update.
    if (sequence_ != stored_sequence_ &&
        !db_.query("UPDATE shares SET sequence=?2 WHERE id=?1").bind(1, share_).bind(2, static_cast<std::int64_t>(sequence_)).run()) {
        return fail();
    }
    if (!transaction_->commit()) return fail();
    transaction_.reset();
    stored_sequence_ = sequence_;
    changes_ = 0;
    return true;
}

std::optional<IndexEntry> ShareWriter::entry(std::string_view path) {
    if (!begin()) return std::nullopt;
    return local_entry(db_, share_, path);
}

// The first number of a new share is 1. A failed begin() is not reported here, but the put() that
// follows refuses the entry.
std::uint64_t ShareWriter::next_sequence() {
    begin();
    return ++sequence_;
}

// Replaces the whole row, so every field must be filled in. The share takes ?1, which puts the
// entry's columns at ?2 to ?12.
bool ShareWriter::put(const IndexEntry& entry) {
    if (!begin()) return false;
    auto query = db_.query("INSERT OR REPLACE INTO local(share," TARVO_ENTRY_COLUMNS
                           ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    query.bind(1, share_);
    bind_entry(query, 2, entry);
    return query.run() || fail();
}

bool ShareWriter::set_stamp(std::string_view path, std::uint64_t size, std::int64_t stamp_ns, std::uint64_t inode) {
    if (!begin()) return false;
    // The version keeps its time: only the disk's stamp of the same content changed.
    auto query = db_.query("UPDATE local SET size=?3, stamp_ns=?4, inode=?5 WHERE share=?1 AND path=?2");
    query.bind(1, share_).bind(2, path).bind(3, static_cast<std::int64_t>(size)).bind(4, stamp_ns);
    query.bind(5, static_cast<std::int64_t>(inode));
    return query.run() || fail();
}

// With a batch of 3, two calls leave the transaction open and the third commits and restarts the
// count. put() does not count by itself.
bool ShareWriter::done_one() {
    if (error_) return false;
    if (++changes_ < batch_) return true;
    return commit();
}

// May be called repeatedly: with nothing open it writes nothing, and the next write begins a new
// transaction. An earlier failure is returned every time.
Result<Done> ShareWriter::finish() {
    if (!commit()) return Result<Done>::failure("The index could not be written: " + error_.value_or("unknown error"));
    return Result<Done>::success({});
}

}  // namespace tarvo::store::index_db
