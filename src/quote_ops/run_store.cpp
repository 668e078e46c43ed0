// Storing one downloaded quote of an update run: conversion, the same-day merge, the write
// under the intraday rule, the Total snapshot and the write-back.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

constexpr std::string_view STORE_LOG_TARGET = "app_lib::quote_ops";

std::expected<double, std::string> latest_conversion_rate(const db_store::Connection& conn,
                                                          const models::InvestmentItem& item) {
    if (!item.currency_conversion_item_id)
        return std::unexpected("Currency conversion item is not configured");
    auto rate_item = native_utils::parse_numeric_row_id(*item.currency_conversion_item_id);
    if (!rate_item) return std::unexpected("Currency conversion item id is invalid");
    const std::string read_failed = "Failed to read latest currency conversion quote";
    // Future-dated rows count: the rate is simply the newest one stored.
    auto stmt = conn.prepare(
        "SELECT price FROM quote_history WHERE item_id = ?1 ORDER BY timestamp DESC, row_id DESC "
        "LIMIT 1");
    if (!stmt || !stmt->bind_all({*rate_item})) return std::unexpected(read_failed);
    auto step = stmt->step();
    if (!step) return std::unexpected(read_failed);
    if (!*step) return std::unexpected("Currency conversion item has no latest quote");
    auto price = stmt->column_real(0);
    if (!price) return std::unexpected(read_failed);
    return *price;
}

bool uses_html_server(const QuoteStoreTarget& target, const models::InvestmentItem& item) {
    if (!item.server_id || target.servers == nullptr) return false;
    auto found = target.servers->find(*item.server_id);
    return found != target.servers->end() &&
           found->second.selector_mode == models::QuoteSelectorMode::html;
}

// Values the page did not give are taken from the quote already stored for that local day, so
// a later price-only update does not wipe the day's open, low, high and volume. Any failure
// leaves the result as it is.
void merge_with_same_day_quote(const db_store::Connection& conn, std::int64_t item_id,
                               models::QuoteResultOut& result) {
    auto found = native_utils::find_existing_quote_id_for_local_day(conn, std::to_string(item_id),
                                                                    result.timestamp);
    if (!found || !*found) return;
    auto stmt = conn.prepare(
        "SELECT open, min, max, volume FROM quote_history WHERE row_id = ?1 AND item_id = ?2");
    if (!stmt || !stmt->bind_all({**found, item_id})) return;
    auto step = stmt->step();
    if (!step || !*step) return;
    auto open = stmt->column_opt_real(0);
    auto low = stmt->column_opt_real(1);
    auto high = stmt->column_opt_real(2);
    auto volume = stmt->column_opt_real(3);
    if (!open || !low || !high || !volume) return;
    if (!result.open) result.open = *open;
    if (!result.low) result.low = *low;
    if (!result.high) result.high = *high;
    if (!result.volume) result.volume = *volume;
}

}  // namespace

models::QuoteResultOut apply_currency_conversion(const db_store::Connection& conn,
                                                 const models::InvestmentItem& item,
                                                 models::QuoteResultOut result) {
    if (!item.currency_conversion_enabled || !result.price) return result;
    auto rate = latest_conversion_rate(conn, item);
    for (auto* value : {&result.price, &result.open, &result.low, &result.high}) {
        if (!*value) continue;
        if (rate)
            **value *= *rate;
        else
            value->reset();
    }
    if (!rate) result.error = std::move(rate.error());
    return result;
}

bool should_refresh_total_snapshot(const db_store::Connection& conn, std::string_view item_id) {
    auto id = native_utils::parse_numeric_row_id(item_id);
    if (!id) return false;
    return native_utils::compute_qty_from_conn_by_row_id_at(
               conn, *id, native_utils::now_epoch_seconds()) > 0.0;
}

namespace {

StoredQuote store_on(const QuoteStoreTarget& target, const models::InvestmentItem& item,
                     QuoteFetchOutcome outcome, std::uint64_t elapsed_ms,
                     const RunConnection::Lent& conn) {
    models::QuoteResultOut result = std::move(outcome.result);
    // The user may have switched or reloaded the portfolio during the download: nothing of
    // this run may land in the new one, and the front end has moved on (no event).
    if (!conn) {
        models::QuoteResultOut discarded;
        discarded.symbol = item.symbol;
        discarded.timestamp = std::move(result.timestamp);
        discarded.error = conn.error();
        return {std::move(discarded), false, false};
    }
    const db_store::Connection& db = **conn;

    if (result.price) result = apply_currency_conversion(db, item, std::move(result));
    if (!result.price && result.error && *result.error != "Cancelled") {
        logging::warn(STORE_LOG_TARGET, "quote-update-run={} item='{}' item_id={} failed: {}",
                      target.run_id, item.name, item.id, *result.error);
        log_quote_fetch_failure(item.name, outcome.server_url, outcome.downloaded_size,
                                *result.error);
    }
    if (!result.price) return {std::move(result), true, true};

    auto item_id = native_utils::parse_numeric_row_id(item.id);
    if (!item_id) {
        logging::error(STORE_LOG_TARGET,
                       "failed to persist quote for '{}': invalid numeric item id '{}'", item.name,
                       item.id);
        result.error = "Invalid item id";
        return {std::move(result), true, false};
    }
    logging::info(STORE_LOG_TARGET, "fetched quote for '{}': {} ({:.2f}s)", item.name,
                  native_utils::format_debug_number(*result.price),
                  static_cast<double>(elapsed_ms) / 1000.0);
    if (target.settings.disable_intraday_quote_storage && uses_html_server(target, item))
        merge_with_same_day_quote(db, *item_id, result);

    auto stored = native_utils::upsert_quote_history_with_intraday_rule(
        db, "", std::to_string(*item_id), result.timestamp,
        {*result.price, result.open, result.low, result.high, result.volume},
        target.settings.disable_intraday_quote_storage);
    if (!stored) {
        logging::error(STORE_LOG_TARGET, "failed to persist quote for '{}': {}", item.name,
                       stored.error());
        // A quote that is not in the portfolio must not be reported as updated.
        result.price.reset();
        result.open.reset();
        result.low.reset();
        result.high.reset();
        result.volume.reset();
        result.error = std::move(stored.error());
        return {std::move(result), true, true};
    }
    if (should_refresh_total_snapshot(db, item.id)) {
        if (target.total_due != nullptr) {
            *target.total_due = true;
        } else if (auto r = native_utils::upsert_total_investment_snapshot(
                       db, target.settings.disable_intraday_quote_storage);
                   !r) {
            logging::error(STORE_LOG_TARGET,
                           "failed to update total investment snapshot after quote for '{}': {}",
                           item.name, r.error());
        }
    }
    // The file times alone can miss a write that lands in the same clock tick as a cache fill,
    // and a run writes many quotes in quick succession while the table refreshes.
    clear_quote_metrics_cache("fetch_quote");
    portfolio_ops::schedule_portfolio_flush_after_change(*target.app, "fetch_quote");
    return {std::move(result), true, true};
}

}  // namespace

StoredQuote store_fetched_quote(const QuoteStoreTarget& target, const models::InvestmentItem& item,
                                QuoteFetchOutcome outcome, std::uint64_t elapsed_ms) {
    if (target.connection != nullptr) {
        StoredQuote stored;
        target.connection->with([&](RunConnection::Lent conn) {
            stored = store_on(target, item, std::move(outcome), elapsed_ms, conn);
        });
        return stored;
    }
    auto conn = db_store::open_portfolio_db_for_path(*target.app, target.path, target.generation);
    if (!conn)
        return store_on(target, item, std::move(outcome), elapsed_ms,
                        std::unexpected(std::move(conn.error())));
    return store_on(target, item, std::move(outcome), elapsed_ms, &conn->db());
}

// ---- the run's connection ---------------------------------------------------------------------

struct RunConnection::State {
    db_store::AppHandle* app;
    std::filesystem::path path;
    std::uint64_t generation;
    std::chrono::milliseconds idle_limit;
    mutable std::mutex mutex;  // one store at a time; the closer takes it too
    std::condition_variable_any changed;
    std::optional<db_store::PortfolioConnection> conn;
    // The open document (the application's setting) when the active portfolio last resolved
    // to `path`. Resolving it anew reads the workspace registry and classifies the data folder,
    // far more than a store itself; while the document stays the same, only the generation can
    // tell of a reload or a replaced file.
    std::optional<std::optional<std::string>> checked_document;
    std::chrono::steady_clock::time_point last_used;
    std::uint64_t opened = 0;
    std::jthread closer;

    // Gives the connection up once it has not been used for the idle limit.
    void close_when_idle(const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            if (!conn) {
                changed.wait(lock, stop, [&] { return conn.has_value(); });
                continue;
            }
            const auto due = last_used + idle_limit;
            if (std::chrono::steady_clock::now() >= due) {
                conn.reset();
                continue;
            }
            changed.wait_until(lock, stop, due, [] { return false; });
        }
    }
};

RunConnection::RunConnection(db_store::AppHandle& app, std::filesystem::path path,
                             std::uint64_t generation, std::chrono::milliseconds idle_limit)
    : state_(std::make_unique<State>(&app, std::move(path), generation, idle_limit)) {
    state_->closer =
        std::jthread([s = state_.get()](const std::stop_token& stop) { s->close_when_idle(stop); });
}

RunConnection::~RunConnection() {
    state_->closer.request_stop();
    state_->closer.join();
    state_->conn.reset();
}

void RunConnection::with(const std::function<void(Lent)>& use) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Read before the check it stands for: a switch after this read shows at the next store.
    auto document = s.app->last_portfolio_path();
    if (s.conn) {
        // The claim held since the connection was opened keeps out whatever would replace the
        // file; a switch to another portfolio still shows here.
        std::optional<std::string> changed;
        if (s.checked_document != document) {
            auto current = db_store::portfolio_db_path(*s.app);
            if (!current)
                changed = std::move(current.error());
            else if (!db_store::portfolio_paths_match(*current, s.path))
                changed = std::string(db_store::PORTFOLIO_CHANGED_MESSAGE);
        }
        if (!changed && db_store::portfolio_generation(s.path) != s.generation)
            changed = std::string(db_store::PORTFOLIO_CHANGED_MESSAGE);
        if (changed) {
            s.conn.reset();
            s.checked_document.reset();
            return use(std::unexpected(std::move(*changed)));
        }
        s.checked_document = std::move(document);
    } else {
        auto opened = db_store::open_portfolio_db_for_path(*s.app, s.path, s.generation);
        if (!opened) return use(std::unexpected(std::move(opened.error())));
        s.checked_document = std::move(document);
        s.conn = std::move(*opened);
        ++s.opened;
        s.changed.notify_all();
    }
    use(&s.conn->db());
    s.last_used = std::chrono::steady_clock::now();
}

std::uint64_t RunConnection::opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->opened;
}

}  // namespace morrowdesk::quote_ops
