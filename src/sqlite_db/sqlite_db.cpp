/*
 * Wraps SQLite's C interface in owning types whose operations report failure as an SqliteError
 * inside std::expected. open_connection makes sure the long-path VFS is registered and returns a
 * Connection, which hands out statements either owned by the caller or lent from a cache keyed by
 * SQL text. Values are bound from index 1, step moves to a row, and the column readers check the
 * stored type before they read. A lent statement returns to the cache when its CachedStatement is
 * destroyed, which must happen before the Connection closes. A Transaction keeps the address of
 * its Connection, which must therefore neither move nor die before it.
 */
#include "sqlite_db/sqlite_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include "base/base.hpp"

namespace morrowdesk::sqlite_db {

namespace {

// Before main: opens that bypass this module's functions find the default VFS in place.
[[maybe_unused]] const bool long_paths_ready = (use_long_path_vfs(), true);

SqliteError error_of(sqlite3* db, int rc) {
    SqliteError e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    // The handle's extended code is more precise, but it belongs to this failure only if its low
    // byte equals that of rc. For example, rc 19 (constraint) goes with 2067 (unique constraint),
    // as 2067 & 0xff is 19; on a mismatch rc is kept.
    if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = msg ? msg : sqlite3_errstr(rc);
    return e;
}

// The connection is found through the statement, so a Statement needs no reference to it. Without
// a statement only the generic text for rc is available.
SqliteError statement_error(sqlite3_stmt* stmt, int rc) {
    return error_of(stmt ? sqlite3_db_handle(stmt) : nullptr, rc);
}

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

// ---- Statement -----------------------------------------------------------------------------

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old statement has to be finalised before its pointer is overwritten; otherwise it
        // would leak and keep its connection from closing.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// SQLite reports the largest parameter index, not the number of placeholders: a query whose only
// parameter is ?3 gives 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::expected<void, SqliteError> Statement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
        // Whatever is not null, integer or double is taken to be a string; std::get would throw
        // for any further alternative added to SqlValue.
        const auto& s = std::get<std::string>(value);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be destroyed before the
        // statement runs. The explicit length keeps embedded zero bytes.
        rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(statement_error(stmt_, rc));
    return {};
}

// A missing text becomes NULL, while an empty one stays an empty text as long as its data pointer
// is not null; SQLite reads a null pointer as NULL.
std::expected<void, SqliteError> Statement::bind(int index, std::optional<std::string_view> text) {
    int rc = text ? sqlite3_bind_text64(stmt_, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8)
                  : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(statement_error(stmt_, rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind(int index, std::optional<double> number) {
    int rc = number ? sqlite3_bind_double(stmt_, index, *number) : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(statement_error(stmt_, rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_all(const std::vector<SqlValue>& values) {
    const int needed = parameter_count();
    // SQLite itself would not object to missing values: an unbound parameter counts as NULL. The
    // exact count is therefore enforced before anything is bound.
    if (static_cast<int>(values.size()) != needed) {
        return std::unexpected(
            SqliteError{SQLITE_RANGE,
                        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                    values.size(), needed)});
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Parameters are numbered from 1, so values[0] goes to index 1. On an error the earlier
        // values stay bound.
        if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
    }
    return {};
}

// True means a row is ready for the column readers, false that the statement has finished; every
// other result code becomes an error.
std::expected<bool, SqliteError> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(statement_error(stmt_, rc));
}

// Steps to the end and discards any rows, so a statement that returns some still runs to
// completion. It does not reset the statement afterwards.
std::expected<void, SqliteError> Statement::run() {
    for (;;) {
        MD_ASSIGN_OR_RETURN(auto r, step());
        if (!r) return {};
    }
}

// Both calls are needed: sqlite3_reset makes the statement runnable and bindable again but keeps
// the old values. Its result is ignored because it only repeats the error of the last step.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

namespace {
SqliteError column_type_error(sqlite3_stmt* stmt, int index, int type) {
    // SQLite may return null for the name, which must not reach the formatter.
    const char* name = sqlite3_column_name(stmt, index);
    return SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                    type_name(type), index, name ? name : "")};
}
}  // namespace

// The type is checked first because SQLite would convert silently: NULL would read as 0 and the
// text "12abc" as 12.
std::expected<std::int64_t, SqliteError> Statement::column_int(int index) const {
    const int t = sqlite3_column_type(stmt_, index);
    if (t != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt_, index, t));
    return sqlite3_column_int64(stmt_, index);
}

std::expected<double, SqliteError> Statement::column_real(int index) const {
    const int t = sqlite3_column_type(stmt_, index);
    // Integers are accepted too, since SQLite may store a whole number as an integer: 3 reads as
    // 3.0. Magnitudes above 2^53 can lose their last digits.
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) {
        return std::unexpected(column_type_error(stmt_, index, t));
    }
    return sqlite3_column_double(stmt_, index);
}

std::expected<std::string, SqliteError> Statement::column_text(int index) const {
    const int t = sqlite3_column_type(stmt_, index);
    if (t != SQLITE_TEXT) return std::unexpected(column_type_error(stmt_, index, t));
    // The text is fetched before its size, so that sqlite3_column_bytes counts the bytes of the
    // UTF-8 form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    // SQLite does not check the encoding of the text it stores, so a TEXT value can hold arbitrary
    // bytes.
    if (!base::is_valid_utf8(s)) {
        return std::unexpected(
            SqliteError{SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text at index: {}", index)});
    }
    return s;
}

std::expected<std::optional<std::int64_t>, SqliteError> Statement::column_opt_int(int i) const {
    // NULL has to be caught first because column_int refuses it; a value of any other wrong type
    // still ends in an error rather than in nullopt.
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::int64_t>{};
    MD_ASSIGN_OR_RETURN(auto v, column_int(i));
    return std::optional<std::int64_t>(v);
}

std::expected<std::optional<double>, SqliteError> Statement::column_opt_real(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<double>{};
    MD_ASSIGN_OR_RETURN(auto v, column_real(i));
    return std::optional<double>(v);
}

std::expected<std::optional<std::string>, SqliteError> Statement::column_opt_text(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>{};
    MD_ASSIGN_OR_RETURN(auto v, column_text(i));
    return std::optional<std::string>(std::move(v));
}

// Tells the type of the value in the current row, which may differ from row to row and from the
// column's declared type.
Statement::StorageClass Statement::column_storage_class(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return StorageClass::Integer;
        case SQLITE_FLOAT:
            return StorageClass::Real;
        case SQLITE_TEXT:
            return StorageClass::Text;
        case SQLITE_BLOB:
            return StorageClass::Blob;
        default:
            return StorageClass::Null;
    }
}

// ---- Statement cache -----------------------------------------------------------------------

struct StatementCache {
    // lent is true while a CachedStatement points at stmt: Connection::cached sets it and the
    // handle's destructor clears it. An entry must not be removed in between.
    struct Entry {
        Statement stmt;
        bool lent = false;
    };
    // Node-based: an entry stays where it is while others are added.
    std::unordered_map<std::string, Entry> entries;
    // Plenty for the fixed texts of the hot paths; a text built at run time would otherwise
    // grow it without end.
    static constexpr std::size_t LIMIT = 256;

    bool any_lent() const {
        for (const auto& [sql, e] : entries) {
            if (e.lent) return true;
        }
        return false;
    }
};

// Placed after the full definition of StatementCache, which delete needs in order to finalise the
// statements inside.
void StatementCacheDeleter::operator()(StatementCache* cache) const { delete cache; }

CachedStatement::~CachedStatement() {
    Statement& s = lent_ ? *lent_ : own_;
    // The reset comes before the flag is cleared, so the next borrower finds no old row or
    // bindings. It also ends a read left half way, which would otherwise hold its lock while the
    // statement sits in the cache.
    if (s.get() != nullptr) s.reset();
    if (flag_) *flag_ = false;
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Releases the current handle and its cache first; the moved-from object is left without a
        // handle, so its destructor closes nothing.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void Connection::close() {
    // The cached statements are finalised before the handle is closed, so they do not defer the
    // closing.
    cache_.reset();
    // close_v2 never fails on a busy handle: it defers until the last statement is finalised.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Lends the cached statement for this exact text if it is free. If it is already lent, as when a
// query is run again while its rows are still being read, or if the cache is full, the caller gets
// a statement of its own.
std::expected<CachedStatement, SqliteError> Connection::cached(std::string_view sql) const {
    if (!cache_) cache_.reset(new StatementCache());
    auto found = cache_->entries.find(std::string(sql));
    if (found != cache_->entries.end()) {
        if (!found->second.lent) {
            found->second.lent = true;
            return CachedStatement(&found->second.stmt, &found->second.lent);
        }
        MD_ASSIGN_OR_RETURN(auto own, prepare(sql));
        return CachedStatement(std::move(own));
    }
    // Compiled before the entry is created, so SQL that fails to compile leaves nothing in the
    // cache.
    MD_ASSIGN_OR_RETURN(auto stmt, prepare(sql));
    // Nothing is evicted: once 256 texts are held, a new one is compiled anew on each call.
    if (cache_->entries.size() >= StatementCache::LIMIT) return CachedStatement(std::move(stmt));
    auto& entry = cache_->entries[std::string(sql)];
    entry.stmt = std::move(stmt);
    entry.lent = true;
    return CachedStatement(&entry.stmt, &entry.lent);
}

// Runs all statements in the text, separated by semicolons, and drops any rows. The copy supplies
// the terminating zero that sqlite3_exec needs.
std::expected<void, SqliteError> Connection::exec(std::string_view sql) const {
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        SqliteError e = error_of(db_, rc);
        if (err) e.message = err;
        // The message was allocated by SQLite and has to be released by it; a null pointer is
        // allowed.
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

// Only the first statement in the text is compiled, and whatever follows is ignored. Text without
// a statement, such as a lone comment, succeeds with a null handle.
std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) const {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_, rc));
    }
    return Statement(stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between leaves the number as
// it was.
int Connection::changes() const { return sqlite3_changes(db_); }
std::expected<void, SqliteError> Connection::close_now() {
    if (!db_) return {};
    // The cache's own statements must not keep the file open; a lent one is the caller's.
    if (cache_ && !cache_->any_lent()) cache_.reset();
    // Unlike close_v2, sqlite3_close refuses while a statement is still open. db_ is then kept, so
    // the connection stays usable and the call can be repeated.
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    db_ = nullptr;
    return {};
}

std::expected<Connection, SqliteError> open_connection(const std::string& path, int flags) {
    // Has to come before the open, because the null VFS name passed below selects whichever VFS is
    // the default at that moment.
    use_long_path_vfs();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually returns a handle even when opening fails. Owning it before the check gets it
    // closed on the error path, after error_of has read its message.
    Connection conn(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
    return conn;
}

// Describes the most recent call on this handle, so it has to be read before another call replaces
// that state.
SqliteError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---- Transaction ---------------------------------------------------------------------------

std::expected<Transaction, SqliteError> Transaction::begin(const Connection& conn) {
    // Every transaction here writes, most after reading first. Begun deferred, one that meets
    // another connection's write lock when it turns from reading to writing fails at once
    // ("database is locked") instead of waiting out the busy timeout; begun immediate, it
    // waits for the lock at its start, where the wait applies.
    MD_TRY(conn.exec("BEGIN IMMEDIATE"));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // Runs unless commit succeeded, so an early return undoes the work. The result is dropped
    // because SQLite may already have rolled back by itself.
    if (conn_) (void)conn_->exec("ROLLBACK");
}

std::expected<void, SqliteError> Transaction::commit() {
    auto r = conn_->exec("COMMIT");
    // A failed commit, for instance on a busy database, keeps conn_, so the caller can try again
    // or let the destructor roll back. After a success commit must not be called again, as conn_
    // is null.
    if (r) conn_ = nullptr;
    return r;
}

// Leaves the statement on its first row for the caller to read. Finding no row is an error with
// code SQLITE_DONE, which tells it apart from a real failure. The statement must be new or reset.
std::expected<void, SqliteError> query_first_row(Statement& stmt,
                                                 const std::vector<SqlValue>& values) {
    if (auto b = stmt.bind_all(values); !b) return b;
    MD_ASSIGN_OR_RETURN(auto r, stmt.step());
    if (!r) return std::unexpected(SqliteError{SQLITE_DONE, "Query returned no rows"});
    return {};
}

}  // namespace morrowdesk::sqlite_db
