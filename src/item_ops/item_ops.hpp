#pragma once
// Items of the active portfolio: listing, saving, deleting and name look-ups, plus the settings
// and the metrics-cache edge every write of items and bookings uses.
//
//   auto items = item_ops::list_items_with_context(app, "save_recurring");
//   auto saved = item_ops::save_item(app, item);  // expected<InvestmentItem, string>
//   if (auto r = item_ops::delete_item(app, "7"); !r) show(r.error());

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "models/fwd.hpp"

namespace morrowdesk::item_ops {

// ---------------------------------------------------------------------------------------------
// What every write ends with. The modules below this one are called directly (the settings
// store, native_utils' derived series, the write-back, the server snapshot); only the metrics
// cache lies above and is connected at start-up: until then every item and booking write fails
// with "item service `clear_quote_metrics_cache` is not installed" before it changes anything.

// The two settings the booking and quote writes read.
struct OpsSettings {
    bool auto_mirror_clearing_transaction = true;
    bool disable_intraday_quote_storage = true;
};
// Both, as the settings store holds them now.
OpsSettings read_ops_settings();

struct ItemEdges {
    // quote_ops::clear_quote_metrics_cache(reason): marks the main window's metrics stale.
    std::function<void(std::string_view reason)> clear_quote_metrics_cache;
};
//   item_ops::install_item_edges({.clear_quote_metrics_cache =
//   &quote_ops::clear_quote_metrics_cache});
void install_item_edges(ItemEdges edges);
// Fails by name while the edge is unset; every write checks it first.
std::expected<void, std::string> require_item_edges();
// Calls the installed edge; does nothing while it is unset (writes checked it before).
void clear_quote_metrics_cache(std::string_view reason);

inline constexpr std::string_view TARGET = "app_lib::item_ops";

// ---------------------------------------------------------------------------------------------
// Items

std::vector<models::InvestmentItem> list_items_with_context(db_store::AppHandle& app,
                                                            std::optional<std::string_view> caller);
std::vector<models::InvestmentItem> list_items(db_store::AppHandle& app);
std::expected<models::InvestmentItem, std::string> save_item(db_store::AppHandle& app,
                                                             models::InvestmentItem item);
std::expected<void, std::string> delete_item(db_store::AppHandle& app, std::string_view id);
std::optional<std::string> find_item_name_by_id(db_store::AppHandle& app, std::string_view id);
std::expected<std::string, std::string> next_numeric_item_id(const db_store::Connection& conn);

// The listing columns, in the order read_item_row expects them.
inline constexpr std::string_view ITEM_COLUMNS =
    "CAST(id AS TEXT), symbol, name, category, color, note, server_id, import_server_id, "
    "import_symbol, currency_conversion_enabled, currency_conversion_item_id, is_system, "
    "statistics_server_id, statistics_symbol";
std::expected<models::InvestmentItem, db_store::SqliteError> read_item_row(
    const db_store::Statement& stmt);

// ---------------------------------------------------------------------------------------------
// Shared by the booking and quote listings (offered by quote_ops under the same names).

// The item's name for log lines; "<item {id}>" when there is none. Never fails.
std::string item_name_for_log(const db_store::Connection& conn, std::string_view item_id);

// The rows of one listing that could not be read, over every statement the listing steps
// through: the first three get a Warn line each, the rest one summary line when it ends.
class RowFailures {
public:
    RowFailures(std::string_view label, std::string_view target) : label_(label), target_(target) {}
    RowFailures(const RowFailures&) = delete;
    RowFailures& operator=(const RowFailures&) = delete;
    ~RowFailures() {
        if (count_ > 3) {
            logging::warn(target_, "{}: {} additional row mapping errors suppressed", label_,
                          count_ - 3);
        }
    }
    void add(const db_store::SqliteError& error) {
        if (++count_ <= 3)
            logging::warn(target_, "{}: failed to map row: {}", label_, error.message);
    }

private:
    std::string_view label_;
    std::string_view target_;
    std::uint64_t count_ = 0;
};

// Steps through the rows of a bound statement, reading each with `read` and handing it to
// `take`; rows that cannot be read are skipped and counted in `failures`. False when a step
// failed: it does not advance, so the listing stops there instead of spinning on it.
template <class T, class Read, class Take>
bool for_each_row_with_logging(db_store::Statement& stmt, Read&& read, RowFailures& failures,
                               Take&& take) {
    for (;;) {
        auto step = stmt.step();
        if (!step) {
            failures.add(step.error());
            return false;
        }
        if (!*step) return true;
        std::expected<T, db_store::SqliteError> row = read(stmt);
        if (row) {
            take(std::move(*row));
        } else {
            failures.add(row.error());
        }
    }
}

// Every item's rows, grouped by item without holding them: `ids` yields the item ids (one
// column), which are taken in the text order of their ids (the order of a map keyed by text);
// `rows` is then bound to each id (?1) in turn. `open(key)` comes before an item's first row
// that reads, `take(row)` for each, `close()` after its last; a failing step ends the listing.
// Answers how many rows and items were listed.
template <class T, class Read, class Open, class Take, class Close>
std::pair<std::uint64_t, std::uint64_t> for_each_row_by_item(db_store::Statement& ids,
                                                             db_store::Statement& rows, Read&& read,
                                                             RowFailures& failures, Open&& open,
                                                             Take&& take, Close&& close) {
    std::vector<std::pair<std::string, std::int64_t>> items;
    for (;;) {
        auto step = ids.step();
        if (!step) {
            // Logged as the rows' own failing step is; the ids read so far are still listed.
            failures.add(step.error());
            break;
        }
        if (!*step) break;
        // Rows under an id that is not a number never read as a record.
        if (auto id = ids.column_int(0)) {
            items.emplace_back(std::to_string(*id), *id);
        } else {
            failures.add(id.error());
        }
    }
    std::ranges::sort(items);
    std::uint64_t listed = 0;
    std::uint64_t groups = 0;
    for (const auto& [key, id] : items) {
        rows.reset();
        if (!rows.bind_all({id})) continue;
        bool opened = false;
        const bool whole = for_each_row_with_logging<T>(rows, read, failures, [&](T&& row) {
            if (!opened) {
                open(key);
                opened = true;
                ++groups;
            }
            ++listed;
            take(std::move(row));
        });
        if (opened) close();
        if (!whole) break;
    }
    return {listed, groups};
}

// The rows of a bound statement as a list, read as `for_each_row_with_logging` reads them.
template <class T, class Read>
std::vector<T> collect_rows_with_logging(db_store::Statement& stmt, Read&& read,
                                         std::string_view label,
                                         std::string_view target = "app_lib::quote_ops") {
    std::vector<T> out;
    RowFailures failures(label, target);
    for_each_row_with_logging<T>(stmt, read, failures,
                                 [&](T&& row) { out.push_back(std::move(row)); });
    return out;
}

}  // namespace morrowdesk::item_ops
