/*
 * Runs SQL through statements that are prepared once per connection and lent out for one use at a
 * time. Database::query hands a cached statement to a Query, the caller binds and steps it, and
 * the Query's destructor resets it for the next use. Queries must be gone before their Database,
 * which finalizes the statements they point to.
 */
#include "sqlite_db.hpp"

namespace tarvo::store::detail {

Query::~Query() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

Query& Query::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) ok_ = false;
    return *this;
}

Query& Query::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: the text is copied, as callers pass temporaries.
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        ok_ = false;
    }
    return *this;
}

bool Query::step() {
    // A failed bind sticks: the statement is not run, since its unset parameter would count as
    // NULL.
    if (!ok_) return false;
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) ok_ = false;
    return false;
}

bool Query::run() {
    step();
    return ok_;
}

std::string_view Query::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // SQL NULL reads as empty text; is_null tells the two apart.
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::unique_ptr<Database> Database::open(const std::string& file, std::string& error) {
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    if (result != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        // A failed open can still leave a handle to close; the error text is copied before that.
        sqlite3_close(db);
        return nullptr;
    }
    // Another connection to the same file (a second instance) waits a while rather than failing.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

Query Database::query(const char* sql) {
    auto& statement = statements_[sql];
    if (statement == nullptr) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    return Query(*this, statement);
}

bool Database::execute(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Transaction::~Transaction() {
    if (open_) db_.execute("ROLLBACK");
}

bool Transaction::commit() {
    if (!open_) return false;
    // A failed COMMIT leaves open_ set, so the destructor still rolls back.
    open_ = !db_.execute("COMMIT");
    return !open_;
}

}  // namespace tarvo::store::detail
