// The two metrics commands, the process-wide metrics cache and its request telemetry.

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "models/quote.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

using Clock = std::chrono::steady_clock;

// Counted separately for each timeframe, so one that is rarely asked for does not log until it has
// its own 20 requests.
constexpr std::uint64_t TELEMETRY_SUMMARY_EVERY = 20;

// metrics_of_scan reads these columns by position, so their order must match its indexes 0, 1 and
// 2.
constexpr std::string_view METRICS_QUERY = "SELECT item_id, timestamp, price FROM quote_history";
// Groups each item's rows together, newest first, with the higher row_id first among equal
// timestamps. The leading space matters because this is appended directly to the query or its
// WHERE clause.
constexpr std::string_view METRICS_ORDER = " ORDER BY item_id ASC, timestamp DESC, row_id DESC";

// Uses the steady clock, so a change of the system time during a request cannot give a negative
// duration.
std::uint64_t cache_ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Size and modification time of a file; zeros when it is missing.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path) {
    struct stat st {};
    // A missing file gives a stamp equal to that of any other missing file. A database without a
    // -wal can thus still produce cache hits, and the file's first appearance with content changes
    // the stamp.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_size), file_mtime_ms(path)};
}

// The database and its -wal hold the data. The -shm file is only SQLite's shared-memory index:
// every read touches it, so comparing it would make every lookup a miss.
struct FileTimes {
    FileStamp db;
    FileStamp wal;
    bool operator==(const FileTimes&) const = default;
};

FileTimes read_file_times(const std::string& path) {
    return {file_stamp(path), file_stamp(path + "-wal")};
}

// Rows for one database path and timeframe, together with what decides if they may still be
// served: both the file times and the due time have to hold.
struct QuoteMetricsCacheEntry {
    FileTimes times;
    std::vector<models::QuoteMetricsRow> rows;
    // The time of the earliest quote that was still to come: from then on the rows are stale.
    std::optional<std::int64_t> due;
};

// The mutex guards the map and its entries. Callers copy rows out under the lock and do their
// logging and database work without it.
struct QuoteMetricsCache {
    std::mutex mutex;
    std::unordered_map<std::string, QuoteMetricsCacheEntry> entries;
};
// A local static is built on first use, and the language makes that safe when several threads
// arrive at once.
QuoteMetricsCache& QUOTE_METRICS_CACHE() {
    static QuoteMetricsCache cache;
    return cache;
}

// Running totals since the last clear. They are not reset by a summary, so the logged averages
// cover the whole period and only the request count at the last summary moves forward.
struct QuoteMetricsTelemetryEntry {
    std::uint64_t requests = 0;
    std::uint64_t hits = 0;
    std::uint64_t requests_at_last_summary = 0;
    std::uint64_t hit_ms_total = 0;
    std::uint64_t miss_ms_total = 0;
};
struct QuoteMetricsTelemetry {
    std::mutex mutex;
    std::unordered_map<std::string, QuoteMetricsTelemetryEntry> entries;
};
QuoteMetricsTelemetry& QUOTE_METRICS_TELEMETRY() {
    static QuoteMetricsTelemetry telemetry;
    return telemetry;
}

// The per-item rows from the ordered scan, read row by row. Rows whose columns do not have the
// expected types are skipped; a failing step ends the scan with what was read. A quote dated
// after `now` is not one of the item's figures yet (the latest price is the newest quote not
// later than now, and Last % and the intervals must measure from that same quote); the earliest
// such time goes to `due`.
std::vector<models::QuoteMetricsRow> metrics_of_scan(db_store::Statement& stmt,
                                                     std::optional<std::int64_t> window,
                                                     std::int64_t now,
                                                     std::optional<std::int64_t>& due) {
    return build_quote_metrics_from_ordered_rows(
        [&](QuoteMetricsSourceRow& row) {
            // Keeps stepping until a usable row turns up, because returning false would tell the
            // builder that the scan is over.
            for (;;) {
                auto step = stmt.step();
                // An error and the normal end of the rows are treated alike here.
                if (!step || !*step) return false;
                auto item = stmt.column_int(0);
                auto ts = stmt.column_int(1);
                auto price = stmt.column_real(2);
                if (!item || !ts || !price) continue;
                if (*ts > now) {
                    // Keeps the smallest future time. With now at 100 and quotes at 130 and 120,
                    // due becomes 130 and then 120. The value passed in takes part in the
                    // comparison, so callers start with an empty one.
                    if (!due || *ts < *due) due = *ts;
                    continue;
                }
                row = {*item, *ts, *price};
                return true;
            }
        },
        window);
}
}  // namespace

// Gives 0 for a missing file and for times before 1970, which would wrap around in the unsigned
// result. Five seconds and 250,000,000 ns give 5250.
std::uint64_t file_mtime_ms(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Adds one request to its timeframe's totals and logs a summary when enough have gathered. The
// lock is held through the logging call, so the numbers in one summary belong together.
void record_quote_metrics_telemetry(std::string_view timeframe, bool hit, std::uint64_t elapsed_ms,
                                    std::size_t item_count) {
    auto& telemetry = QUOTE_METRICS_TELEMETRY();
    std::lock_guard lock(telemetry.mutex);
    // Creates a zeroed entry the first time a timeframe is seen, or after a clear.
    auto& e = telemetry.entries[std::string(timeframe)];
    ++e.requests;
    if (hit) {
        ++e.hits;
        e.hit_ms_total += elapsed_ms;
    } else {
        e.miss_ms_total += elapsed_ms;
    }
    // The comparison keeps the unsigned subtraction from wrapping to a huge count.
    const std::uint64_t since_summary =
        e.requests > e.requests_at_last_summary ? e.requests - e.requests_at_last_summary : 0;
    if (since_summary < TELEMETRY_SUMMARY_EVERY) return;
    // For example, 20 requests with 15 hits give 5 misses and a ratio of 75.0%; 100 ms spent on
    // those misses average 20.00. requests is at least 20 here, so the ratio cannot divide by
    // zero, but hits or misses can be zero and are tested below.
    const std::uint64_t misses = e.requests - e.hits;
    const double hit_ratio = static_cast<double>(e.hits) / static_cast<double>(e.requests) * 100.0;
    const double avg_hit =
        e.hits == 0 ? 0.0 : static_cast<double>(e.hit_ms_total) / static_cast<double>(e.hits);
    const double avg_miss =
        misses == 0 ? 0.0 : static_cast<double>(e.miss_ms_total) / static_cast<double>(misses);
    logging::info(TARGET,
                  "quote_metrics_telemetry: timeframe={} requests={} hit_ratio={:.1f}% "
                  "avg_hit_ms={:.2f} avg_miss_ms={:.2f} last_items={}",
                  timeframe, e.requests, hit_ratio, avg_hit, avg_miss, item_count);
    e.requests_at_last_summary = e.requests;
}

// Drops the rows and the telemetry for all databases and timeframes. Each lock has its own block,
// so the two are not held together and no lock order has to be kept.
void clear_quote_metrics_cache(std::string_view reason) {
    {
        auto& cache = QUOTE_METRICS_CACHE();
        std::lock_guard lock(cache.mutex);
        cache.entries.clear();
    }
    {
        auto& telemetry = QUOTE_METRICS_TELEMETRY();
        std::lock_guard lock(telemetry.mutex);
        telemetry.entries.clear();
    }
    logging::log(logging::Level::Trace, TARGET, "quote_metrics_cache: cleared ({})", reason);
}

// Serves the rows from the cache when the files are unchanged and no awaited quote has come due;
// otherwise it scans the whole history and stores the result. A failure to open or prepare returns
// an error before anything is recorded or stored.
std::expected<std::vector<models::QuoteMetricsRow>, std::string> get_quote_metrics_grouped(
    db_store::AppHandle& app, std::string_view timeframe) {
    const auto started = Clock::now();
    // Stays empty when the database path cannot be found. The request then goes on to the database
    // without using the cache.
    std::optional<std::string> key;
    FileTimes times;
    if (auto path = db_store::portfolio_db_path(app)) {
        const std::string shown = path->string();
        key = fmt::format("{}::{}", shown, timeframe);
        // Read before the query on purpose. If a write lands in between, the stored times are
        // older than the files and the next lookup misses; times read afterwards could tie old
        // rows to the new state of the files.
        times = read_file_times(shown);
        std::optional<std::vector<models::QuoteMetricsRow>> cached;
        {
            auto& cache = QUOTE_METRICS_CACHE();
            std::lock_guard lock(cache.mutex);
            auto it = cache.entries.find(*key);
            // A quote counts from the second it is dated, matching the "later than now" test in
            // metrics_of_scan: with due at 1000, a lookup at 999 can hit and one at 1000 misses.
            if (it != cache.entries.end() && it->second.times == times &&
                !(it->second.due && *it->second.due <= native_utils::now_epoch_seconds())) {
                // Copied while the lock is held, since another thread may replace or clear the
                // entry as soon as it is released.
                cached = it->second.rows;
            }
        }
        if (cached) {
            const auto elapsed = cache_ms_since(started);
            record_quote_metrics_telemetry(timeframe, true, elapsed, cached->size());
            logging::log(logging::Level::Trace, TARGET,
                         "get_quote_metrics_grouped: cache hit timeframe={} items={} in {} ms",
                         timeframe, cached->size(), elapsed);
            // Moves the rows out of the optional, which saves a second copy.
            return std::move(*cached);
        }
    }

    std::vector<models::QuoteMetricsRow> rows;
    std::optional<std::int64_t> due;
    {
        auto conn = db_store::open_portfolio_db_read(app);
        if (!conn) {
            return std::unexpected(
                "get_quote_metrics_grouped: failed to open portfolio database: " + conn.error());
        }
        auto stmt = conn->db().prepare(fmt::format("{}{}", METRICS_QUERY, METRICS_ORDER));
        if (!stmt) {
            return std::unexpected("get_quote_metrics_grouped: failed to prepare query: " +
                                   stmt.error().message);
        }
        rows = metrics_of_scan(*stmt, timeframe_window_seconds(timeframe),
                               native_utils::now_epoch_seconds(), due);
    }
    const auto elapsed = cache_ms_since(started);
    record_quote_metrics_telemetry(timeframe, false, elapsed, rows.size());
    logging::info(TARGET, "get_quote_metrics_grouped: timeframe={} items={} in {} ms", timeframe,
                  rows.size(), elapsed);
    if (key) {
        auto& cache = QUOTE_METRICS_CACHE();
        std::lock_guard lock(cache.mutex);
        // Replaces a stale entry under the same key, so there is at most one per database and
        // timeframe. The rows are copied because they are also returned.
        cache.entries.insert_or_assign(*key, QuoteMetricsCacheEntry{times, rows, due});
    }
    return rows;
}

// Runs the same scan limited to the given items. It neither reads nor fills the cache and does not
// count in the telemetry.
std::expected<std::vector<models::QuoteMetricsRow>, std::string>
get_quote_metrics_grouped_for_items(db_store::AppHandle& app, std::string_view timeframe,
                                    const std::vector<std::string>& item_ids) {
    const auto started = Clock::now();
    const auto window = timeframe_window_seconds(timeframe);
    std::set<std::string> texts;
    for (const auto& t : item_ids) {
        if (!t.empty()) texts.insert(t);
    }
    // Texts that are not numeric ids are dropped without an error, and two texts that parse to the
    // same id count once.
    std::set<std::int64_t> ids;
    for (const auto& t : texts) {
        if (auto id = native_utils::parse_numeric_row_id(t)) ids.insert(*id);
    }
    // Returns before opening the database. An empty list would also leave the IN clause without
    // any placeholder.
    if (ids.empty()) return std::vector<models::QuoteMetricsRow>{};

    std::vector<models::QuoteMetricsRow> rows;
    {
        auto conn = db_store::open_portfolio_db_read(app);
        if (!conn) {
            return std::unexpected(
                "get_quote_metrics_grouped_for_items: failed to open portfolio database: " +
                conn.error());
        }
        // Only numbered placeholders go into the text; the ids themselves are bound.
        std::string placeholders;
        std::vector<db_store::SqlValue> values;
        for (std::int64_t id : ids) {
            if (!placeholders.empty()) placeholders += ", ";
            // The number is taken before the id is added, so each placeholder matches its value's
            // place: ids 7 and 12 give "?1, ?2" with 7 bound first.
            placeholders += fmt::format("?{}", values.size() + 1);
            values.emplace_back(id);
        }
        auto stmt = conn->db().prepare(
            fmt::format("{} WHERE item_id IN ({}){}", METRICS_QUERY, placeholders, METRICS_ORDER));
        if (!stmt) {
            return std::unexpected(
                "get_quote_metrics_grouped_for_items: failed to prepare query: " +
                stmt.error().message);
        }
        if (auto r = stmt->bind_all(values); !r) {
            return std::unexpected("get_quote_metrics_grouped_for_items: failed to run query: " +
                                   r.error().message);
        }
        // Required by metrics_of_scan but not used afterwards, as nothing is cached here.
        std::optional<std::int64_t> due;
        rows = metrics_of_scan(*stmt, window, native_utils::now_epoch_seconds(), due);
    }
    // The name lookup opens its own connection, so ours is closed first.
    if (ids.size() == 1) {
        // The name is only for the log line. A lookup without a result shows a placeholder and
        // does not affect the returned rows.
        const std::string name =
            item_ops::find_item_name_by_id(app, std::to_string(*ids.begin())).value_or("<unknown>");
        logging::info(TARGET,
                      "get_quote_metrics_grouped_for_items: timeframe={} item_count={} "
                      "item_name={} rows={} in {} ms",
                      timeframe, ids.size(), name, rows.size(), cache_ms_since(started));
    } else {
        logging::info(TARGET,
                      "get_quote_metrics_grouped_for_items: timeframe={} item_count={} rows={} "
                      "in {} ms",
                      timeframe, ids.size(), rows.size(), cache_ms_since(started));
    }
    return rows;
}

}  // namespace morrowdesk::quote_ops
