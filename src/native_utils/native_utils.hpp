#pragma once
// Shared helpers of the portfolio database: time rules, the one-quote-per-day upsert, value
// parsing and CSV text, recurring dates and generation, the Clearing Account and Total series.
//
//   auto seconds = native_utils::normalize_tx_date_epoch_seconds("2024-03-10");  // 1710072000
//   auto value = native_utils::parse_number("1.234,56", "de-DE");               // 1234.56
//   auto csv = native_utils::build_csv_content(columns, rows);  // CR LF, no final break

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/app_settings.hpp"
#include "models/fwd.hpp"
#include "sqlite_db/sqlite_db.hpp"

namespace morrowdesk::native_utils {

// ---------------------------------------------------------------------------------------------
// Calendar and time rules

inline constexpr std::string_view CASH_ITEM_ID = "1";
inline constexpr std::string_view TOTAL_ITEM_ID = "2";

// A proleptic Gregorian date. Years span the range the output form can express.
struct CalendarDate {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
    friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// A local wall-clock reading, as the quote URL placeholders need it.
struct LocalDateTime {
    CalendarDate date;
    unsigned hour = 0;
    unsigned minute = 0;
};

// An instant as parsed from RFC 3339 text: whole UTC epoch seconds (rounded down) and the
// fraction of the second in nanoseconds (0..999'999'999).
struct ParsedInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const ParsedInstant&, const ParsedInstant&) = default;
};

// RFC 3339 date-time ("Z" or a numeric offset, optional fraction; "t", "z" and a blank in place
// of "T" are accepted too). The error is a short description of what is wrong.
std::expected<ParsedInstant, std::string> parse_rfc3339(std::string_view text);

// "%Y-%m-%dT%H:%M:%S.000Z" of the current system time, the fraction dropped.
std::string now_utc_timestamp_millis_zero();
// The output form of an epoch-seconds instant; "1970-01-01T00:00:00.000Z" outside the calendar.
std::string epoch_seconds_to_quote_timestamp(std::int64_t seconds);
std::optional<std::string> normalize_timestamp_if_rfc3339(std::string_view text);
std::string tx_date_value_to_output(std::string_view text);
std::expected<std::int64_t, std::string> normalize_tx_date_epoch_seconds(std::string_view text);
std::expected<std::int64_t, std::string> normalize_quote_timestamp_epoch_seconds(
    std::string_view text);

// The machine's local day [start, end) holding the instant, in epoch seconds. The zone is the
// one named by TZ when set and known, else the system's configured zone.
struct LocalDayBounds {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const LocalDayBounds&, const LocalDayBounds&) = default;
};
std::expected<LocalDayBounds, std::string> get_local_day_bounds_epoch_seconds(
    std::string_view timestamp);
// The same for a timestamp already parsed to `instant`; `timestamp` only words the failures.
std::expected<LocalDayBounds, std::string> get_local_day_bounds_epoch_seconds(
    std::string_view timestamp, std::int64_t instant);

// The local calendar date and wall-clock time now, in the same zone.
LocalDateTime local_now();
// Name of the zone used as local time (for diagnostics and tests).
std::string local_time_zone_name();

// "%Y-%m-%d" with a four-digit year; the error is the parser's description ("premature end of
// input", "input contains invalid characters", "trailing input", "input is out of range").
std::expected<CalendarDate, std::string_view> parse_year_month_day(std::string_view text);

// The local wall-clock reading of an instant, in the same zone as above.
struct LocalReading {
    CalendarDate date;
    std::int64_t second_of_day = 0;  // 0..86399
};
LocalReading local_reading_at(std::int64_t instant);
// The one instant at which the local wall clock shows `second_of_day` on `day`; none when that
// reading falls in a gap or an overlap of the zone (or outside the calendar).
std::optional<std::int64_t> resolve_local_date_time(const CalendarDate& day,
                                                    std::int64_t second_of_day);
// RFC 3339 in UTC with "+00:00" and a fraction only when there is one; none outside the calendar.
std::optional<std::string> utc_rfc3339_text(const ParsedInstant& instant);

// Current UTC time in whole epoch seconds.
std::int64_t now_epoch_seconds();

// Total quotes may not lie in the future; other items may.
std::expected<void, std::string> check_total_quote_not_future(std::string_view item_id,
                                                              std::string_view timestamp_text,
                                                              std::int64_t timestamp,
                                                              std::int64_t now);

// What the quote upsert does once the row id given by the caller (R) and, with the
// one-quote-per-day rule, the item's latest row of that local day (E) are known. The executor
// runs: the optional same-day delete, then the update (falling back to an insert when it
// changed no row) or the insert, with the failure prefixes named here.
struct QuoteUpsertPlan {
    enum class DayDelete { None, All, AllExceptTarget };
    DayDelete day_delete = DayDelete::None;
    std::optional<std::int64_t> update_row_id;  // none: insert straight away
    std::string_view delete_error;              // "failed to remove duplicate same-day quotes: "
    std::string_view update_error;
    std::string_view insert_error;
};
QuoteUpsertPlan plan_quote_upsert(bool one_quote_per_day, std::optional<std::int64_t> row_id,
                                  std::optional<std::int64_t> same_day_row_id);

// The row id of the item's latest quote within the local day of `timestamp`; none for an item
// id that is not a positive integer (no query then) or an empty day.
std::expected<std::optional<std::int64_t>, std::string> find_existing_quote_id_for_local_day(
    const sqlite_db::Connection& conn, std::string_view item_id, std::string_view timestamp);

// The values of one stored quote; absent ones are written as NULL.
struct QuoteValues {
    double price = 0.0;
    std::optional<double> open;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> volume;
};
// Writes one quote row. `row_id` counts when it is a positive integer text. With
// `one_quote_per_day` (the setting disableIntradayQuoteStorage) the item keeps one quote per
// local day, the one saved last. Opens no transaction: a caller batching quotes wraps them.
std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const sqlite_db::Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& values, bool one_quote_per_day);

// The local day of `timestamp` and the item's latest quote in it, looked up once for a caller
// that needs the row id before the upsert (a positive integer item id; none found otherwise).
struct SameDayQuote {
    LocalDayBounds day;
    std::optional<std::int64_t> row_id;
    // The timestamp as epoch seconds, and whether the day holds another row besides `row_id`:
    // without one the same-day delete would remove nothing and is left out.
    std::int64_t instant = 0;
    bool more_in_day = false;
};
std::expected<SameDayQuote, std::string> find_same_day_quote(const sqlite_db::Connection& conn,
                                                             std::string_view item_id,
                                                             std::string_view timestamp);
// The upsert under the one-quote-per-day rule with that look-up already done (nothing written
// to the item's day since): the same rows and failures, one query fewer.
std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const sqlite_db::Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& values, const SameDayQuote& same_day);

// One quote of a batch under the one-quote-per-day rule: its local day resolved, no row id of
// its own (a caller's row id makes it a case for the upsert above).
struct DayQuote {
    std::int64_t item = 0;
    std::int64_t instant = 0;
    LocalDayBounds day;
    QuoteValues values;
};
// Stores the quotes as upserting them one by one in order under the rule would: the same rows
// under the same row ids and the same failures. The stored rows of the batch's days are looked
// up once per item and stretch of days rather than per quote, and a day given more than once is
// written once, where it first occurs, with its last quote (what the earlier ones left is
// overwritten anyway).
std::expected<void, std::string> upsert_day_quotes(const sqlite_db::Connection& conn,
                                                   std::span<const DayQuote> quotes);

// ---------------------------------------------------------------------------------------------
// Value helpers

// Trimmed optional sign and ASCII digits that fit a signed 64-bit integer greater than 0.
std::optional<std::int64_t> parse_numeric_row_id(std::string_view text);

// The bound of every figure a writer stores (units, prices, amounts, fees, quote values):
// finite and at most 2^53 - 1 in size. Up to there a double holds every whole number exactly,
// and products and sums of such figures stay far inside the double's range, so no balance or
// total derived from them can become infinite. The page refuses the same figures.
inline constexpr double MAX_STORED_FIGURE = 9007199254740991.0;

// Why `value` cannot be stored, naming it `what`: "quantity 1e300 is out of range: a stored
// figure must be finite and within ±9007199254740991"; none for a storable value. `typed`, when
// given, is shown in place of the value: the text it was read from, which a double may not hold
// exactly (9007199254740993 reads as ...992).
std::optional<std::string> stored_figure_problem(std::string_view what, double value,
                                                 std::string_view typed = {});
std::expected<void, std::string> check_stored_figure(std::string_view what, double value);
// A missing figure is storable.
std::expected<void, std::string> check_stored_figure(std::string_view what,
                                                     const std::optional<double>& value);
// A quote's price, open, low, high and volume. A balance (the Clearing Account and Total
// series, which sum many figures) only has to be finite.
std::expected<void, std::string> check_quote_figures(
    double price, const std::optional<double>& open, const std::optional<double>& low,
    const std::optional<double>& high, const std::optional<double>& volume, bool balance = false);

// A number as a page writes it with the server's number format ("de…" reads "," as decimal).
std::optional<double> parse_number(std::string_view text, std::string_view number_format);

struct ScaledNumber {
    std::optional<double> value;
    bool is_percent = false;
    friend bool operator==(const ScaledNumber&, const ScaledNumber&) = default;
};
// "1.5K", "-3 %", "2,5M" (de-DE): blanks removed, scale letter K/M/B/T, percent flagged.
ScaledNumber parse_scaled_number(std::string_view text, std::string_view number_format);

// Shortest text that reads back to the same double, laid out as JSON writers of this system
// do: "100.0", "0.1", "1e21", "1.5e-7". Non-finite values give "null".
std::string format_json_number(double value);
// The same digits in the layout of debug output: "1.0", "1e16", "1e-5", "NaN", "inf".
std::string format_debug_number(double value);
// "Some(2.0)" or "None", as the logs write optional numbers.
std::string format_optional_number(const std::optional<double>& value);

// One CSV cell from one JSON value (null gives the empty cell).
std::string to_csv_value(const nlohmann::json& value);
std::string to_csv_value(const nlohmann::ordered_json& value);
// Header line and one line per row (values looked up by column name), joined with CR LF, no
// final line break and no byte-order mark.
std::string build_csv_content(std::span<const std::string> columns,
                              std::span<const nlohmann::json> rows);
std::string build_csv_content(std::span<const std::string> columns,
                              std::span<const nlohmann::ordered_json> rows);
// The CSV document of an export request (its columns and rows).
std::string build_csv_content(const models::ExportPayload& payload);

// Fills {symbol} (percent-encoded UTF-8), then {day}, {month}, {year}, {hour}, {minute} from
// the current local time.
std::string build_quote_url(std::string_view url_template, std::string_view symbol);
std::string build_quote_url_at(std::string_view url_template, std::string_view symbol,
                               const LocalDateTime& now);
// Every byte except ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

// Evaluates the split formula with the one variable q. The grammar: decimal literals, q, unary
// minus, + - * / and parentheses.
std::expected<double, std::string> eval_split_formula(std::string_view formula, double q);

// The save-file dialog with one filter named by the extension in upper case ("CSV"); none when
// the user cancels. The dialog asks before it lets the user pick an existing file.
std::optional<std::filesystem::path> select_save_path(std::string_view title,
                                                      std::string_view default_file_name,
                                                      std::string_view extension);

// ---------------------------------------------------------------------------------------------
// Recurring dates

// A template date: RFC 3339 (its instant) or year-month-day (00:00:00 UTC of that day).
std::expected<ParsedInstant, std::string> read_recurring_date(std::string_view text);
// One step of "weekly", "monthly" or "yearly" with month-end clamping; the fraction is dropped.
std::expected<ParsedInstant, std::string> add_recurring_interval(const ParsedInstant& occurrence,
                                                                 std::string_view frequency);
// RFC 3339 in UTC with "+00:00"; a fraction only when it is not zero.
std::string recurring_date_text(const ParsedInstant& occurrence);

// The scheduling fields of a recurring template.
struct RecurringSchedule {
    std::string frequency;
    std::string start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> last_generated_date;
};
// The date texts of the occurrences due up to and including `today`, in order. When a step
// fails, `error` holds the failure and `dates` the occurrences that precede it: the caller books
// those first and then ends the run with the error.
struct DueOccurrences {
    std::vector<std::string> dates;
    std::optional<std::string> error;
};
DueOccurrences plan_due_occurrences(const RecurringSchedule& schedule, const CalendarDate& today);

// "tx-" and the nanoseconds since 1970 of the system clock.
std::string make_provisional_tx_id();

struct RecurringInstanceLog {
    std::string_view tx_id;
    std::string_view recurring_id;
    std::string_view item_id;
    std::string_view item_name;
    std::string_view type;
    std::string_view date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
};
std::string recurring_instance_log_message(const RecurringInstanceLog& fields);

// Books one generated transaction. It must store the transaction and the template as given
// (its last_generated_date already moved to this occurrence) in one SQLite transaction, so a
// failure part-way through a run never books a date twice on the next run. The transaction
// service stands behind it (save_transaction plus the template upsert).
using BookRecurringInstance = std::function<std::expected<void, std::string>(
    const models::Transaction& tx, const models::RecurringTransaction& advanced_template)>;

// Books every occurrence due up to and including `today` (the local date) for each template in
// order, advancing the templates in place. The first error ends the run and is returned; the
// bookings and template progress made before it stay.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> generate_due_instances(
    std::vector<models::RecurringTransaction>& templates, const CalendarDate& today,
    const std::unordered_map<std::string, std::string>& item_names,
    const BookRecurringInstance& book);

// ---------------------------------------------------------------------------------------------
// Derived series (computations over rows the SQL side has read)

struct HeldQuantityRow {
    std::string type;  // "buy" or "sell"; others are ignored
    std::optional<double> quantity;
};
// FIFO lots over rows in date order; a sale beyond the open lots empties them.
double compute_fifo_held_quantity(std::span<const HeldQuantityRow> rows);

// The same walk fed one booking at a time (quantities above 0 only), so a caller reading the
// rows of many items needs no row records; clear() starts the next item.
class FifoHeldQuantity {
public:
    void buy(double quantity);
    void sell(double quantity);
    double held() const;
    void clear();

private:
    std::vector<double> lots_;
    std::size_t front_ = 0;  // the oldest open lot; lots before it are sold
};

// A Clearing Account transaction as read for the balance series (rows in date, id order).
struct CashTxRow {
    std::string id;
    std::string date;
    std::string type;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
    std::optional<std::string> mirror_tx_id;
};
struct CashBalancePoint {
    std::string timestamp;  // the row's date text, stored as the quote's timestamp
    double balance = 0.0;
    friend bool operator==(const CashBalancePoint&, const CashBalancePoint&) = default;
};
// One point after every row that counted, in order. Empty: nothing counted, and the caller
// stores a single 0.0 stamped now.
std::vector<CashBalancePoint> compute_cash_balance_series(std::span<const CashTxRow> rows);
// The balance after one row that is not a mirrored transfer half; none when the row does not
// count.
std::optional<double> apply_cash_row(double balance, std::string_view type,
                                     const std::optional<double>& quantity,
                                     const std::optional<double>& price,
                                     const std::optional<double>& amount,
                                     const std::optional<double>& taxes);

struct LatestQuote {
    double price = 0.0;
    std::int64_t timestamp = 0;
};
struct HeldItemValue {
    std::optional<LatestQuote> latest;  // latest quote at or before now
    double held_quantity = 0.0;
};
struct TotalSnapshot {
    double total = 0.0;
    double cash = 0.0;
    std::optional<std::int64_t> latest_timestamp;  // none: stamp with the current time
};
TotalSnapshot compute_total_snapshot(std::span<const HeldItemValue> items,
                                     const std::optional<LatestQuote>& cash);
// The timestamp text the Total quote is stored with.
std::string total_snapshot_timestamp(const TotalSnapshot& snapshot);
// The Debug line written after the Total quote was stored.
std::string total_snapshot_log_message(const TotalSnapshot& snapshot, std::string_view timestamp,
                                       std::int64_t elapsed_ms);

// ---------------------------------------------------------------------------------------------
// Derived series stored in the portfolio (the flag is the setting disableIntradayQuoteStorage)

// The FIFO quantity of the item held at the instant (epoch seconds); 0 on any failure.
double compute_qty_from_conn_by_row_id_at(const sqlite_db::Connection& conn, std::int64_t item_id,
                                          std::int64_t at);
// Writes the Clearing Account balance series (does not delete earlier quotes first).
std::expected<void, std::string> rebuild_cash_quote_history(const sqlite_db::Connection& conn,
                                                            bool one_quote_per_day);
// Builds the series only when the Clearing Account has no quote at all.
std::expected<void, std::string> ensure_cash_quote_history_initialized(
    const sqlite_db::Connection& conn, bool one_quote_per_day);
// Stores one Total quote: held items at their latest quotes plus the cash balance.
std::expected<void, std::string> upsert_total_investment_snapshot(const sqlite_db::Connection& conn,
                                                                  bool one_quote_per_day);
// Which part of the Clearing Account series a change may have moved, as the writer of the
// bookings knows it. Untracked (the default): the whole series is compared.
struct CashSeriesChange {
    bool tracked = false;
    // With `tracked`: the earliest booking date (epoch seconds) whose balance may differ; none
    // when no Clearing Account booking changed.
    std::optional<std::int64_t> from;

    static CashSeriesChange none() { return {.tracked = true, .from = std::nullopt}; }
    void note(std::int64_t date) { from = from ? std::min(*from, date) : date; }
};

// After a transaction change: the Clearing Account series as a rebuild from scratch would store
// it, then the Total. With a tracked change only the rows from its date on are read and
// rewritten, the balance before it taken from the stored series. Failures are logged at Error
// and never reach the caller, whose change stands; a refresh that could not run (another
// connection held the file longer than this one waits) is owed and done again in full, by the
// next refresh of that database file or by redo_owed_derived_refresh.
void refresh_derived_snapshots(const sqlite_db::Connection& conn, bool one_quote_per_day,
                               const CashSeriesChange& change = {});
// Runs the refresh owed on this connection's database file, if any (the write-back does, before
// it copies the file); fails, still owing it, when it cannot run again.
std::expected<void, std::string> redo_owed_derived_refresh(const sqlite_db::Connection& conn);

// The same with the settings record, whose disableIntradayQuoteStorage is the flag.
inline std::expected<void, std::string> ensure_cash_quote_history_initialized(
    const sqlite_db::Connection& conn, const models::AppSettings& settings) {
    return ensure_cash_quote_history_initialized(conn, settings.disable_intraday_quote_storage);
}
inline std::expected<void, std::string> upsert_total_investment_snapshot(
    const sqlite_db::Connection& conn, const models::AppSettings& settings) {
    return upsert_total_investment_snapshot(conn, settings.disable_intraday_quote_storage);
}
inline void refresh_derived_snapshots(const sqlite_db::Connection& conn,
                                      const models::AppSettings& settings) {
    refresh_derived_snapshots(conn, settings.disable_intraday_quote_storage);
}

// ---------------------------------------------------------------------------------------------
// The Clearing Account mirror of a buy, sell or dividend: {type, amount}. A buy pays out
// quantity × price + taxes (a debit, even below zero); a sell brings quantity × price − taxes
// and a dividend amount − taxes, each a credit, or a debit of the shortfall when negative.
// Nothing flowing is a credit of 0. Missing figures count as 0; the amount is not rounded.

struct MirrorAmount {
    std::string type;
    double amount = 0.0;
};
MirrorAmount mirror_amount(std::string_view source_type, const models::Transaction& source);

// A booking's units, price, amount and fees, the units × price it books and, for a buy, sell or
// dividend, the amount of its Clearing Account mirror: each must be a storable figure.
std::expected<void, std::string> check_transaction_figures(const models::Transaction& tx);

}  // namespace morrowdesk::native_utils
