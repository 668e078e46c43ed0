// Backend operations on a large portfolio, each next to a reference measured in the same run:
// hand-written SQL doing the least the operation must do.
//
//   MORROWDESK_BENCH_PORTFOLIO=/tmp/big.mwdb build/bench/portfolio_bench
//
// The portfolio (bench/gen_portfolio.py) is copied into a temporary folder first; the copy is
// written to, the original never.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "command_ops/command_ops.hpp"
#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "models/quote.hpp"
#include "models/servers.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"
#include "server_config_store/server_config_store.hpp"
#include "support/fake_app.hpp"
#include "tx_ops/tx_ops.hpp"

namespace fs = std::filesystem;
using namespace morrowdesk;

namespace {

constexpr int BULK_ROWS = 10000;

// Writes check that the metrics cache's edge is connected; the bench has no cache to clear.
void install_bench_services() {
    item_ops::install_item_edges({.clear_quote_metrics_cache = [](std::string_view) {}});
}

struct Bench {
    fs::path dir;
    test::FakeApp app;
    std::vector<std::int64_t> items;

    Bench() {
        const char* source = std::getenv("MORROWDESK_BENCH_PORTFOLIO");
        if (source == nullptr) {
            std::cerr << "set MORROWDESK_BENCH_PORTFOLIO to a portfolio from gen_portfolio.py\n";
            std::exit(2);
        }
        dir = fs::temp_directory_path() / ("morrowdesk-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path copy = dir / "bench.mwdb";
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        app.root = dir;
        app.last = copy.string();
        install_bench_services();
        auto conn = db_store::open_portfolio_db(app);
        auto stmt = conn->db().prepare("SELECT id FROM items WHERE is_system = 0 ORDER BY id");
        while (stmt->step().value_or(false)) items.push_back(*stmt->column_int(0));
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_get_latest_prices(benchmark::State& state) {
    for (auto _ : state) {
        auto prices = quote_ops::get_latest_prices(bench().app);
        benchmark::DoNotOptimize(prices);
    }
}
BENCHMARK(BM_get_latest_prices)->Unit(benchmark::kMillisecond);

// Reference: one index lookup per item.
void BM_ref_latest_by_index_lookup(benchmark::State& state) {
    for (auto _ : state) {
        auto conn = db_store::open_portfolio_db_read(bench().app);
        auto stmt = conn->db().prepare(
            "SELECT item_id, timestamp, price, open, min, max, volume FROM quote_history "
            "WHERE item_id = ?1 AND timestamp <= ?2 ORDER BY timestamp DESC, row_id DESC LIMIT 1");
        const std::int64_t now = native_utils::now_epoch_seconds();
        std::size_t found = 0;
        for (std::int64_t id : bench().items) {
            stmt->reset();
            (void)stmt->bind_all({id, now});
            if (stmt->step().value_or(false)) ++found;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ref_latest_by_index_lookup)->Unit(benchmark::kMillisecond);

std::vector<models::QuoteHistoryRowIn> bulk_rows() {
    std::vector<models::QuoteHistoryRowIn> rows;
    const auto& items = bench().items;
    for (int i = 0; i < BULK_ROWS; ++i) {
        // Days in 1990, spread over the items, so each row is a new day of its item.
        const int day = i / static_cast<int>(items.size());
        const std::int64_t t = 631224000 + std::int64_t{day} * 86400;
        rows.push_back(
            {.id = "",
             .item_id = std::to_string(items[static_cast<std::size_t>(i) % items.size()]),
             .timestamp = native_utils::epoch_seconds_to_quote_timestamp(t),
             .price = 10.0 + i % 100,
             .open = std::nullopt,
             .low = std::nullopt,
             .high = std::nullopt,
             .volume = std::nullopt});
    }
    return rows;
}

void clear_bulk_rows() {
    auto conn = db_store::open_portfolio_db(bench().app);
    (void)conn->db().exec("DELETE FROM quote_history WHERE timestamp < 700000000");
}

void BM_save_bulk_quotes(benchmark::State& state) {
    const auto rows = bulk_rows();
    for (auto _ : state) {
        auto r = quote_ops::save_bulk_quotes(bench().app, rows);
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        clear_bulk_rows();
        state.ResumeTiming();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(BULK_ROWS),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_save_bulk_quotes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same rows by one prepared INSERT in one transaction.
void BM_ref_plain_sql_insert(benchmark::State& state) {
    const auto rows = bulk_rows();
    for (auto _ : state) {
        {
            auto conn = db_store::open_portfolio_db(bench().app);
            const auto& db = conn->db();
            (void)db.exec("BEGIN");
            auto stmt = db.prepare(
                "INSERT INTO quote_history (item_id, timestamp, price) VALUES (?1, ?2, ?3)");
            for (const auto& row : rows) {
                stmt->reset();
                (void)stmt->bind_all(
                    {row.item_id,
                     *native_utils::normalize_quote_timestamp_epoch_seconds(row.timestamp),
                     row.price});
                (void)stmt->run();
            }
            (void)db.exec("COMMIT");
        }
        state.PauseTiming();
        clear_bulk_rows();
        state.ResumeTiming();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(BULK_ROWS),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ref_plain_sql_insert)->Unit(benchmark::kMillisecond)->UseRealTime();

// One buy with its Clearing Account mirror; the derived series are rebuilt with it.
void BM_save_transaction(benchmark::State& state) {
    models::Transaction tx;
    tx.item_id = std::to_string(bench().items.front());
    tx.type = "buy";
    tx.date = "2024-03-04T10:00:00.000Z";
    tx.quantity = 1.0;
    tx.price = 10.0;
    for (auto _ : state) {
        tx.id = "";
        auto r = tx_ops::save_transaction(bench().app, tx);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_save_transaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same booking in a portfolio with few held items and in the large one, taken in turn so
// both see the same load: a booking's CPU time must not grow with the number of held items
// (limit 1.3 x). The small portfolio comes from gen_portfolio.py with --items 100 and otherwise
// the large one's arguments, in MORROWDESK_BENCH_SMALL_PORTFOLIO.
void BM_save_transaction_held_items(benchmark::State& state) {
    const char* source = std::getenv("MORROWDESK_BENCH_SMALL_PORTFOLIO");
    if (source == nullptr) {
        state.SkipWithError("set MORROWDESK_BENCH_SMALL_PORTFOLIO to a portfolio of 100 items");
        return;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("morrowdesk-bench-small-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    test::FakeApp small;
    small.root = dir;
    const fs::path copy = dir / "small.mwdb";
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    small.last = copy.string();
    Bench& large = bench();
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    models::Transaction tx;
    tx.item_id = std::to_string(large.items.front());  // the first item of both files
    tx.type = "buy";
    // Before most bookings unless told otherwise (a booking of today reads the fewest rows).
    const char* date = std::getenv("MORROWDESK_BENCH_BOOKING_DATE");
    tx.date = date != nullptr ? date : "2024-03-04T10:00:00.000Z";
    tx.quantity = 1.0;
    tx.price = 10.0;
    std::vector<double> small_cpu;
    std::vector<double> large_cpu;
    for (auto _ : state) {
        for (auto [app, cpu] : {std::pair{&small, &small_cpu}, {&large.app, &large_cpu}}) {
            tx.id = "";
            const double started = cpu_now();
            auto r = tx_ops::save_transaction(*app, tx);
            cpu->push_back(cpu_now() - started);
            if (!r) state.SkipWithError(r.error().c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    const auto median_ms = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v.empty() ? 0.0 : v[v.size() / 2] * 1e3;
    };
    const double small_ms = median_ms(small_cpu);
    const double large_ms = median_ms(large_cpu);
    state.counters["cpu_ms_100"] = small_ms;
    state.counters["cpu_ms_1000"] = large_ms;
    state.counters["cpu_1000_over_100"] = small_ms > 0.0 ? large_ms / small_ms : 0.0;
}
BENCHMARK(BM_save_transaction_held_items)->Unit(benchmark::kMillisecond)->Iterations(40);

// Bulk bookings as a CSV import stores them: 12 batches of 750 buys, each with its Clearing
// Account mirror, into a portfolio that grows with every batch (a fresh one, so the run does not
// depend on the large file). The figure is the last batches' time against the first's: a
// booking's cost must not grow with the table (limit 1.5 x).
void BM_save_bulk_transactions_growing(benchmark::State& state) {
    // MORROWDESK_BENCH_BATCHES makes the table grow further; the figure stays last against first.
    const char* more = std::getenv("MORROWDESK_BENCH_BATCHES");
    const int BATCHES = more != nullptr ? std::max(4, std::atoi(more)) : 12;
    constexpr int PER_BATCH = 750;
    const fs::path dir =
        fs::temp_directory_path() / ("morrowdesk-bench-bulk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    install_bench_services();
    test::FakeApp app;
    app.root = dir;
    app.last = (dir / "bulk.mwdb").string();
    {
        auto conn = db_store::open_portfolio_db(app);
        if (!conn || !db_store::ensure_seed_system_items(conn->db()) ||
            !conn->db().exec("INSERT INTO items (id, symbol, name, category) VALUES "
                             "(3, 'A', 'A', 'stock'), (4, 'B', 'B', 'stock')")) {
            state.SkipWithError("cannot prepare the portfolio");
            return;
        }
    }
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;  // this thread's CPU time: steadier on a loaded machine
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    for (auto _ : state) {
        for (int b = 0; b < BATCHES; ++b) {
            std::vector<models::Transaction> txs;
            txs.reserve(PER_BATCH);
            for (int i = 0; i < PER_BATCH; ++i) {
                const int n = b * PER_BATCH + i;
                models::Transaction tx;
                tx.item_id = n % 2 == 0 ? "3" : "4";
                tx.type = "buy";
                // One booking a day from 2001 on, so later batches land after earlier ones.
                tx.date = native_utils::epoch_seconds_to_quote_timestamp(978350400 + n * 86400LL);
                tx.quantity = 1.0 + n % 7;
                tx.price = 10.0 + n % 13;
                txs.push_back(std::move(tx));
            }
            const auto started = std::chrono::steady_clock::now();
            const double cpu_started = cpu_now();
            auto r = tx_ops::save_bulk_transactions(app, std::move(txs));
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            cpu_seconds.push_back(cpu_now() - cpu_started);
            if (!r) {
                state.SkipWithError(r.error().c_str());
                break;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (seconds.size() < static_cast<std::size_t>(BATCHES)) return;
    const double first = (seconds[0] + seconds[1]) / 2;
    const double last = (seconds[BATCHES - 2] + seconds[BATCHES - 1]) / 2;
    state.counters["first_batches_s"] = first;
    state.counters["last_batches_s"] = last;
    state.counters["last_over_first"] = last / first;
    const double cpu_first = (cpu_seconds[0] + cpu_seconds[1]) / 2;
    const double cpu_last = (cpu_seconds[BATCHES - 2] + cpu_seconds[BATCHES - 1]) / 2;
    state.counters["cpu_last_over_first"] = cpu_last / cpu_first;
}
BENCHMARK(BM_save_bulk_transactions_growing)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole history as the bridge sends it: written by the module as the command's row has it
// written, then taken as the text the bridge puts into its reply. The peak resident size is the
// process's, so run this one alone (--benchmark_filter=list_all) to read it against the
// answer's size; bench/process_bench.py measures the same through the real bridge.
void BM_list_all_quotes_grouped_as_json(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer =
            command_ops::Answer::from_text(quote_ops::list_all_quotes_grouped_json(bench().app));
        const std::string text = std::move(answer).take_text();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_list_all_quotes_grouped_as_json)->Unit(benchmark::kMillisecond)->Iterations(1);

// A server-list file of 100,000 quote servers merged into 100,000 stored ones, half of the names
// already there (File > Import Server Config). Needs no portfolio. Reference: copying both lists,
// the least a merge that keeps the stored order can do.
std::vector<models::QuoteServer> numbered_servers(std::size_t from, std::size_t count) {
    std::vector<models::QuoteServer> out;
    out.reserve(count);
    for (std::size_t i = from; i < from + count; ++i) {
        out.push_back({.name = "Server " + std::to_string(i),
                       .url = "https://q.example/" + std::to_string(i) + "/{symbol}",
                       .number_format = "en-US"});
    }
    return out;
}

void BM_merge_servers_by_name(benchmark::State& state) {
    const auto stored = numbered_servers(0, 100000);
    const auto imported = numbered_servers(50000, 100000);
    for (auto _ : state) {
        auto list = stored;
        server_config_store::merge_servers_by_name(list, imported);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_merge_servers_by_name)->Unit(benchmark::kMillisecond);

void BM_ref_copy_server_lists(benchmark::State& state) {
    const auto stored = numbered_servers(0, 100000);
    const auto imported = numbered_servers(50000, 100000);
    for (auto _ : state) {
        auto list = stored;
        list.insert(list.end(), imported.begin(), imported.end());
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_ref_copy_server_lists)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
