#pragma once
// A thin owning wrapper over the SQLite C API: connections, statements, transactions, errors as
// values and strict reads by storage class. Nothing here knows about portfolios.
//
//   auto stmt = conn.prepare("SELECT name FROM items WHERE id = ?1");
//   if (!stmt || !stmt->bind(1, SqlValue{std::int64_t{7}})) return;
//   while (stmt->step().value_or(false)) use(stmt->column_text(0));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace morrowdesk::sqlite_db {

struct SqliteError {
    int code = 0;         // extended result code (0 for errors of the wrapper itself)
    std::string message;  // the text shown to users and written into failure texts
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// The value an optional holds, or NULL when it holds none.
template <class T>
SqlValue nullable_value(const std::optional<T>& value) {
    return value ? SqlValue{*value} : SqlValue{nullptr};
}

// One prepared statement. Move-only; finalised on destruction.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    int parameter_count() const;

    std::expected<void, SqliteError> bind(int index, const SqlValue& value);
    std::expected<void, SqliteError> bind(int index, std::optional<std::string_view> text);
    std::expected<void, SqliteError> bind(int index, std::optional<double> number);
    // Binds values to ?1, ?2, ... in order; the count must match the statement's parameters.
    std::expected<void, SqliteError> bind_all(const std::vector<SqlValue>& values);

    // true: a row is ready; false: done.
    std::expected<bool, SqliteError> step();
    // Runs to completion, ignoring rows.
    std::expected<void, SqliteError> run();
    void reset();

    // Strict reads by storage class: an integer column accepts only INTEGER, a real column
    // INTEGER or REAL, a text column only valid UTF-8 TEXT; the optional forms also NULL.
    std::expected<std::int64_t, SqliteError> column_int(int index) const;
    std::expected<double, SqliteError> column_real(int index) const;
    std::expected<std::string, SqliteError> column_text(int index) const;
    std::expected<std::optional<std::int64_t>, SqliteError> column_opt_int(int index) const;
    std::expected<std::optional<double>, SqliteError> column_opt_real(int index) const;
    std::expected<std::optional<std::string>, SqliteError> column_opt_text(int index) const;
    // The storage class of the column's value in the current row.
    enum class StorageClass : std::uint8_t { Integer, Real, Text, Blob, Null };
    StorageClass column_storage_class(int index) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

struct StatementCache;
struct StatementCacheDeleter {
    void operator()(StatementCache* cache) const;
};

// A statement lent by the connection's cache (Connection::cached): reset and unbound when the
// lease ends, so the next borrower finds it fresh. Used like a Statement through -> and *.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept
        : lent_(std::exchange(other.lent_, nullptr)),
          flag_(std::exchange(other.flag_, nullptr)),
          own_(std::move(other.own_)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() { return lent_ ? *lent_ : own_; }
    Statement* operator->() { return lent_ ? lent_ : &own_; }

private:
    friend class Connection;
    CachedStatement(Statement* lent, bool* flag) : lent_(lent), flag_(flag) {}
    explicit CachedStatement(Statement own) : own_(std::move(own)) {}
    Statement* lent_ = nullptr;  // in the cache, its flag set while lent
    bool* flag_ = nullptr;
    Statement own_;  // a private copy when the cached one is already lent out
};

// One SQLite connection. Move-only; closed on destruction.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void close();
    // Closes at once (sqlite3_close); fails, keeping the connection, while statements are open.
    std::expected<void, SqliteError> close_now();

    // Runs one or more statements (a batch), ignoring result rows.
    std::expected<void, SqliteError> exec(std::string_view sql) const;
    std::expected<Statement, SqliteError> prepare(std::string_view sql) const;
    // The statement for this text, prepared once per connection and reused: for statements run
    // over and over (one per stored row or item). While it is lent out a second borrower of the
    // same text gets a private statement, so nested use is safe. Constant texts only: the cache
    // is bounded and texts past the bound are prepared afresh.
    std::expected<CachedStatement, SqliteError> cached(std::string_view sql) const;
    std::int64_t last_insert_rowid() const;
    int changes() const;
    SqliteError last_error() const;

private:
    sqlite3* db_ = nullptr;
    mutable std::unique_ptr<StatementCache, StatementCacheDeleter> cache_;
};

// A write transaction (BEGIN IMMEDIATE: it takes the write lock at its start, waiting the
// connection's busy timeout) that rolls back unless committed.
class Transaction {
public:
    static std::expected<Transaction, SqliteError> begin(const Connection& conn);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    std::expected<void, SqliteError> commit();

private:
    explicit Transaction(const Connection* conn) : conn_(conn) {}
    const Connection* conn_ = nullptr;
};

// Makes the default VFS one that opens databases at paths of up to PATH_MAX bytes (SQLite's
// own unix layer stops at 512). Runs once; every open below calls it, and so does loading
// this module, so direct sqlite3_open calls in the same program get it as well.
void use_long_path_vfs();

// Opens a connection with sqlite3_open_v2 flags; the failure carries SQLite's message.
std::expected<Connection, SqliteError> open_connection(const std::string& path, int flags);

// Succeeds when the statement yields at least one row (its values are not read); fails with
// "Query returned no rows" when it yields none, and with the binding's error otherwise.
std::expected<void, SqliteError> query_first_row(Statement& stmt,
                                                 const std::vector<SqlValue>& values);

}  // namespace morrowdesk::sqlite_db
