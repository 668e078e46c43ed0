// The command line's CSV export of every stored quote and of the ordinary items' transactions.
// The column names are aliases the import reads, and date and time are split the way the
// import joins them, so an export reads back.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "io_ops/io_ops.hpp"
#include "item_ops/item_ops.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/payloads.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::cli_ops {

namespace {

// Gathers stored quotes or transactions as JSON rows in memory, then hands the finished payload to
// the CSV writer, so a failed quotes query ends the run before the file is written. Quotes come
// already sorted from one SQL query; transactions are collected item by item and sorted
// afterwards. Both split a timestamp at its "T" into a date and a time column. Missing figures
// become JSON null rather than zero, which keeps "not recorded" apart from a real 0.
nlohmann::json number_or_null(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Without a "T", find returns npos and substr then yields the whole text.
std::string date_part(std::string_view timestamp) {
    return std::string(timestamp.substr(0, timestamp.find('T')));
}

struct QuoteExportRow {
    std::string name;
    std::string symbol;
    std::int64_t timestamp = 0;
    double price = 0.0;
    std::optional<double> open, min, max, volume;
};

// Columns are read by position, so the indexes here must follow the order of the SELECT list in
// run_cli_quote_export_action. The first four go through the plain readers, and only the last four
// may be absent.
std::expected<QuoteExportRow, db_store::SqliteError> read_quote_row(const db_store::Statement& s) {
    QuoteExportRow row;
    MD_ASSIGN_OR_RETURN(auto name, s.column_text(0));
    MD_ASSIGN_OR_RETURN(auto symbol, s.column_text(1));
    MD_ASSIGN_OR_RETURN(auto timestamp, s.column_int(2));
    MD_ASSIGN_OR_RETURN(auto price, s.column_real(3));
    // The order must match result columns 4 to 7: open, min, max, volume. Swapping two entries
    // would compile and silently exchange their figures.
    std::array<std::optional<double>*, 4> optional_values{&row.open, &row.min, &row.max,
                                                          &row.volume};
    for (int i = 0; i < 4; ++i) {
        MD_ASSIGN_OR_RETURN(auto v, s.column_opt_real(4 + i));
        *optional_values[static_cast<std::size_t>(i)] = v;
    }
    row.name = std::move(name);
    row.symbol = std::move(symbol);
    row.timestamp = timestamp;
    row.price = price;
    return row;
}

// Text of a row member for sorting; anything that is not text counts as empty.
std::string_view sort_text(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

std::string export_time_hms(std::string_view timestamp) {
    const auto t = timestamp.find('T');
    // The npos test has to come first, because the subtraction after it is unsigned and means
    // nothing without a "T". In "2024-01-02T09:30:00.000Z" the "T" is at 10 and 13 characters
    // follow, so "09:30:00" is returned and the fraction and zone are dropped.
    if (t == std::string_view::npos || timestamp.size() - t - 1 < 8) return {};
    return std::string(timestamp.substr(t + 1, 8));
}

std::expected<void, std::string> run_cli_quote_export_action(db_store::AppHandle& app,
                                                             const std::string& path) {
    models::ExportPayload payload;
    payload.title = "Quotes";
    // These names must equal the keys of the rows pushed below. The stored min and max go out as
    // low and high, and the import finds date and time as separate columns and joins them again.
    payload.columns = {"name", "symbol", "date", "time", "price", "open", "low", "high", "volume"};
    {
        MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
        const db_store::Connection& db = conn.db();
        if (auto seeded = db_store::ensure_seed_system_items(db); !seeded) return seeded;

        // The inner join leaves out quotes whose item does not exist. Nothing sorts the rows
        // later, so this ORDER BY decides the order in the file; row_id settles quotes with the
        // same symbol and second, which keeps repeated exports alike.
        auto stmt = db.prepare(
            "SELECT i.name, i.symbol, q.timestamp, q.price, q.open, q.min, q.max, q.volume "
            "FROM quote_history q JOIN items i ON q.item_id = i.id "
            "ORDER BY i.symbol ASC, q.timestamp ASC, q.row_id ASC");
        if (!stmt) {
            return std::unexpected("failed to prepare quotes export query: " +
                                   stmt.error().message);
        }
        for (;;) {
            auto step = stmt->step();
            if (!step) {
                return std::unexpected("failed to collect quotes export rows: " +
                                       step.error().message);
            }
            // A step that succeeds but holds false means there are no more rows; a failed step was
            // handled above.
            if (!*step) break;
            auto row = read_quote_row(*stmt);
            if (!row) {
                return std::unexpected("failed to collect quotes export rows: " +
                                       row.error().message);
            }
            const std::string when = native_utils::epoch_seconds_to_quote_timestamp(row->timestamp);
            payload.rows.push_back({{"name", row->name},
                                    {"symbol", row->symbol},
                                    {"date", date_part(when)},
                                    {"time", export_time_hms(when)},
                                    {"price", row->price},
                                    {"open", number_or_null(row->open)},
                                    {"low", number_or_null(row->min)},
                                    {"high", number_or_null(row->max)},
                                    {"volume", number_or_null(row->volume)}});
        }
    }  // the connection is closed before the file is written

    if (auto written = io_ops::write_csv_to_path(payload, path); !written) return written;
    logging::info(TARGET, "CLI quotes export written to {}", path);
    return {};
}

std::expected<void, std::string> run_cli_transaction_export_action(db_store::AppHandle& app,
                                                                   const std::string& path) {
    models::ExportPayload payload;
    payload.title = "Transactions";
    payload.columns = {"symbol", "transaction", "date", "time", "qty", "price", "tax", "notes"};

    for (const auto& item :
         item_ops::list_items_with_context(app, "run_cli_transaction_export_action")) {
        // System items are left out, so bookings on the Clearing Account do not appear in the
        // file. The import would also refuse any row for the Total.
        if (item.is_system) continue;
        for (const auto& tx : tx_ops::list_transactions(app, item.id)) {
            const bool has_time = tx.date.find('T') != std::string::npos;
            // The file has no amount column: a booking stored as an amount alone (a dividend)
            // is written as that many units at 1, which the import reads as the same amount.
            const bool amount_only = !tx.quantity && !tx.price && tx.amount;
            // A dividend stored as amount 12.5 goes out with qty 12.5 and price 1. The import
            // multiplies them back to 12.5, and its booking key compares dividends by amount, so
            // the row matches the stored booking and is skipped instead of being booked twice.
            payload.rows.push_back(
                {{"symbol", item.symbol},
                 {"transaction", tx.type},
                 {"date", has_time ? date_part(tx.date) : std::string()},
                 {"time", export_time_hms(tx.date)},
                 {"qty", number_or_null(amount_only ? tx.amount : tx.quantity)},
                 {"price", amount_only ? nlohmann::json(1.0) : number_or_null(tx.price)},
                 {"tax", number_or_null(tx.taxes)},
                 {"notes", tx.notes ? nlohmann::json(*tx.notes) : nlohmann::json(nullptr)}});
        }
    }
    // Rows arrive grouped by item, so they are put in order of symbol, date and time here. The
    // comparison is by text, and the stable sort keeps bookings with equal keys in the order in
    // which they were listed.
    std::ranges::stable_sort(payload.rows, [](const nlohmann::json& a, const nlohmann::json& b) {
        for (const char* key : {"symbol", "date", "time"}) {
            const auto x = sort_text(a, key);
            const auto y = sort_text(b, key);
            if (x != y) return x < y;
        }
        // Equal rows must compare as not less in both directions; returning true here would break
        // the ordering the sort relies on.
        return false;
    });

    // A write error is returned at once, so the log line below appears only for a file that was
    // written.
    if (auto written = io_ops::write_csv_to_path(payload, path); !written) return written;
    logging::info(TARGET, "CLI transactions export written to {}", path);
    return {};
}

}  // namespace morrowdesk::cli_ops
