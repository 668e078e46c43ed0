// Listing, saving and deleting items, and the name look-ups.

#include <fmt/format.h>

#include <chrono>

#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/item.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"

namespace morrowdesk::item_ops {
namespace {

using db_store::SqliteError;

void trace(std::string_view message) { logging::write(logging::Level::Trace, TARGET, message); }

}  // namespace

// Reads by position, so the indexes 0 to 13 have to change together with ITEM_COLUMNS. The first
// column that cannot be read ends the function with its error, and the half-filled item is
// dropped.
std::expected<models::InvestmentItem, SqliteError> read_item_row(const db_store::Statement& stmt) {
    models::InvestmentItem item;
// Evaluates the call once, then either moves its value into the target or returns the error from
// read_item_row itself.
#define MD_READ(target, call)                      \
    do {                                           \
        auto v = call;                             \
        if (!v) return std::unexpected(v.error()); \
        target = std::move(*v);                    \
    } while (0)
    MD_READ(item.id, stmt.column_text(0));
    MD_READ(item.symbol, stmt.column_text(1));
    MD_READ(item.name, stmt.column_text(2));
    MD_READ(item.category, stmt.column_text(3));
    MD_READ(item.color, stmt.column_opt_text(4));
    MD_READ(item.note, stmt.column_opt_text(5));
    MD_READ(item.server_id, stmt.column_opt_text(6));
    MD_READ(item.import_server_id, stmt.column_opt_text(7));
    MD_READ(item.import_symbol, stmt.column_opt_text(8));
    // Shared by both yes/no columns. Only 1 counts as true; 0 or 2 reads as false.
    std::int64_t flag = 0;
    MD_READ(flag, stmt.column_int(9));
    item.currency_conversion_enabled = flag == 1;
    MD_READ(item.currency_conversion_item_id, stmt.column_opt_text(10));
    MD_READ(flag, stmt.column_int(11));
    item.is_system = flag == 1;
    MD_READ(item.statistics_server_id, stmt.column_opt_text(12));
    MD_READ(item.statistics_symbol, stmt.column_opt_text(13));
#undef MD_READ
    return item;
}

// Has no error result: a database that cannot be opened or queried gives an empty list, and the
// reason goes to the log alone. A caller therefore cannot tell a failure from a portfolio without
// items.
std::vector<models::InvestmentItem> list_items_with_context(
    db_store::AppHandle& app, std::optional<std::string_view> caller) {
    const auto started = std::chrono::steady_clock::now();
    // Used only in the closing log line; the listing goes on without it.
    auto path = db_store::portfolio_db_path(app);
    auto conn = db_store::open_portfolio_db(app);
    if (!conn) {
        logging::warn(TARGET, "list_items: failed to open portfolio database: {}", conn.error());
        return {};
    }
    const db_store::Connection& db = conn->db();
    (void)db_store::ensure_seed_system_items(db);
    // Like the seeding above, this runs before the query, so what it changes is visible to the
    // listing. A failure is logged and the items are listed all the same.
    if (auto r = native_utils::ensure_cash_quote_history_initialized(
            db, read_ops_settings().disable_intraday_quote_storage);
        !r) {
        logging::warn(TARGET, "list_items: failed to initialize CASH quote history: {}", r.error());
    }

    // System items come last, because is_system 0 sorts before 1; within each group the order is
    // by name.
    auto stmt = db.prepare(
        fmt::format("SELECT {} FROM items ORDER BY is_system ASC, name ASC", ITEM_COLUMNS));
    if (!stmt) {
        trace(fmt::format("list_items: failed to prepare statement: {}", stmt.error().message));
        return {};
    }
    std::vector<models::InvestmentItem> items;
    for (;;) {
        auto step = stmt->step();
        if (!step) {
            // The first step runs the query; a failure there means no list at all.
            if (items.empty()) {
                trace(fmt::format("list_items: failed to query items: {}", step.error().message));
                return {};
            }
            // A step that fails after some items were read ends the loop but keeps those items.
            break;
        }
        if (!*step) break;
        // A row that cannot be read is left out without a log line, so the count logged below
        // covers only the items returned.
        if (auto item = read_item_row(*stmt)) items.push_back(std::move(*item));
    }

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    std::string line = fmt::format("list_items: loaded {} items", items.size());
    if (path) line += fmt::format(" from {}", path->string());
    line += fmt::format(" in {} ms", ms);
    if (caller) line += fmt::format(" (caller={})", *caller);
    logging::write(logging::Level::Info, TARGET, line);
    return items;
}

std::vector<models::InvestmentItem> list_items(db_store::AppHandle& app) {
    return list_items_with_context(app, std::nullopt);
}

// Answers the largest id plus one, as text: ids 1, 2 and 7 give "8", and an empty table gives "1"
// through COALESCE. Gaps are not filled. Nothing is reserved here; the id is taken only when the
// caller inserts its row.
std::expected<std::string, std::string> next_numeric_item_id(const db_store::Connection& conn) {
    // Adding in SQL would turn the largest id into a real and give it again: add here.
    auto stmt = conn.prepare("SELECT COALESCE(MAX(id), 0) FROM items");
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to allocate next item id: " + e.message);
    };
    if (!stmt) return fail(stmt.error());
    auto step = stmt->step();
    if (!step) return fail(step.error());
    // An aggregate without GROUP BY yields exactly one row even for an empty table, so a
    // successful step needs no check for a missing row.
    auto value = stmt->column_int(0);
    if (!value) return fail(value.error());
    std::int64_t next = 0;
    // At 9223372036854775807 the sum does not fit in 64 bits; the call then fails instead of
    // wrapping to a negative id.
    if (__builtin_add_overflow(*value, std::int64_t{1}, &next))
        return std::unexpected(
            fmt::format("failed to allocate next item id: the largest id {} is in use", *value));
    return std::to_string(next);
}

// Inserts the item or overwrites the row with the same id, and returns it as stored, including an
// id assigned here. Every failure up to the write returns before the write-back and the server
// snapshot are touched.
std::expected<models::InvestmentItem, std::string> save_item(db_store::AppHandle& app,
                                                             models::InvestmentItem item) {
    MD_TRY(require_item_edges());
    trace(fmt::format("save_item: saving/updating item: {} (id: {})", item.name, item.id));
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    MD_TRY(db_store::ensure_seed_system_items(db));

    // An id that does not parse as a numeric row id is replaced by a fresh one, so such an item is
    // added as a new row.
    if (!native_utils::parse_numeric_row_id(item.id)) {
        MD_ASSIGN_OR_RETURN(auto id, next_numeric_item_id(db));
        item.id = std::move(id);
    }

    // Has to be asked before the write, after which the row exists in either case. The answer only
    // chooses the log line, so a failed look-up does not stop the save.
    bool existed = false;
    if (auto stmt = db.prepare("SELECT 1 FROM items WHERE id = ?1")) {
        existed = db_store::query_first_row(*stmt, {item.id}).has_value();
    }

    // One statement covers both cases. On a conflict the existing row is updated in place; REPLACE
    // would delete it first, and rows that depend on it could go with it. Every column but the id
    // takes the new value, so an optional field left empty in the item clears what was stored.
    auto stmt = db.prepare(
        "INSERT INTO items (id, symbol, name, category, color, note, server_id, import_server_id, "
        "import_symbol, currency_conversion_enabled, currency_conversion_item_id, is_system, "
        "statistics_server_id, statistics_symbol) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(id) DO UPDATE SET symbol = excluded.symbol, name = excluded.name, "
        "category = excluded.category, color = excluded.color, note = excluded.note, "
        "server_id = excluded.server_id, import_server_id = excluded.import_server_id, "
        "import_symbol = excluded.import_symbol, "
        "currency_conversion_enabled = excluded.currency_conversion_enabled, "
        "currency_conversion_item_id = excluded.currency_conversion_item_id, "
        "is_system = excluded.is_system, statistics_server_id = excluded.statistics_server_id, "
        "statistics_symbol = excluded.statistics_symbol");
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to save item: " + e.message);
    };
    if (!stmt) return fail(stmt.error());
    // A missing value is stored as NULL, while an empty string stays an empty string.
    auto text = [](const std::optional<std::string>& s) -> db_store::SqlValue {
        if (!s) return nullptr;
        return *s;
    };
    // Bound by position to ?1 to ?14, so the order has to match the column list of the INSERT.
    // Swapping two text fields would raise no error and store them in each other's column.
    const std::vector<db_store::SqlValue> values = {
        item.id,
        item.symbol,
        item.name,
        item.category,
        text(item.color),
        text(item.note),
        text(item.server_id),
        text(item.import_server_id),
        text(item.import_symbol),
        std::int64_t{item.currency_conversion_enabled ? 1 : 0},
        text(item.currency_conversion_item_id),
        std::int64_t{item.is_system ? 1 : 0},
        text(item.statistics_server_id),
        text(item.statistics_symbol),
    };
    if (auto r = stmt->bind_all(values); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());

    if (existed) {
        trace(
            fmt::format("save_item: updated item: {} ({}) id={}", item.name, item.symbol, item.id));
    } else {
        logging::info(TARGET, "save_item: created new item: {} ({}) id={}", item.name, item.symbol,
                      item.id);
    }
    // Reached only after the row is written, so both calls work from the new state.
    portfolio_ops::schedule_portfolio_flush_after_change(app, "save_item");
    app_state_ops::refresh_server_config_snapshot(app);
    return item;
}

// Refuses system items, then removes the row and the references to it in one transaction, and
// tells the rest of the program after the commit. An id without a row is no error: the statements
// change nothing, and the steps after them still run.
std::expected<void, std::string> delete_item(db_store::AppHandle& app, std::string_view id) {
    MD_TRY(require_item_edges());
    trace(fmt::format("delete_item: deleting item with id: {}", id));
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    MD_TRY(db_store::ensure_seed_system_items(db));

    // Checked before the transaction begins, so a refusal leaves the database as it was.
    if (auto stmt = db.prepare("SELECT is_system FROM items WHERE id = ?1")) {
        if (stmt->bind(1, std::optional<std::string_view>(id)) && stmt->step().value_or(false)) {
            auto flag = stmt->column_opt_int(0);
            if (flag && *flag == 1) {
                trace("delete_item: cannot delete system item");
                return std::unexpected("Cannot delete a system item");
            }
        }
    }

    // Clearing the currency references and deleting the row belong together: either both
    // happen or neither does.
    auto tx = db_store::Transaction::begin(db);
    if (!tx) return std::unexpected("failed to delete item: " + tx.error().message);
    {
        // Items that convert through the deleted one lose that setting. Deleting item 7 turns
        // conversion off and sets the reference to NULL in each row that names 7, so none is left
        // pointing at a missing item.
        auto stmt = db.prepare(
            "UPDATE items SET currency_conversion_enabled = 0, currency_conversion_item_id = NULL "
            "WHERE currency_conversion_item_id = ?1");
        auto fail = [](const SqliteError& e) {
            return std::unexpected("failed to clear currency conversion references: " + e.message);
        };
        if (!stmt) return fail(stmt.error());
        if (auto r = stmt->bind_all({std::string(id)}); !r) return fail(r.error());
        if (auto r = stmt->run(); !r) return fail(r.error());
    }
    {
        // Each statement lives in its own block and is destroyed before the refresh and the commit
        // that follow.
        auto stmt = db.prepare("DELETE FROM items WHERE id = ?1");
        auto fail = [](const SqliteError& e) {
            return std::unexpected("failed to delete item: " + e.message);
        };
        if (!stmt) return fail(stmt.error());
        if (auto r = stmt->bind_all({std::string(id)}); !r) return fail(r.error());
        if (auto r = stmt->run(); !r) return fail(r.error());
    }
    // The item's bookings and quotes went with it: the Total no longer holds it. Refreshed in
    // the same transaction, so a crash never leaves the series of the deleted bookings.
    native_utils::refresh_derived_snapshots(db, read_ops_settings().disable_intraday_quote_storage);
    if (auto r = tx->commit(); !r)
        return std::unexpected("failed to delete item: " + r.error().message);

    trace("delete_item: successfully deleted item");
    // These three wait for the commit: run earlier, they could act on a deletion that then fails
    // and is not kept.
    clear_quote_metrics_cache("delete_item");
    portfolio_ops::schedule_portfolio_flush_after_change(app, "delete_item");
    app_state_ops::refresh_server_config_snapshot(app);
    return {};
}

// Opens the database through the read variant and does no seeding. An unknown id and a failed
// look-up both give nullopt, so the result does not prove that the item is missing.
std::optional<std::string> find_item_name_by_id(db_store::AppHandle& app, std::string_view id) {
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        trace("find_item_name_by_id: failed to open portfolio database");
        return std::nullopt;
    }
    auto stmt = conn->db().prepare("SELECT name FROM items WHERE id = ?1");
    if (!stmt || !stmt->bind(1, std::optional<std::string_view>(id))) return std::nullopt;
    auto step = stmt->step();
    if (!step || !*step) return std::nullopt;
    auto name = stmt->column_text(0);
    if (!name) return std::nullopt;
    return *name;
}

// Works on the caller's open connection, so it can be used in the middle of a listing. Whatever
// goes wrong gives the fallback, for id 12 the text "<item 12>".
std::string item_name_for_log(const db_store::Connection& conn, std::string_view item_id) {
    auto fallback = [&] { return fmt::format("<item {}>", item_id); };
    auto stmt = conn.prepare("SELECT name FROM items WHERE id = ?1");
    if (!stmt || !stmt->bind(1, std::optional<std::string_view>(item_id))) return fallback();
    auto step = stmt->step();
    if (!step || !*step) return fallback();
    auto name = stmt->column_opt_text(0);
    // Three cases share the fallback: an unreadable column, a NULL name and a name of blanks only.
    // Trimming serves the test alone; a name with text in it is returned with its outer spaces.
    if (!name || !*name || base::trim_ascii_whitespace(**name).empty()) return fallback();
    return **name;
}

}  // namespace morrowdesk::item_ops
