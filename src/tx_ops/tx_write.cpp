// Writing and deleting one booking with its Clearing Account mirror, inside a caller's SQLite
// transaction; the id and column helpers they rely on; reading a booking row.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/base.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "tx_ops/id_rule.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

using db_store::nullable_value;
using db_store::SqliteError;
using db_store::SqlValue;

// Runs one statement that returns no rows. `prefix` goes straight in front of SQLite's message, so
// callers end it with a colon and a space, and it tells which step of a save or delete failed.
std::expected<void, std::string> run_with(const db_store::Connection& conn, std::string_view sql,
                                          const std::vector<SqlValue>& values,
                                          std::string_view prefix) {
    auto fail = [&](const SqliteError& e) {
        return std::unexpected(std::string(prefix) + e.message);
    };
    auto stmt = conn.cached(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all(values); !r) return fail(r.error());
    if (auto r = (*stmt)->run(); !r) return fail(r.error());
    return {};
}

// One statement serves new and edited bookings. REPLACE removes the old row with this id first, so
// a column left out here would lose its stored value on an edit; that is why all eleven are
// listed.
constexpr std::string_view INSERT_TX =
    "INSERT OR REPLACE INTO tx (id, item_id, type, date, quantity, price, amount, taxes, notes, "
    "mirror_tx_id, recurring_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The date comes separately because the column may hold epoch seconds or text, while tx.date is
// text in both cases. The values must stay in the order of INSERT_TX's placeholders.
std::expected<void, std::string> write_row(const db_store::Connection& conn,
                                           const models::Transaction& tx, const SqlValue& date,
                                           std::string_view prefix) {
    return run_with(
        conn, INSERT_TX,
        {tx.id, tx.item_id, tx.type, date, nullable_value(tx.quantity), nullable_value(tx.price),
         nullable_value(tx.amount), nullable_value(tx.taxes), nullable_value(tx.notes),
         nullable_value(tx.mirror_tx_id), nullable_value(tx.recurring_id)},
        prefix);
}

// The booking's id by the id rule: reused, or a new one.
std::expected<std::string, std::string> resolve_tx_id(const db_store::Connection& conn,
                                                      std::string_view raw, bool integer_id,
                                                      bool& newly_numbered) {
    // Set to true only when a number is allocated below. The caller needs to know, because such an
    // id is not in the table yet and the next look-up of the largest id will not see it.
    newly_numbered = false;
    return detail::reuse_or_allocate_id(conn, raw, integer_id,
                                        "SELECT EXISTS(SELECT 1 FROM tx WHERE id = ?1)",
                                        "failed to check transaction existence: ",
                                        [&]() -> std::expected<std::string, std::string> {
                                            if (!integer_id) return "tx-" + detail::nanos_now();
                                            newly_numbered = true;
                                            return next_tx_numeric_id(conn, 1);
                                        });
}

// The link as text, whatever type the column stores. A missing row, a NULL link and a failed read
// all give none, and the caller then has no old mirror to remove.
std::optional<std::string> current_mirror(const db_store::Connection& conn, std::string_view id) {
    auto lease = conn.cached("SELECT CAST(mirror_tx_id AS TEXT) FROM tx WHERE id = ?1");
    if (!lease) return std::nullopt;
    db_store::Statement& stmt = **lease;
    if (!stmt.bind(1, std::optional<std::string_view>(id))) return std::nullopt;
    auto step = stmt.step();
    if (!step || !*step) return std::nullopt;
    auto link = stmt.column_opt_text(0);
    if (!link) return std::nullopt;
    return *link;
}

// Falls back to the item's id at each step that can fail, so a missing name does not stop the
// save: the mirror's note then reads "Buy 7" instead of "Buy" and the name.
std::string source_item_name(const db_store::Connection& conn, const std::string& item_id) {
    auto lease = conn.cached("SELECT name FROM items WHERE id = ?1");
    if (!lease) return item_id;
    db_store::Statement& stmt = **lease;
    if (!stmt.bind(1, std::optional<std::string_view>(item_id))) return item_id;
    auto step = stmt.step();
    if (!step || !*step) return item_id;
    auto name = stmt.column_text(0);
    return name ? *name : item_id;
}

// The types that get a counterpart on the Clearing Account. Debits and credits are the form a
// counterpart itself takes, so they get none.
bool is_mirror_source(std::string_view type) {
    return type == "buy" || type == "sell" || type == "dividend";
}

// Notes, for the refresh that follows the write, the earliest date at which the Clearing Account
// balance series may have moved. Whatever it cannot place leaves the change untracked, and the
// refresh compares the whole series as before.
class CashTracker {
public:
    // A null `change` and one already untracked are both kept as null, which turns the other
    // methods into no-ops. In a bulk save, one booking that could not be placed thus spares the
    // later ones their look-ups.
    explicit CashTracker(const db_store::Connection& conn, native_utils::CashSeriesChange* change)
        : conn_(conn), change_(change != nullptr && change->tracked ? change : nullptr) {}

    bool active() const { return change_ != nullptr; }
    // The flag is cleared in the caller's object before the pointer is dropped; it outlives this
    // tracker and holds for the rest of the batch.
    void untrack() {
        if (change_ != nullptr) change_->tracked = false;
        change_ = nullptr;
    }
    void note(std::int64_t date) {
        if (change_ != nullptr) change_->note(date);
    }

    // Before the row with this id is replaced, removed or relinked. `cash_after`: whether the id
    // names a Clearing Account booking afterwards; none when that does not change.
    void before_write(const SqlValue& id, std::optional<bool> cash_after) {
        if (!active()) return;
        // Must run while the old row is still there. A booking moved from day 100 to day 200
        // changes the balances from day 100 on, and after the write only 200 could be found; this
        // look-up notes the old date, and the caller notes the new one.
        auto lease = conn_.cached(
            "SELECT item_id = ?2, date, typeof(date) = 'integer' FROM tx "
            "WHERE id = ?1");
        if (!lease || !(*lease)->bind_all({id, CASH_ID})) return untrack();
        auto row = (*lease)->step();
        if (!row) return untrack();
        bool was_cash = false;
        // No row means a new id, which counts as not having been on the Clearing Account.
        if (*row) {
            auto cash = (*lease)->column_int(0);
            auto date = (*lease)->column_int(1);
            auto integer = (*lease)->column_int(2);
            if (!cash || !date || !integer) return untrack();
            was_cash = *cash != 0;
            if (was_cash) {
                // A date stored as anything but an integer cannot be compared with the epoch
                // seconds noted elsewhere.
                if (*integer == 0) return untrack();
                note(*date);
            }
        }
        // Gives the cached statement back before the next look-up and before the caller's write.
        lease = std::unexpected(SqliteError{});
        if (cash_after && *cash_after != was_cash) note_referrers(id);
    }

private:
    static constexpr std::int64_t CASH_ID = 1;

    // A booking joining or leaving the Clearing Account turns the transfers mirrored to it into
    // halves the series leaves out or counts again. Both look-ups go through the mirror index:
    // the links equal to the id, and the blobs (which sort after every other value), whose text
    // the series compares as it is.
    void note_referrers(const SqlValue& id) {
        // With no matching transfer MIN gives NULL, whose type name 'null' is accepted: that is a
        // sound answer with nothing to note. An earliest date of another type, such as text, makes
        // the second column 0 and leaves the change untracked.
        auto lease = conn_.cached(
            "SELECT MIN(date), typeof(MIN(date)) IN ('integer', 'null') FROM ("
            "SELECT date FROM tx INDEXED BY idx_tx_mirror_tx_id WHERE mirror_tx_id = ?1 "
            "AND item_id = ?2 AND type IN ('debit', 'credit') UNION ALL "
            "SELECT date FROM tx INDEXED BY idx_tx_mirror_tx_id WHERE mirror_tx_id >= x'' "
            "AND item_id = ?2 AND type IN ('debit', 'credit'))");
        if (!lease || !(*lease)->bind_all({id, CASH_ID})) return untrack();
        auto row = (*lease)->step();
        if (!row || !*row) return untrack();
        auto date = (*lease)->column_opt_int(0);
        auto integer = (*lease)->column_int(1);
        if (!date || !integer || *integer == 0) return untrack();
        if (*date) note(**date);
    }

    const db_store::Connection& conn_;
    // The caller's object, not owned; null when there is nothing to track.
    native_utils::CashSeriesChange* change_;
};

// Text that is not a row number parses to no value, which compares unequal to 1.
bool is_cash_item(std::string_view item_id) {
    return native_utils::parse_numeric_row_id(item_id) == 1;
}

}  // namespace

// The id is the largest in the table plus `offset`: with 41 as the largest, offset 1 gives 42 and
// offset 2 gives 43. Nothing is reserved, so two calls without a write in between return the same
// number.
std::expected<std::string, std::string> next_tx_numeric_id(const db_store::Connection& conn,
                                                           std::int64_t offset) {
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to allocate next transaction id: " + e.message);
    };
    auto stmt = conn.cached(detail::max_numeric_id_sql(conn, "tx"));
    if (!stmt) return fail(stmt.error());
    auto step = (*stmt)->step();
    if (!step) return fail(step.error());
    auto max = (*stmt)->column_int(0);
    if (!max) return fail(max.error());
    // Past the largest id the next one would wrap to a negative id (or repeat the largest)
    // and later saves would overwrite each other: refuse instead.
    std::int64_t next = 0;
    if (__builtin_add_overflow(*max, offset, &next))
        return std::unexpected(fmt::format(
            "failed to allocate next transaction id: the largest id {} is in use", *max));
    return std::to_string(next);
}

std::expected<bool, std::string> column_has_integer_affinity(const db_store::Connection& conn,
                                                             std::string_view table,
                                                             std::string_view column) {
    // The table names are this module's constants, so the cache holds one text per table.
    auto lease = conn.cached(fmt::format("PRAGMA table_info({})", table));
    if (!lease) {
        return std::unexpected(
            fmt::format("failed to inspect {} table schema: {}", table, lease.error().message));
    }
    db_store::Statement* stmt = &**lease;
    // Only picks the wording of an error: a failure on the first step is one of reading the
    // schema, a later one of parsing a row.
    bool first = true;
    for (;;) {
        auto step = stmt->step();
        if (!step) {
            const char* what =
                first ? "failed to read {} table schema: {}" : "failed to parse {} schema row: {}";
            return std::unexpected(fmt::format(fmt::runtime(what), table, step.error().message));
        }
        first = false;
        // The rows ran out without a match. An unknown table ends here too, as table_info returns
        // no rows for it.
        if (!*step) return false;
        auto name = stmt->column_text(1);
        if (!name) {
            return std::unexpected(
                fmt::format("failed to parse {} schema row: {}", table, name.error().message));
        }
        if (!base::ascii_iequals(*name, column)) continue;
        auto type = stmt->column_opt_text(2);
        if (!type) {
            return std::unexpected(
                fmt::format("failed to parse {} schema row: {}", table, type.error().message));
        }
        if (!*type) return false;
        // The same test SQLite uses for integer affinity, so BIGINT and integer both count, and
        // TEXT does not.
        return base::ascii_upper(**type).find("INT") != std::string::npos;
    }
}

// Reads by position, in the order of the listing's SELECT. The first column that cannot be read as
// its type fails the whole row, and the caller gets the error instead of a half-filled booking.
std::expected<models::Transaction, SqliteError> map_transaction_row(
    const db_store::Statement& stmt) {
    models::Transaction tx;
    MD_ASSIGN_OR_RETURN(auto id, stmt.column_int(0));
    MD_ASSIGN_OR_RETURN(auto item, stmt.column_int(1));
    MD_ASSIGN_OR_RETURN(auto type, stmt.column_text(2));
    MD_ASSIGN_OR_RETURN(auto date, stmt.column_int(3));
    MD_ASSIGN_OR_RETURN(auto quantity, stmt.column_opt_real(4));
    MD_ASSIGN_OR_RETURN(auto price, stmt.column_opt_real(5));
    MD_ASSIGN_OR_RETURN(auto amount, stmt.column_opt_real(6));
    MD_ASSIGN_OR_RETURN(auto taxes, stmt.column_opt_real(7));
    MD_ASSIGN_OR_RETURN(auto notes, stmt.column_opt_text(8));
    MD_ASSIGN_OR_RETURN(auto mirror, stmt.column_opt_int(9));
    MD_ASSIGN_OR_RETURN(auto recurring, stmt.column_opt_int(10));
    tx.id = std::to_string(id);
    tx.item_id = std::to_string(item);
    tx.type = std::move(type);
    tx.date = native_utils::epoch_seconds_to_quote_timestamp(date);
    tx.quantity = quantity;
    tx.price = price;
    tx.amount = amount;
    // NULL taxes become 0, matching what a save stores; quantity, price and amount keep the
    // difference between NULL and 0.
    tx.taxes = taxes.value_or(0.0);
    tx.notes = std::move(notes);
    if (mirror) tx.mirror_tx_id = std::to_string(*mirror);
    if (recurring) tx.recurring_id = std::to_string(*recurring);
    return tx;
}

// Settles the id and the date first, then takes one of two ways: a plain write of the one row, or,
// for a buy, sell or dividend with `mirror` set, removal of the old mirror and a write of the
// source and a new mirror that point at each other. An error part-way can leave earlier steps
// done, so the caller must not commit after one.
std::expected<void, std::string> persist_transaction_in_sqlite_tx(
    const db_store::Connection& conn, models::Transaction tx, bool mirror,
    native_utils::CashSeriesChange* change) {
    // Refused before anything is written: every writer of bookings comes through here.
    if (auto r = native_utils::check_transaction_figures(tx); !r) {
        return std::unexpected("invalid transaction: " + r.error());
    }
    // The declared column types decide the form of what is written: numbered or text ids, epoch
    // seconds or text dates.
    MD_ASSIGN_OR_RETURN(auto integer_id, column_has_integer_affinity(conn, "tx", "id"));
    MD_ASSIGN_OR_RETURN(auto integer_date, column_has_integer_affinity(conn, "tx", "date"));
    CashTracker cash(conn, change);
    if (!integer_id || !integer_date) cash.untrack();

    bool newly_numbered = false;
    auto id = resolve_tx_id(conn, tx.id, integer_id, newly_numbered);
    if (!id) return std::unexpected(id.error());
    tx.id = std::move(*id);

    // Done first, so that the text and the seconds derived from it below describe the same moment.
    if (auto utc = native_utils::normalize_timestamp_if_rfc3339(tx.date)) tx.date = std::move(*utc);
    SqlValue date = tx.date;
    // A date that names no day of the calendar (2025-02-30) is refused, whatever the column
    // keeps, rather than stored as text or moved to another day.
    MD_ASSIGN_OR_RETURN(const std::int64_t seconds_date,
                        native_utils::normalize_tx_date_epoch_seconds(tx.date));
    if (integer_date) date = seconds_date;
    if (!tx.taxes) tx.taxes = 0.0;

    // Read before any write: replacing the row overwrites the link, and the old mirror could not
    // be found afterwards.
    const std::optional<std::string> old_mirror = current_mirror(conn, tx.id);

    // Here the row is written with the mirror link it came with, and old_mirror is left alone.
    if (!(mirror && is_mirror_source(tx.type))) {
        if (tx.item_id == native_utils::CASH_ITEM_ID &&
            (tx.type == "debit" || tx.type == "credit") && tx.amount) {
            // A transfer on the Clearing Account is stored with a non-negative amount and its
            // direction in the type: a debit of -50 becomes a credit of 50. Zero becomes a credit,
            // and the assignment also turns -0.0 into 0.0.
            const double a = *tx.amount;
            if (a == 0.0) {
                tx.type = "credit";
                tx.amount = 0.0;
            } else if (a < 0.0) {
                tx.type = tx.type == "debit" ? "credit" : "debit";
                tx.amount = -a;
            }
        }
        const bool cash_row = is_cash_item(tx.item_id);
        cash.before_write(tx.id, cash_row);
        if (cash_row) cash.note(seconds_date);
        return write_row(conn, tx, date, "failed to save transaction: ");
    }

    if (old_mirror) {
        // The mirror is replaced, not updated. Its date is noted before it goes, since the new
        // mirror may fall on another day.
        cash.before_write(*old_mirror, false);
        if (auto r = run_with(conn, "DELETE FROM tx WHERE id = ?1", {*old_mirror},
                              "failed to delete existing mirror transaction: ");
            !r) {
            return r;
        }
    }
    std::string mirror_id;
    if (integer_id) {
        // Asked after the old mirror is gone, so its number can be free again: with source 40 and
        // old mirror 41 as the largest ids, the new mirror is 41 once more.
        auto next = next_tx_numeric_id(conn, 1);
        if (!next) return std::unexpected(next.error());
        // The source is not written yet, so a new number for it is missing from the table's
        // maximum. With 41 as the largest id the source was given 42, offset 1 would give 42
        // again, and offset 2 gives the mirror 43. An edit of stored booking 7 keeps offset 1 and
        // gets 42.
        if (*next == tx.id || newly_numbered) {
            next = next_tx_numeric_id(conn, 2);
            if (!next) return std::unexpected(next.error());
        }
        mirror_id = std::move(*next);
        // A digits-only source id that is not written yet may sit exactly where the mirror would
        // go; the mirror never takes the source's id.
        if (mirror_id == tx.id) mirror_id = std::to_string(std::stoll(mirror_id) + 1);
    } else {
        mirror_id = "mirror-" + detail::nanos_now();
    }
    const std::string name = source_item_name(conn, tx.item_id);

    // The source must carry the link before it is written; the mirror's row names tx.id in turn,
    // and the delete relies on finding the partner from either side.
    tx.mirror_tx_id = mirror_id;
    const bool cash_source = is_cash_item(tx.item_id);
    cash.before_write(tx.id, cash_source);
    if (cash_source) cash.note(seconds_date);
    if (auto r = write_row(conn, tx, date, "failed to save source transaction: "); !r) return r;
    // The id is new to the table, but transfers may already point at it, and they count
    // differently once it is a Clearing Account booking.
    cash.before_write(mirror_id, true);
    cash.note(seconds_date);

    const native_utils::MirrorAmount m = native_utils::mirror_amount(tx.type, tx);
    // Only the three mirrored types get this far, so the last case is a dividend.
    const std::string prefix = tx.type == "buy"    ? "Buy "
                               : tx.type == "sell" ? "Sell "
                                                   : "Dividends ";
    return run_with(conn,
                    "INSERT OR REPLACE INTO tx (id, item_id, type, date, quantity, price, amount, "
                    "taxes, notes, mirror_tx_id, recurring_id) "
                    "VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, ?6, ?7, ?8, NULL)",
                    {mirror_id, std::string(native_utils::CASH_ITEM_ID), m.type, date, m.amount,
                     0.0, prefix + name, tx.id},
                    "failed to save mirror transaction: ");
}

// Removes a booking and settles its partner first. An id that is not a number, has no row or
// cannot be read returns success with nothing changed, so a repeated delete is harmless.
std::expected<void, std::string> delete_transaction_in_sqlite_tx(
    const db_store::Connection& conn, std::string_view id, native_utils::CashSeriesChange* change) {
    CashTracker cash(conn, change);
    auto number = native_utils::parse_numeric_row_id(id);
    if (!number) return {};
    auto stmt = conn.prepare("SELECT item_id, type, mirror_tx_id FROM tx WHERE id = ?1");
    if (!stmt || !stmt->bind_all({*number})) return {};
    auto step = stmt->step();
    if (!step || !*step) return {};
    auto item = stmt->column_int(0);
    auto type = stmt->column_text(1);
    auto link = stmt->column_opt_int(2);
    if (!item || !type || !link) return {};
    // Ends the read before the same table is written; the three values needed were already taken
    // out of the row.
    stmt = {};

    if (*link) {
        const bool transfer = *type == "debit" || *type == "credit";
        // Deleting the mirror keeps the source booking and only clears its link. The other way
        // round, below, deleting a source takes its mirror along. A linked booking that fits
        // neither case goes alone.
        if (transfer && *item == 1) {
            // No value for the second argument: the partner stays on its own item, only its link
            // changes.
            cash.before_write(**link, std::nullopt);
            if (auto r = run_with(conn, "UPDATE tx SET mirror_tx_id = NULL WHERE id = ?1", {**link},
                                  "failed to unlink source transaction from mirror: ");
                !r) {
                return r;
            }
        } else if (is_mirror_source(*type)) {
            cash.before_write(**link, false);
            if (auto r = run_with(conn, "DELETE FROM tx WHERE id = ?1", {**link},
                                  "failed to delete mirror transaction: ");
                !r) {
                return r;
            }
        }
    }
    // Comes after the partner is settled but before the row is removed, while its date can still
    // be read.
    cash.before_write(*number, false);
    return run_with(conn, "DELETE FROM tx WHERE id = ?1", {*number},
                    "failed to delete transaction: ");
}

}  // namespace morrowdesk::tx_ops
