// The quote write commands. Each ends with the Total snapshot where the rules ask for it, the
// metrics-cache mark and the write-back.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "base/base.hpp"
#include "models/quote.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

// Stores and deletes rows of the quote history, singly, in bulk or as one replacement. Saves check
// the price figures of their rows before writing; the row then goes through store_row, or through
// a day-batched upsert for bulk rows without ids. After the write, a command recomputes the Total
// when it has to, then calls finish, so both follow a stored change and neither can undo it.
// BulkQuoteWriter keeps one connection and one transaction in its state across add calls until
// commit, and a failed add drops that state with the rows written so far.
void write_trace(std::string_view message) {
    logging::write(logging::Level::Trace, TARGET, message);
}

// The Clearing Account and the Total are balances: zero or below is a value they may take (an
// account overdrawn by a purchase). A user item's price is always above zero.
bool valid_price(const models::QuoteHistoryRowIn& row) {
    // This comes before the system-item exception, which would otherwise let NaN or infinity
    // through for items 1 and 2. With finite prices, item 1 at -50 passes while item 7 at 0 is
    // refused.
    if (!std::isfinite(row.price)) return false;
    auto item = native_utils::parse_numeric_row_id(row.item_id);
    // An item id that does not parse counts as a user item here, so its price must be above zero;
    // the id itself is refused later, by the command that stores the row.
    const bool system = item && (*item == 1 || *item == 2);
    return system || row.price > 0.0;
}

// The item a refused row belongs to, by name when the portfolio can tell it: a bulk import or
// a recalculation sends rows of many items, and an empty row id names none of them.
std::string item_label(db_store::AppHandle& app, std::string_view item_id) {
    // Runs only once a row is refused, so the extra read connection costs nothing on the normal
    // path. An id that does not parse, a portfolio that does not open, a missing item or a blank
    // name each fall through to the plain id; the look-up never replaces the refusal with an error
    // of its own.
    auto item = native_utils::parse_numeric_row_id(item_id);
    if (item) {
        if (auto conn = db_store::open_portfolio_db_read(app)) {
            if (auto stmt = conn->db().prepare("SELECT name FROM items WHERE id = ?1");
                stmt && stmt->bind_all({*item}) && stmt->step().value_or(false)) {
                if (auto name = stmt->column_text(0);
                    name && !base::trim_unicode_whitespace(*name).empty()) {
                    return fmt::format("'{}'", *name);
                }
            }
        }
    }
    return fmt::format("id {}", item_id);
}

// Two stages: the price rule of valid_price, then check_quote_figures for the price together with
// open, low, high and volume. The second runs only when the first passes, so a row is refused with
// one message, which is both logged under the command's name and returned.
std::expected<void, std::string> check_price(db_store::AppHandle& app,
                                             const models::QuoteHistoryRowIn& row,
                                             std::string_view command) {
    // A new row has no id yet: "for id : -5" would read like a text cut short.
    auto subject = [&] { return row.id.empty() ? "a new quote" : fmt::format("id {}", row.id); };
    std::string message;
    if (!valid_price(row)) {
        message = fmt::format("invalid quote price for {}: {} (item {})", subject(),
                              plain_number(row.price), item_label(app, row.item_id));
    } else if (auto figures = native_utils::check_quote_figures(row.price, row.open, row.low,
                                                                row.high, row.volume);
               !figures) {
        message = fmt::format("invalid quote for {} (item {}): {}", subject(),
                              item_label(app, row.item_id), figures.error());
    } else {
        return {};
    }
    logging::error(TARGET, "{}: {}", command, message);
    return std::unexpected(std::move(message));
}

// The connection for commands that save rows: the system items are seeded before it is handed out,
// and a failed seeding fails the command. The delete commands open the portfolio directly, as they
// add no row that refers to an item.
std::expected<db_store::PortfolioConnection, std::string> open_seeded(db_store::AppHandle& app) {
    auto conn = db_store::open_portfolio_db(app);
    if (!conn) return std::unexpected(conn.error());
    MD_TRY(db_store::ensure_seed_system_items(conn->db()));
    return conn;
}

// The same-day look-up (with the rule on), then the upsert.
std::expected<void, std::string> store_row(const db_store::Connection& conn,
                                           const models::QuoteHistoryRowIn& row,
                                           const std::string& item_id, bool one_per_day) {
    const native_utils::QuoteValues values{row.price, row.open, row.low, row.high, row.volume};
    // With the rule off the caller's row id goes through as it is, and the last argument tells the
    // upsert that no day rule applies.
    if (!one_per_day) {
        return native_utils::upsert_quote_history_with_intraday_rule(conn, row.id, item_id,
                                                                     row.timestamp, values, false);
    }
    // The day's row found here is the one the upsert would look up again: looked up once.
    MD_ASSIGN_OR_RETURN(auto found,
                        native_utils::find_same_day_quote(conn, item_id, row.timestamp));
    // The day's row wins over the caller's id. If row 42 already holds that item's quote for the
    // day, \"42\" is passed on even when row.id is empty or \"7\"; only when the day has no row
    // does row.id stand.
    const std::string row_id = found.row_id ? std::to_string(*found.row_id) : row.id;
    return native_utils::upsert_quote_history_with_intraday_rule(conn, row_id, item_id,
                                                                 row.timestamp, values, found);
}

// A row's item, instant and local day, with the failures the row-by-row upsert gives them.
std::expected<native_utils::DayQuote, std::string> day_quote(const models::QuoteHistoryRowIn& row) {
    // The order of the checks decides which failure is told when a row has several: item id,
    // timestamp, day bounds, then the future check. The last two need the instant worked out
    // before them.
    auto item = native_utils::parse_numeric_row_id(row.item_id);
    if (!item) {
        return std::unexpected(fmt::format("invalid quote item id in bulk save: {}", row.item_id));
    }
    MD_ASSIGN_OR_RETURN(auto instant,
                        native_utils::normalize_quote_timestamp_epoch_seconds(row.timestamp));
    MD_ASSIGN_OR_RETURN(auto day,
                        native_utils::get_local_day_bounds_epoch_seconds(row.timestamp, instant));
    MD_TRY(native_utils::check_total_quote_not_future(std::to_string(*item), row.timestamp, instant,
                                                      native_utils::now_epoch_seconds()));
    return native_utils::DayQuote{
        *item, instant, day, {row.price, row.open, row.low, row.high, row.volume}};
}

// A failure is logged and not returned: by now the quotes are stored, and an error would tell the
// caller that the write itself had failed. The prefix lets the log say which command it followed.
void refresh_total(const db_store::Connection& conn, const item_ops::OpsSettings& settings,
                   std::string_view failure_prefix) {
    if (auto r = native_utils::upsert_total_investment_snapshot(
            conn, settings.disable_intraday_quote_storage);
        !r) {
        logging::error(TARGET, "{}{}", failure_prefix, r.error());
    }
}

// Called last, after the Total, so that the cache is cleared and the write-back scheduled when the
// command's own database writes are done. A command that returns early with an error does not
// reach it.
void finish(db_store::AppHandle& app, std::string_view reason) {
    clear_quote_metrics_cache(reason);
    portfolio_ops::schedule_portfolio_flush_after_change(app, reason);
}

}  // namespace

std::expected<void, std::string> save_quote(db_store::AppHandle& app,
                                            const models::QuoteHistoryRowIn& row) {
    write_trace(fmt::format("save_quote: saving quote id={} item_id={} timestamp={}", row.id,
                            row.item_id, row.timestamp));
    // Before the connection is opened, so a refused price neither opens the portfolio for writing
    // nor seeds it.
    if (auto r = check_price(app, row, "save_quote"); !r) return r;
    MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app));
    const db_store::Connection& db = conn.db();
    const item_ops::OpsSettings settings = item_ops::read_ops_settings();
    auto item = native_utils::parse_numeric_row_id(row.item_id);
    if (!item) return std::unexpected(fmt::format("invalid quote item id: {}", row.item_id));
    // The number is turned back into text, so the store and the log look-up get one spelling of
    // the id whatever the caller sent.
    const std::string item_id = std::to_string(*item);

    if (auto r = store_row(db, row, item_id, settings.disable_intraday_quote_storage); !r) return r;
    // The name look-up is a cost of its own, paid only when the line will be written.
    if (logging::enabled(logging::Level::Info, TARGET)) {
        logging::info(TARGET, "save_quote: item='{}' item_id={} price={} saved successfully",
                      item_name_for_log(db, item_id), row.item_id,
                      native_utils::format_debug_number(row.price));
    }
    // The Total is worked out again only if the item is held now: a quote for an item with
    // quantity 0 does not start a refresh. The row has to be stored first, as the snapshot is
    // built from what the database holds.
    if (native_utils::compute_qty_from_conn_by_row_id_at(db, *item,
                                                         native_utils::now_epoch_seconds()) > 0.0) {
        refresh_total(db, settings, "failed to update total investment snapshot: ");
    }
    finish(app, "save_quote");
    return {};
}

// What an open bulk write carries from one add to the next. The transaction is declared after the
// connection, so it is destroyed first, while the connection it refers to still exists; keep that
// order. The written set holds item ids as the caller spelt them, and count is the number of rows
// accepted.
struct BulkQuoteWriter::State {
    db_store::PortfolioConnection conn;
    // Optional because the State has to reach its final place before a transaction can be begun on
    // its connection, and because commit ends it while the connection is still in use.
    std::optional<db_store::Transaction> sql_tx;
    item_ops::OpsSettings settings;
    std::chrono::steady_clock::time_point started;
    std::set<std::string> written;
    std::size_t count = 0;
};

BulkQuoteWriter::BulkQuoteWriter(db_store::AppHandle& app, bool announced)
    : app_(app), announced_(announced) {}
// Defined here, below State, because deleting the state needs its complete type.
BulkQuoteWriter::~BulkQuoteWriter() = default;

// May be called many times before commit; the calls share one transaction. Any failure after the
// state is set up drops it, including the rows of earlier calls, and a commit after that finds
// nothing to write and returns success, so a caller has to heed the error of add itself.
std::expected<void, std::string> BulkQuoteWriter::add(
    std::span<const models::QuoteHistoryRowIn> rows) {
    if (rows.empty()) return {};
    // The whole batch is checked before its first row is written. A refusal still discards the
    // batches added before it.
    for (const auto& row : rows) {
        if (auto r = check_price(app_, row, "save_bulk_quotes"); !r) {
            state_.reset();
            return r;
        }
    }
    // Set up by the first call that has rows and reused afterwards, so the settings read here hold
    // for the whole write even if they change meanwhile. The memory map is 64 MiB (67108864
    // bytes), and the negative cache size counts KiB, hence 16 MiB. Both only tune speed, so their
    // results are ignored.
    if (!state_) {
        const auto started = std::chrono::steady_clock::now();
        MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app_));
        const item_ops::OpsSettings settings = item_ops::read_ops_settings();
        auto state =
            std::make_unique<State>(State{std::move(conn), std::nullopt, settings, started, {}, 0});
        // The look-ups of a large batch read the file through a memory map rather than a call
        // per page; writes still go through the log as before.
        (void)state->conn.db().exec("PRAGMA mmap_size = 67108864");
        // Begun on the connection where it now stays: the transaction keeps its address.
        auto sql_tx = db_store::Transaction::begin(state->conn.db());
        if (!sql_tx) {
            return std::unexpected("failed to open SQLite transaction for bulk quotes: " +
                                   sql_tx.error().message);
        }
        state->sql_tx.emplace(std::move(*sql_tx));
        // A page cache large enough for the rows' index pages, so a large batch neither reads
        // the same pages again nor spills changed ones to the log before the commit. The
        // connection lives for this write only; durability is the file's own setting.
        (void)state->conn.db().exec("PRAGMA cache_size = -16384");
        // Assigned only when the setup is complete: if opening or beginning fails, state_ stays
        // empty and a later add starts afresh.
        state_ = std::move(state);
    }
    const db_store::Connection& db = state_->conn.db();
    const bool one_per_day = state_->settings.disable_intraday_quote_storage;
    // Rows without a row id of their own are stored a batch at a time; a caller's row id may
    // move a row between days, which only the row-by-row upsert follows.
    const bool by_day = one_per_day && std::ranges::none_of(rows, [](const auto& row) {
                            return native_utils::parse_numeric_row_id(row.id).has_value();
                        });
    // One row with a numeric id sends the whole batch down the row-by-row path: 500 rows without
    // ids go by day, but 499 without and one with id \"12\" do not.
    if (by_day) {
        if (auto r = add_by_day(db, rows); !r) {
            state_.reset();
            return r;
        }
        state_->count += rows.size();
        return {};
    }
    for (const auto& row : rows) {
        // The ids noted here are what commit uses for the names in its log line and for deciding
        // whether the Total needs refreshing.
        state_->written.insert(row.item_id);
        auto item = native_utils::parse_numeric_row_id(row.item_id);
        if (!item) {
            state_.reset();
            return std::unexpected(
                fmt::format("invalid quote item id in bulk save: {}", row.item_id));
        }
        if (auto r = store_row(db, row, std::to_string(*item), one_per_day); !r) {
            state_.reset();
            return r;
        }
    }
    state_->count += rows.size();
    return {};
}

// Converts the rows first and stores them in one call. It returns errors without touching state_;
// add, its caller, drops the state.
std::expected<void, std::string> BulkQuoteWriter::add_by_day(
    const db_store::Connection& db, std::span<const models::QuoteHistoryRowIn> rows) {
    std::vector<native_utils::DayQuote> quotes;
    quotes.reserve(rows.size());
    // A row that cannot be stored fails the batch after the rows before it were written, as
    // row by row: a write failing among those is the failure told.
    std::expected<void, std::string> refused;
    // Points at the previous row's id, so a run of rows for one item costs one set insertion. For
    // items A, A, B, A there are three insertions and the set ends with two ids. The pointer stays
    // good because rows outlives the loop.
    const std::string* last_item = nullptr;
    for (const auto& row : rows) {
        if (last_item == nullptr || *last_item != row.item_id) {
            state_->written.insert(row.item_id);
            last_item = &row.item_id;
        }
        auto day = day_quote(row);
        // With five rows of which the third is bad, the loop stops with two quotes collected.
        // Those two are upserted, and an error from that is returned; otherwise the third row's
        // error is.
        if (!day) {
            refused = std::unexpected(std::move(day.error()));
            break;
        }
        quotes.push_back(*day);
    }
    MD_TRY(native_utils::upsert_day_quotes(db, quotes));
    return refused;
}

std::expected<void, std::string> BulkQuoteWriter::commit() {
    // No rows were added, or an add failed: there is nothing to commit, so neither the Total nor
    // the caches are touched.
    if (!state_) return {};
    // The state goes whatever happens: a failed commit has rolled back.
    const std::unique_ptr<State> state = std::move(state_);
    // save_bulk_quotes traces the count before it starts and passes announced as true, which keeps
    // the line from appearing twice.
    if (!announced_) write_trace(fmt::format("save_bulk_quotes: saving {} quotes", state->count));
    if (auto r = state->sql_tx->commit(); !r) {
        return std::unexpected("failed to commit bulk quotes transaction: " + r.error().message);
    }
    // The transaction object is finished with before the connection serves the name look-ups and
    // the Total below.
    state->sql_tx.reset();
    const db_store::Connection& db = state->conn.db();
    if (logging::enabled(logging::Level::Info, TARGET)) {
        std::vector<std::string> names;
        for (const auto& id : state->written) names.push_back(item_name_for_log(db, id));
        std::ranges::sort(names);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - state->started)
                .count();
        logging::info(TARGET,
                      "save_bulk_quotes: {} quotes for items=[{}] saved successfully in {}s",
                      state->count, fmt::join(names, ", "), seconds);
    }
    // One instant for all the items, so their quantities are compared at the same moment.
    const std::int64_t now = native_utils::now_epoch_seconds();
    // Stops at the first item with a quantity above zero, since one held item is enough to make
    // the Total due.
    const bool held = std::ranges::any_of(state->written, [&](const std::string& id) {
        auto item = native_utils::parse_numeric_row_id(id);
        return item && native_utils::compute_qty_from_conn_by_row_id_at(db, *item, now) > 0.0;
    });
    if (held) {
        refresh_total(db, state->settings, "failed to update total investment snapshot: ");
    }
    finish(app_, "save_bulk_quotes");
    return {};
}

// Deletes and saves share one transaction, so the history goes from the old rows to the new ones
// in a single commit. Either list may be empty; with both empty nothing is opened.
std::expected<void, std::string> replace_quotes(
    db_store::AppHandle& app, const std::vector<std::string>& delete_ids,
    const std::vector<models::QuoteHistoryRowIn>& rows) {
    if (delete_ids.empty() && rows.empty()) return {};
    write_trace(fmt::format("replace_quotes: deleting {} quotes, saving {} quotes",
                            delete_ids.size(), rows.size()));
    // Everything is checked before the first write, so a refused row leaves the history as it was.
    for (const auto& row : rows) {
        if (auto r = check_price(app, row, "replace_quotes"); !r) return r;
    }
    // The ids are parsed up front, so a malformed one is refused before the portfolio is opened.
    std::vector<std::int64_t> doomed;
    for (const auto& id : delete_ids) {
        auto row = native_utils::parse_numeric_row_id(id);
        if (!row) return std::unexpected(fmt::format("invalid quote row id in replace: {}", id));
        doomed.push_back(*row);
    }
    MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app));
    const db_store::Connection& db = conn.db();
    const item_ops::OpsSettings settings = item_ops::read_ops_settings();
    {
        // The deletes run before the saves on the same connection, so the same-day look-up in
        // store_row no longer meets a deleted row. If row 42 is deleted and a new quote without an
        // id comes for its day, the quote is not directed back to row 42. Returning from this
        // block before the commit leaves the replacement uncommitted.
        auto sql_tx = db_store::Transaction::begin(db);
        if (!sql_tx) {
            return std::unexpected("failed to open SQLite transaction for quote replace: " +
                                   sql_tx.error().message);
        }
        auto stmt = db.prepare("DELETE FROM quote_history WHERE row_id = ?1");
        if (!stmt) {
            return std::unexpected("failed to delete quote row in replace: " +
                                   stmt.error().message);
        }
        for (const std::int64_t row : doomed) {
            // One prepared statement serves every id; SQLite takes new bindings only on a
            // statement that has been reset.
            stmt->reset();
            if (auto r = stmt->bind_all({row}); !r) {
                return std::unexpected("failed to delete quote row in replace: " +
                                       r.error().message);
            }
            if (auto r = stmt->run(); !r) {
                return std::unexpected("failed to delete quote row in replace: " +
                                       r.error().message);
            }
        }
        for (const auto& row : rows) {
            auto item = native_utils::parse_numeric_row_id(row.item_id);
            if (!item) {
                return std::unexpected(
                    fmt::format("invalid quote item id in replace: {}", row.item_id));
            }
            if (auto r = store_row(db, row, std::to_string(*item),
                                   settings.disable_intraday_quote_storage);
                !r) {
                return r;
            }
        }
        if (auto r = sql_tx->commit(); !r) {
            return std::unexpected("failed to commit quote replace transaction: " +
                                   r.error().message);
        }
    }
    logging::info(TARGET, "replace_quotes: deleted {} quotes and saved {} quotes",
                  delete_ids.size(), rows.size());
    // Done without the check for held items that the saves make: a delete is given row ids only,
    // which do not say whose quotes went.
    refresh_total(db, settings, "failed to update total investment snapshot after quote replace: ");
    finish(app, "replace_quotes");
    return {};
}

std::expected<void, std::string> save_bulk_quotes(
    db_store::AppHandle& app, const std::vector<models::QuoteHistoryRowIn>& rows) {
    if (rows.empty()) return {};
    write_trace(fmt::format("save_bulk_quotes: saving {} quotes", rows.size()));
    // Checked before the writer exists; add checks the rows again because it can also be called on
    // its own.
    for (const auto& row : rows) {
        if (auto r = check_price(app, row, "save_bulk_quotes"); !r) return r;
    }
    BulkQuoteWriter writer(app, true);
    MD_TRY(writer.add(rows));
    return writer.commit();
}

// An id that matches no row is not an error in SQL: nothing is deleted, and the Total, cache mark
// and write-back still follow.
std::expected<void, std::string> delete_quote(db_store::AppHandle& app, std::string_view id) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    auto row = native_utils::parse_numeric_row_id(id);
    if (!row) return std::unexpected(fmt::format("invalid quote row id: {}", id));
    auto stmt = db.prepare("DELETE FROM quote_history WHERE row_id = ?1");
    if (!stmt) return std::unexpected("failed to delete quote row: " + stmt.error().message);
    if (auto r = stmt->bind_all({*row}); !r) {
        return std::unexpected("failed to delete quote row: " + r.error().message);
    }
    if (auto r = stmt->run(); !r)
        return std::unexpected("failed to delete quote row: " + r.error().message);
    refresh_total(db, item_ops::read_ops_settings(),
                  "failed to update total investment snapshot: ");
    finish(app, "delete_quote");
    return {};
}

// All the deletes stand or fall together. The ids are parsed as the loop reaches them, so with a
// malformed third id two deletes have already run, but the return comes before the commit.
std::expected<void, std::string> delete_bulk_quotes(db_store::AppHandle& app,
                                                    const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    {
        auto sql_tx = db_store::Transaction::begin(db);
        if (!sql_tx) {
            return std::unexpected("failed to open SQLite transaction for bulk quote delete: " +
                                   sql_tx.error().message);
        }
        auto stmt = db.prepare("DELETE FROM quote_history WHERE row_id = ?1");
        if (!stmt) {
            return std::unexpected("failed to delete quote row in bulk delete: " +
                                   stmt.error().message);
        }
        for (const auto& id : ids) {
            auto row = native_utils::parse_numeric_row_id(id);
            if (!row)
                return std::unexpected(fmt::format("invalid quote row id in bulk delete: {}", id));
            stmt->reset();
            if (auto r = stmt->bind_all({*row}); !r) {
                return std::unexpected("failed to delete quote row in bulk delete: " +
                                       r.error().message);
            }
            if (auto r = stmt->run(); !r) {
                return std::unexpected("failed to delete quote row in bulk delete: " +
                                       r.error().message);
            }
        }
        if (auto r = sql_tx->commit(); !r) {
            return std::unexpected("failed to commit bulk quote delete transaction: " +
                                   r.error().message);
        }
    }
    // Runs after the transaction's block has closed, so the snapshot sees the committed deletes
    // and its failure cannot take them back.
    refresh_total(db, item_ops::read_ops_settings(),
                  "failed to update total investment snapshot after bulk quote delete: ");
    finish(app, "delete_bulk_quotes");
    return {};
}

}  // namespace morrowdesk::quote_ops
