// The command line's CSV import of quotes and transactions into the active portfolio. All or
// nothing: the first bad row ends the import before anything is stored, with its line number.
// Quote rows of the Clearing Account and the Total are skipped: both series are derived and
// rebuilt after the import; bookings already stored are skipped too. So an export of the
// command line always reads back, and reads back without changing anything.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "cli_ops/text_case.hpp"
#include "item_ops/item_ops.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/quote.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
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

// Calls `chunk` with the file's bytes piece by piece; the failure is the system's text. Only a
// regular file is read: a FIFO would block the run on its opening, and a device such as
// /dev/zero never ends. The file is opened without waiting and only then tested, so nothing can
// swap the path between the test and the read.
template <class Chunk>
std::expected<void, std::string> read_chunks(const std::string& path, Chunk&& chunk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(db_store::OsError{errno}.text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(db_store::OsError{code}.text());
        }
        chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return {};
}

// How much of `bytes` ends on a character boundary: a multi-byte character cut off at the end
// of a chunk is checked with the next one.
std::size_t complete_prefix(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        return need > back ? size - back : size;
    }
    return size;
}

std::string read_failure(std::string_view kind, const std::string& path, std::string_view why) {
    return "failed to read " + std::string(kind) + " import CSV '" + path +
           "': " + std::string(why);
}

// The whole file is checked to be UTF-8 before any row is read, as when it was read at once, so
// that failure still comes first; only a chunk at a time is in memory. The same pass finds the
// delimiter in the first line, however long that line is. Answers the delimiter.
std::expected<char, std::string> check_utf8_file(const std::string& path, std::string_view kind) {
    std::string carry;
    bool valid = true;
    CsvDelimiterProbe probe;
    auto read = read_chunks(path, [&](std::string_view chunk) {
        if (!valid) return;
        probe.feed(chunk);
        carry.append(chunk);
        const std::size_t cut = complete_prefix(carry);
        valid = base::is_valid_utf8(std::string_view(carry).substr(0, cut));
        carry.erase(0, cut);
    });
    if (!read) return std::unexpected(read_failure(kind, path, read.error()));
    if (!valid || !base::is_valid_utf8(carry)) {
        return std::unexpected(read_failure(kind, path, "stream did not contain valid UTF-8"));
    }
    return probe.delimiter();
}

// Hands the file's rows to `on_row` one at a time, the header row first, with the row's number
// (the header being 1). A row over the limits ends the reading with its number; `on_row`'s
// first error ends it too. Answers the number of rows handed over.
template <class OnRow>
std::expected<std::size_t, std::string> stream_rows(const std::string& path, std::string_view kind,
                                                    OnRow&& on_row) {
    MD_ASSIGN_OR_RETURN(const char delimiter, check_utf8_file(path, kind));
    CsvRowParser parser(delimiter, CsvRowLimits{.max_columns = CLI_CSV_MAX_COLUMNS,
                                                .max_row_bytes = CLI_CSV_MAX_ROW_BYTES});
    CsvRows rows;
    std::size_t count = 0;
    std::expected<void, std::string> failed;
    auto deliver = [&]() {
        for (auto& row : rows) {
            if (!failed) break;
            failed = on_row(row, ++count);
        }
        rows.clear();
    };
    auto read = read_chunks(path, [&](std::string_view chunk) {
        if (!failed || parser.overflow()) return;
        parser.feed(chunk, rows);
        deliver();
    });
    if (!read) return std::unexpected(read_failure(kind, path, read.error()));
    if (failed) {
        parser.finish(rows);
        deliver();
    }
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (const auto& over = parser.overflow()) {
        return std::unexpected(std::string(kind) + " import line " + std::to_string(over->row) +
                               ": " + over->fault);
    }
    return count;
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

// Why a number cell holds a figure no writer may store, named by its column and shown as
// written; none when the cell is empty or not a number (the row's other rules speak for those).
std::optional<std::string> figure_cell_problem(const std::vector<std::string>& row,
                                               std::optional<std::size_t> index,
                                               std::string_view what) {
    const auto text = cell(row, index);
    if (!text) return std::nullopt;
    const auto value = parse_cli_number(*text);
    if (!value) return std::nullopt;
    return native_utils::stored_figure_problem(what, *value, base::trim_unicode_whitespace(*text));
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

// What makes two bookings the same: a buy or sell by its units and price, any other booking by
// its amount however it was written (an amount alone, or units at a price).
using BookingKey = std::tuple<std::string, std::string, std::string, std::optional<double>,
                              std::optional<double>, double, std::string>;

BookingKey booking_key(const models::Transaction& tx) {
    std::optional<double> first;
    std::optional<double> second;
    if (tx.type == "buy" || tx.type == "sell") {
        first = tx.quantity;
        second = tx.price;
    } else if (tx.amount) {
        first = tx.amount;
    } else if (tx.quantity && tx.price) {
        first = *tx.quantity * *tx.price;
    } else {
        first = tx.quantity ? tx.quantity : tx.price;
    }
    return {tx.item_id,
            tx.type,
            tx.date,
            first,
            second,
            tx.taxes.value_or(0.0),
            std::string(base::trim_unicode_whitespace(tx.notes.value_or("")))};
}

// Leaves out the rows equal to a stored booking, each stored booking answering for one row, so
// that a file exported from this portfolio reads back without booking anything twice. Answers
// how many were left out.
std::size_t drop_stored_bookings(db_store::AppHandle& app, std::vector<models::Transaction>& txs) {
    std::set<std::string> items;
    for (const auto& tx : txs) items.insert(tx.item_id);
    std::map<BookingKey, std::size_t> stored;
    for (const auto& id : items) {
        for (const auto& tx : tx_ops::list_transactions(app, id)) ++stored[booking_key(tx)];
    }
    const std::size_t before = txs.size();
    std::erase_if(txs, [&](const models::Transaction& tx) {
        auto it = stored.find(booking_key(tx));
        if (it == stored.end() || it->second == 0) return false;
        --it->second;
        return true;
    });
    return before - txs.size();
}

}  // namespace

std::expected<void, std::string> run_cli_quote_import_action(db_store::AppHandle& app,
                                                             const std::string& path) {
    // Rows are stored a batch at a time inside one transaction, so a file of any size is
    // imported in bounded memory and still all or nothing.
    constexpr std::size_t BATCH = 20000;
    struct Columns {
        std::optional<std::size_t> symbol, timestamp, date, time, price, close, open, low, high,
            volume;
    };
    std::optional<Columns> cols;
    std::map<std::string, std::string> items;
    std::vector<models::QuoteHistoryRowIn> quotes;
    quote_ops::BulkQuoteWriter writer(app);
    std::size_t skipped = 0;
    std::string last_symbol;
    std::optional<std::string> last_item;

    auto on_row = [&](std::vector<std::string>& row,
                      std::size_t line) -> std::expected<void, std::string> {
        if (!cols) {
            const auto headers = normalized_headers(row);
            Columns c{column(headers, SYMBOL),      column(headers, QUOTE_TIMESTAMP),
                      column(headers, QUOTE_DATE),  column(headers, TIME),
                      column(headers, QUOTE_PRICE), column(headers, QUOTE_CLOSE),
                      column(headers, QUOTE_OPEN),  column(headers, QUOTE_LOW),
                      column(headers, QUOTE_HIGH),  column(headers, QUOTE_VOLUME)};
            if (!c.symbol || !(c.timestamp || (c.date && c.time)) || !(c.price || c.close)) {
                return std::unexpected(
                    std::string("quotes import CSV missing required headers (symbol, date/time or "
                                "fetched_at, price/close)"));
            }
            cols = c;
            items = item_lookup(app, "run_cli_quote_import_action");
            return {};
        }
        const Columns& c = *cols;
        // Worded only for a row that fails: a million good rows need no text.
        auto prefix = [&] { return "quotes import line " + std::to_string(line); };
        // Rows come grouped by symbol: the same cell text resolves to the same item.
        const std::string_view symbol = cell(row, c.symbol).value_or("");
        if (!last_item || symbol != last_symbol) {
            auto found = row_item(items, row, c.symbol, "");
            if (!found) return std::unexpected(prefix() + found.error());
            last_symbol.assign(symbol);
            last_item = std::move(*found);
        }
        const std::optional<std::string>& item_id = last_item;
        if (*item_id == CLEARING_ACCOUNT_ID || *item_id == TOTAL_ID) {
            ++skipped;
            return {};
        }

        // A separate date and time win over a single timestamp column.
        auto when = c.date && c.time ? normalize_cli_date_and_time(cell(row, c.date).value_or(""),
                                                                   cell(row, c.time).value_or(""),
                                                                   QUOTE_DEFAULT_TIME)
                                     : normalize_cli_timestamp_value(
                                           cell(row, c.timestamp).value_or(""), QUOTE_DEFAULT_TIME);
        if (!when) return std::unexpected(prefix() + ": " + when.error());

        auto value = number_cell(row, c.price);
        if (!value) value = number_cell(row, c.close);
        // The store refuses prices that are not positive; say so with the line.
        if (!value || *value <= 0.0) return std::unexpected(prefix() + ": invalid price");

        quotes.push_back({.id = "",
                          .item_id = *item_id,
                          .timestamp = std::move(*when),
                          .price = *value,
                          .open = number_cell(row, c.open),
                          .low = number_cell(row, c.low),
                          .high = number_cell(row, c.high),
                          .volume = number_cell(row, c.volume)});
        for (const auto& [what, index] : {std::pair{"price", c.price},
                                          {"close", c.close},
                                          {"open", c.open},
                                          {"low", c.low},
                                          {"high", c.high},
                                          {"volume", c.volume}}) {
            if (auto problem = figure_cell_problem(row, index, what)) {
                return std::unexpected(prefix() + ": " + *problem);
            }
        }
        if (quotes.size() >= BATCH) {
            MD_TRY(writer.add(quotes));
            quotes.clear();
        }
        return {};
    };

    MD_TRY(stream_rows(path, "quotes", on_row));
    if (!cols) return std::unexpected("quotes import CSV '" + path + "' is empty");
    MD_TRY(writer.add(quotes));
    quotes = {};
    if (auto saved = writer.commit(); !saved) return saved;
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
    struct Columns {
        std::optional<std::size_t> symbol, type, date, time, qty, price, tax, notes;
    };
    std::optional<Columns> cols;
    std::map<std::string, std::string> items;
    std::vector<models::Transaction> txs;

    auto on_row = [&](std::vector<std::string>& row,
                      std::size_t line) -> std::expected<void, std::string> {
        if (!cols) {
            const auto headers = normalized_headers(row);
            Columns c{column(headers, SYMBOL), column(headers, TX_TYPE), column(headers, TX_DATE),
                      column(headers, TIME),   column(headers, TX_QTY),  column(headers, TX_PRICE),
                      column(headers, TX_TAX), column(headers, TX_NOTES)};
            if (!c.symbol || !c.type || !c.date) {
                return std::unexpected(
                    std::string("transactions import CSV missing required headers (symbol, "
                                "transaction, date/time)"));
            }
            cols = c;
            items = item_lookup(app, "run_cli_transactions_import_action");
            return {};
        }
        const Columns& c = *cols;
        const std::string prefix = "transactions import line " + std::to_string(line);
        MD_ASSIGN_OR_RETURN(auto item_id, row_item(items, row, c.symbol, prefix));
        if (item_id == TOTAL_ID) {
            return std::unexpected(prefix + ": Transactions are not allowed for Total");
        }

        const std::string kind =
            base::to_lower_unicode(base::trim_unicode_whitespace(cell(row, c.type).value_or("")));
        if (std::ranges::find(TX_TYPES, kind) == TX_TYPES.end()) {
            return std::unexpected(prefix + ": invalid transaction type '" + kind + "'");
        }

        auto when =
            c.time ? normalize_cli_date_and_time(cell(row, c.date).value_or(""),
                                                 cell(row, c.time).value_or(""), TX_DEFAULT_TIME)
                   : normalize_cli_timestamp_value(cell(row, c.date).value_or(""), TX_DEFAULT_TIME);
        if (!when) return std::unexpected(prefix + ": " + when.error());

        const auto quantity = number_cell(row, c.qty);
        const auto unit_price = number_cell(row, c.price);
        const double taxes = number_cell(row, c.tax).value_or(0.0);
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
        if (auto n = cell(row, c.notes)) {
            if (auto trimmed = base::trim_unicode_whitespace(*n); !trimmed.empty()) note = trimmed;
        }

        txs.push_back({.id = "",
                       .item_id = std::move(item_id),
                       .type = kind,
                       .date = std::move(*when),
                       .quantity = quantity,
                       .price = unit_price,
                       .amount = amount,
                       .taxes = taxes,
                       .notes = std::move(note),
                       .mirror_tx_id = std::nullopt,
                       .recurring_id = std::nullopt});
        for (const auto& [what, index] :
             {std::pair{"quantity", c.qty}, {"price", c.price}, {"taxes", c.tax}}) {
            if (auto problem = figure_cell_problem(row, index, what)) {
                return std::unexpected(prefix + ": " + *problem);
            }
        }
        // The amount and the Clearing Account mirror the row books.
        if (auto r = native_utils::check_transaction_figures(txs.back()); !r) {
            return std::unexpected(prefix + ": " + r.error());
        }
        return {};
    };

    MD_TRY(stream_rows(path, "transactions", on_row));
    if (!cols) return std::unexpected("transactions import CSV '" + path + "' is empty");

    const std::size_t already = drop_stored_bookings(app, txs);
    if (auto saved = tx_ops::save_bulk_transactions(app, std::move(txs)); !saved) return saved;
    if (already > 0) {
        logging::info(TARGET, "CLI transactions import skipped {} rows already stored", already);
    }
    logging::info(TARGET, "CLI transactions import completed from {}", path);
    return {};
}

}  // namespace morrowdesk::cli_ops
