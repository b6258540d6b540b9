#pragma once
// A thin owner of one SQLite connection and its prepared statements, which are made once and
// reused: the folder index runs the same few statements millions of times.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::store::detail {

class Database;

// One use of a cached statement: reset and unbound again when it goes out of scope, so that
// the next use starts clean and no read stays open across a commit.
class Query {
public:
    Query(Database& db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    Query& bind(int index, std::int64_t value);
    Query& bind(int index, std::string_view text);
    // True while a row is there; false at the end or on an error (see ok()).
    bool step();
    // Runs a statement that returns no rows; false on an error.
    bool run();
    bool ok() const { return ok_; }

    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string_view text(int column) const;
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    Database& db_;
    sqlite3_stmt* statement_;
    bool ok_ = true;
};

class Database {
public:
    // nullopt and the error text in `error` when the file cannot be opened as a database.
    static std::unique_ptr<Database> open(const std::string& file, std::string& error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The statement of `sql`, prepared on first use; `sql` must be a literal that lives on.
    Query query(const char* sql);
    // Runs statements without parameters or rows (schema, pragmas); false on an error.
    bool execute(const char* sql);
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::map<const char*, sqlite3_stmt*> statements_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db), open_(db.execute("BEGIN IMMEDIATE")) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    bool began() const { return open_; }
    bool commit();

private:
    Database& db_;
    bool open_;
};

}  // namespace tarvo::store::detail
