// The command line's CSV import of quotes and transactions into the active portfolio. All or
// nothing: the first bad row ends the import before anything is stored, with its line number.
// Quote rows of the Clearing Account and the Total are skipped: both series are derived and
// rebuilt after the import, so an export of the command line always reads back.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "cli_ops/text_case.hpp"
#include "item_ops/item_ops.hpp"
#include "logging/logging.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sqlite_db/sqlite_db.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::cli_ops {

namespace {

using Aliases = std::span<const std::string_view>;

constexpr std::array<std::string_view, 4> SYMBOL = {"symbol", "ticker", "itemsymbol", "code"};

constexpr std::array<std::string_view, 5> QUOTE_TIMESTAMP = {"fetchedat", "fetched_at", "datetime",
                                                             "timestamp", "date"};
constexpr std::array<std::string_view, 1> QUOTE_DATE = {"date"};
constexpr std::array<std::string_view, 1> TIME = {"time"};
constexpr std::array<std::string_view, 5> QUOTE_PRICE = {"price", "quote", "value", "rate",
                                                         "currentprice"};
constexpr std::array<std::string_view, 1> QUOTE_CLOSE = {"close"};
constexpr std::array<std::string_view, 1> QUOTE_OPEN = {"open"};
constexpr std::array<std::string_view, 2> QUOTE_LOW = {"low", "min"};
constexpr std::array<std::string_view, 2> QUOTE_HIGH = {"high", "max"};
constexpr std::array<std::string_view, 2> QUOTE_VOLUME = {"volume", "vol"};

constexpr std::array<std::string_view, 5> TX_TYPE = {"transaction", "type", "txtype",
                                                     "transactiontype", "operation"};
constexpr std::array<std::string_view, 4> TX_DATE = {"date", "txdate", "datetime", "timestamp"};
constexpr std::array<std::string_view, 4> TX_QTY = {"qty", "quantity", "shares", "units"};
constexpr std::array<std::string_view, 4> TX_PRICE = {"price", "unitprice", "quote", "close"};
constexpr std::array<std::string_view, 4> TX_TAX = {"tax", "taxes", "fee", "fees"};
constexpr std::array<std::string_view, 4> TX_NOTES = {"notes", "note", "comment", "memo"};

constexpr std::array<std::string_view, 5> TX_TYPES = {"buy", "sell", "debit", "credit", "dividend"};

constexpr std::string_view CLEARING_ACCOUNT_ID = "1";
constexpr std::string_view TOTAL_ID = "2";

constexpr std::string_view QUOTE_DEFAULT_TIME = "20:00:00";
constexpr std::string_view TX_DEFAULT_TIME = "00:00:00";

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(db_store::OsError{errno}.text());
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(db_store::OsError{code}.text());
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!sqlite_db::is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

// The file's rows after reading and parsing; the failures carry the import's own wording.
std::expected<CsvRows, std::string> read_rows(const std::string& path, std::string_view kind) {
    auto text = read_utf8_file(path);
    if (!text) {
        return std::unexpected("failed to read " + std::string(kind) + " import CSV '" + path +
                               "': " + text.error());
    }
    CsvRows rows = parse_cli_csv_rows(*text);
    if (rows.empty()) {
        return std::unexpected(std::string(kind) + " import CSV '" + path + "' is empty");
    }
    return rows;
}

std::vector<std::string> normalized_headers(const std::vector<std::string>& header_row) {
    std::vector<std::string> out;
    out.reserve(header_row.size());
    for (const auto& h : header_row) out.push_back(normalize_cli_header(h));
    return out;
}

std::optional<std::size_t> column(const std::vector<std::string>& headers, Aliases aliases) {
    return find_cli_column_index(headers, aliases);
}

// A cell of the row, when the column exists and the row is long enough.
std::optional<std::string_view> cell(const std::vector<std::string>& row,
                                     std::optional<std::size_t> index) {
    if (!index || *index >= row.size()) return std::nullopt;
    return row[*index];
}

std::optional<double> number_cell(const std::vector<std::string>& row,
                                  std::optional<std::size_t> index) {
    auto c = cell(row, index);
    return c ? parse_cli_number(*c) : std::nullopt;
}

std::string symbol_key(std::string_view symbol) {
    return to_upper_unicode(base::trim_unicode_whitespace(symbol));
}

// Item ids by symbol key; ordinary items plus the Clearing Account and the Total item. The later
// of two items with one key wins.
std::map<std::string, std::string> item_lookup(db_store::AppHandle& app, std::string_view caller) {
    std::map<std::string, std::string> ids;
    for (const auto& item : item_ops::list_items_with_context(app, caller)) {
        if (item.is_system && item.id != "1" && item.id != "2") continue;
        ids[symbol_key(item.symbol)] = item.id;
    }
    return ids;
}

// The item id of the row's symbol, or the row's error.
std::expected<std::string, std::string> row_item(const std::map<std::string, std::string>& items,
                                                 const std::vector<std::string>& row,
                                                 std::optional<std::size_t> symbol_column,
                                                 const std::string& prefix) {
    const std::string key = symbol_key(cell(row, symbol_column).value_or(""));
    if (key.empty()) return std::unexpected(prefix + ": missing symbol");
    auto found = items.find(key);
    if (found == items.end()) return std::unexpected(prefix + ": unknown symbol '" + key + "'");
    return found->second;
}

}  // namespace

std::expected<void, std::string> run_cli_quote_import_action(db_store::AppHandle& app,
                                                             const std::string& path) {
    auto rows = read_rows(path, "quotes");
    if (!rows) return std::unexpected(rows.error());
    const auto headers = normalized_headers(rows->front());

    const auto symbol = column(headers, SYMBOL);
    const auto timestamp = column(headers, QUOTE_TIMESTAMP);
    const auto date = column(headers, QUOTE_DATE);
    const auto time = column(headers, TIME);
    const auto price = column(headers, QUOTE_PRICE);
    const auto close = column(headers, QUOTE_CLOSE);
    const auto open = column(headers, QUOTE_OPEN);
    const auto low = column(headers, QUOTE_LOW);
    const auto high = column(headers, QUOTE_HIGH);
    const auto volume = column(headers, QUOTE_VOLUME);
    if (!symbol || !(timestamp || (date && time)) || !(price || close)) {
        return std::unexpected(std::string(
            "quotes import CSV missing required headers (symbol, date/time or fetched_at, "
            "price/close)"));
    }

    const auto items = item_lookup(app, "run_cli_quote_import_action");
    std::vector<models::QuoteHistoryRowIn> quotes;
    quotes.reserve(rows->size() - 1);
    std::size_t skipped = 0;
    for (std::size_t r = 1; r < rows->size(); ++r) {
        // Each cell row is let go once read, so the file is never held twice over in memory.
        const std::vector<std::string> row = std::move((*rows)[r]);
        const std::string prefix = "quotes import line " + std::to_string(r + 1);
        auto item_id = row_item(items, row, symbol, prefix);
        if (!item_id) return std::unexpected(item_id.error());
        if (*item_id == CLEARING_ACCOUNT_ID || *item_id == TOTAL_ID) {
            ++skipped;
            continue;
        }

        // A separate date and time win over a single timestamp column.
        auto when = date && time ? normalize_cli_date_and_time(cell(row, date).value_or(""),
                                                               cell(row, time).value_or(""),
                                                               QUOTE_DEFAULT_TIME)
                                 : normalize_cli_timestamp_value(cell(row, timestamp).value_or(""),
                                                                 QUOTE_DEFAULT_TIME);
        if (!when) return std::unexpected(prefix + ": " + when.error());

        auto value = number_cell(row, price);
        if (!value) value = number_cell(row, close);
        // The store refuses prices that are not positive; say so with the line.
        if (!value || *value <= 0.0) return std::unexpected(prefix + ": invalid price");

        quotes.push_back({.id = "",
                          .item_id = *item_id,
                          .timestamp = std::move(*when),
                          .price = *value,
                          .open = number_cell(row, open),
                          .low = number_cell(row, low),
                          .high = number_cell(row, high),
                          .volume = number_cell(row, volume)});
    }

    if (auto saved = quote_ops::save_bulk_quotes(app, quotes); !saved) return saved;
    if (skipped > 0) {
        logging::info(TARGET,
                      "CLI quotes import skipped {} rows of the Clearing Account and the Total",
                      skipped);
    }
    logging::info(TARGET, "CLI quotes import completed from {}", path);
    return {};
}

std::expected<void, std::string> run_cli_transactions_import_action(db_store::AppHandle& app,
                                                                    const std::string& path) {
    auto rows = read_rows(path, "transactions");
    if (!rows) return std::unexpected(rows.error());
    const auto headers = normalized_headers(rows->front());

    const auto symbol = column(headers, SYMBOL);
    const auto type = column(headers, TX_TYPE);
    const auto date = column(headers, TX_DATE);
    const auto time = column(headers, TIME);
    const auto qty = column(headers, TX_QTY);
    const auto price = column(headers, TX_PRICE);
    const auto tax = column(headers, TX_TAX);
    const auto notes = column(headers, TX_NOTES);
    if (!symbol || !type || !date) {
        return std::unexpected(std::string(
            "transactions import CSV missing required headers (symbol, transaction, date/time)"));
    }

    const auto items = item_lookup(app, "run_cli_transactions_import_action");
    std::vector<models::Transaction> txs;
    for (std::size_t r = 1; r < rows->size(); ++r) {
        const auto& row = (*rows)[r];
        const std::string prefix = "transactions import line " + std::to_string(r + 1);
        auto item_id = row_item(items, row, symbol, prefix);
        if (!item_id) return std::unexpected(item_id.error());
        if (*item_id == TOTAL_ID) {
            return std::unexpected(prefix + ": Transactions are not allowed for Total");
        }

        const std::string kind = quote_ops::to_lower_unicode(
            base::trim_unicode_whitespace(cell(row, type).value_or("")));
        if (std::ranges::find(TX_TYPES, kind) == TX_TYPES.end()) {
            return std::unexpected(prefix + ": invalid transaction type '" + kind + "'");
        }

        auto when =
            time ? normalize_cli_date_and_time(cell(row, date).value_or(""),
                                               cell(row, time).value_or(""), TX_DEFAULT_TIME)
                 : normalize_cli_timestamp_value(cell(row, date).value_or(""), TX_DEFAULT_TIME);
        if (!when) return std::unexpected(prefix + ": " + when.error());

        const auto quantity = number_cell(row, qty);
        const auto unit_price = number_cell(row, price);
        const double taxes = number_cell(row, tax).value_or(0.0);
        if ((kind == "buy" || kind == "sell") && !(quantity && unit_price)) {
            return std::unexpected(prefix + ": buy/sell requires qty and price");
        }
        if (!quantity && !unit_price) {
            return std::unexpected(prefix + ": dividend/credit/debit requires qty or price");
        }
        const std::optional<double> amount = quantity && unit_price
                                                 ? std::optional(*quantity * *unit_price)
                                                 : (quantity ? quantity : unit_price);

        std::optional<std::string> note;
        if (auto n = cell(row, notes)) {
            if (auto trimmed = base::trim_unicode_whitespace(*n); !trimmed.empty()) note = trimmed;
        }

        txs.push_back({.id = "",
                       .item_id = *item_id,
                       .type = kind,
                       .date = std::move(*when),
                       .quantity = quantity,
                       .price = unit_price,
                       .amount = amount,
                       .taxes = taxes,
                       .notes = std::move(note),
                       .mirror_tx_id = std::nullopt,
                       .recurring_id = std::nullopt});
    }

    if (auto saved = tx_ops::save_bulk_transactions(app, std::move(txs)); !saved) return saved;
    logging::info(TARGET, "CLI transactions import completed from {}", path);
    return {};
}

}  // namespace morrowdesk::cli_ops
