/*
 * Gives each test its own database in a temporary directory, along with time helpers. A test
 * plants rows with item, tx and quote, which all insert through exec, then calls the native_utils
 * function under test on db() and compares what quotes reads back. The inserts are plain SQL, so
 * no derived series changes until the test asks for it.
 */
#pragma once
// A real portfolio file with the current schema and the two built-in items, plus small helpers
// to plant rows and read the stored quotes back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "native_utils/native_utils.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

using sqlite_db::SqlValue;

// Pins TZ for one test and puts the previous value back.
class PinnedTz {
public:
    explicit PinnedTz(const char* zone) {
        // Copied into a string at once, because the setenv below may invalidate the pointer. An
        // unset TZ leaves old_ empty, so the destructor unsets it again instead of setting it to
        // "".
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
    }
    ~PinnedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
    }
    PinnedTz(const PinnedTz&) = delete;
    PinnedTz& operator=(const PinnedTz&) = delete;

private:
    std::optional<std::string> old_;
};

inline std::int64_t epoch(const char* rfc3339) {
    auto seconds = native_utils::normalize_quote_timestamp_epoch_seconds(rfc3339);
    // An unreadable time fails the test without stopping it; the caller then goes on with 0.
    EXPECT_TRUE(seconds) << rfc3339;
    return seconds.value_or(0);
}

struct StoredQuote {
    std::int64_t row_id = 0;
    std::int64_t timestamp = 0;
    double price = 0;
    std::optional<double> open;
    bool operator==(const StoredQuote&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const StoredQuote& q) {
    return os << "{row " << q.row_id << ", t " << q.timestamp << ", price " << q.price << "}";
}

class Portfolio {
public:
    // Throws on failure because the ASSERT macros return from the function, which a constructor
    // does not allow.
    Portfolio() {
        auto conn = db_store::open_and_init_db_at_path(dir_.path() / "portfolio.mwdb");
        if (!conn) throw std::runtime_error(conn.error());
        conn_ = std::move(*conn);
        if (auto r = db_store::ensure_seed_system_items(conn_); !r)
            throw std::runtime_error(r.error());
    }
    const sqlite_db::Connection& db() const { return conn_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Values bind by position: the first is ?1. A failed ASSERT leaves only this function, so the
    // calling test still runs on.
    void exec(const std::string& sql, const std::vector<SqlValue>& values = {}) const {
        auto stmt = conn_.prepare(sql);
        ASSERT_TRUE(stmt) << stmt.error().message;
        ASSERT_TRUE(stmt->bind_all(values));
        auto r = stmt->run();
        ASSERT_TRUE(r) << r.error().message;
    }
    // Ids 1 and 2 belong to the built-in items, so tests pick others, such as 7.
    void item(std::int64_t id, const std::string& symbol = "SYM") const {
        exec("INSERT INTO items (id, symbol, name, category) VALUES (?1, ?2, ?3, 'stock')",
             {id, symbol, "Item " + std::to_string(id)});
    }
    // Tests fill this by position, so the field order matters. Trailing fields may be left out:
    // {1, 7, "buy", t, 10} stores NULL for price, amount, taxes and mirror_tx_id.
    struct Tx {
        std::int64_t id;
        std::int64_t item_id;
        std::string type;
        std::int64_t date;
        std::optional<double> quantity;
        std::optional<double> price;
        std::optional<double> amount;
        std::optional<double> taxes;
        std::optional<std::int64_t> mirror_tx_id;
    };
    // Inserts this one row only; a mirrored booking needs a second call for its other half.
    void tx(const Tx& t) const {
        auto opt = [](const std::optional<double>& v) {
            return v ? SqlValue{*v} : SqlValue{nullptr};
        };
        exec(
            "INSERT INTO tx (id, item_id, type, date, quantity, price, amount, taxes, "
            "mirror_tx_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            {t.id, t.item_id, t.type, t.date, opt(t.quantity), opt(t.price), opt(t.amount),
             opt(t.taxes), t.mirror_tx_id ? SqlValue{*t.mirror_tx_id} : SqlValue{nullptr}});
    }
    std::int64_t quote(std::int64_t item_id, std::int64_t timestamp, double price) const {
        exec("INSERT INTO quote_history (item_id, timestamp, price) VALUES (?1, ?2, ?3)",
             {item_id, timestamp, price});
        return conn_.last_insert_rowid();
    }
    // The item's quotes by timestamp, then row id.
    std::vector<StoredQuote> quotes(std::int64_t item_id) const {
        std::vector<StoredQuote> out;
        auto stmt = conn_.prepare(
            "SELECT row_id, timestamp, price, open FROM quote_history WHERE item_id = ?1 "
            "ORDER BY timestamp, row_id");
        EXPECT_TRUE(stmt && stmt->bind_all({item_id}));
        // A failed step ends the loop just as the last row does.
        while (stmt->step().value_or(false)) {
            out.push_back({stmt->column_int(0).value(), stmt->column_int(1).value(),
                           stmt->column_real(2).value(), stmt->column_opt_real(3).value()});
        }
        return out;
    }

private:
    // Declared before conn_ and so destroyed after it: the connection closes while its directory
    // still exists.
    TempDir dir_;
    sqlite_db::Connection conn_;
};

}  // namespace morrowdesk::test
