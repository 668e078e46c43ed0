// The quote update run: registration, the start lines, the run's client and settings, the
// failure path when no download can start, and the progress events.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>

#include <atomic>
#include <mutex>

#include "logging/logging.hpp"
#include "models/retrieval_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/writeback.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::quote_ops";
constexpr std::string_view PROGRESS_EVENT = "quotes:progress";

void emit_progress(const std::optional<std::string>& request_id, const models::InvestmentItem& item,
                   const models::QuoteResultOut& result) {
    try {
        const models::QuoteProgressOut progress{request_id, item.id, result};
        platform::emit_event(PROGRESS_EVENT,
                             nlohmann::ordered_json::parse(models::write_record(progress)));
    } catch (const std::exception& e) {
        // The run goes on: a lost event only delays the front end's view until the answer.
        logging::warn(LOG_TARGET, "quotes:progress for item {} not sent: {}", item.id, e.what());
    }
}

// Nothing could be downloaded: every item, in the given order, fails with the cause (after
// the client's prefix unless the failure lies elsewhere).
std::vector<models::QuoteResultOut> fail_every_item(
    const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& server_list, const std::string& cause,
    const QuoteProgressSink& progress,
    std::string_view prefix = "Failed to initialize HTTP client: ") {
    QuoteServerMap servers;
    for (const auto& s : server_list) servers.insert_or_assign(s.name, s);
    std::vector<models::QuoteResultOut> results;
    results.reserve(items.size());
    for (const auto& item : items) {
        std::optional<std::string> url;
        if (item.server_id) {
            if (auto found = servers.find(*item.server_id); found != servers.end())
                url = native_utils::build_quote_url(found->second.url, item.symbol);
        }
        log_quote_fetch_failure(item.name, url, 0, cause);
        models::QuoteResultOut r;
        r.symbol = item.symbol;
        r.timestamp = native_utils::now_utc_timestamp_millis_zero();
        r.error = std::string(prefix) + cause;
        progress(item, r);
        results.push_back(std::move(r));
    }
    return results;
}

// Unregisters the run however the run ends.
struct FinishRun {
    std::uint64_t run_id;
    ~FinishRun() { finish_quote_fetch_run(run_id); }
};

// The Total after a run whose stored quotes asked for it; never into another portfolio than
// the run's (the user may have switched meanwhile).
void refresh_deferred_total(db_store::AppHandle& app, RunConnection& connection,
                            const item_ops::OpsSettings& settings) {
    connection.with([&](const RunConnection::Lent& conn) {
        if (!conn) return;
        if (auto r = native_utils::upsert_total_investment_snapshot(
                **conn, settings.disable_intraday_quote_storage);
            !r) {
            logging::error(LOG_TARGET, "failed to update total investment snapshot: {}", r.error());
        }
        clear_quote_metrics_cache("fetch_quote");
        portfolio_ops::schedule_portfolio_flush_after_change(app, "fetch_quote");
    });
}

}  // namespace

std::vector<models::QuoteResultOut> fetch_and_store_quotes_with_request(
    db_store::AppHandle& app, const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers, std::optional<std::string> request_id) {
    // The portfolio as it is now: results are stored only if it is still the active one,
    // unchanged, when each download ends.
    std::expected<std::filesystem::path, std::string> path = db_store::portfolio_db_path(app);
    const std::uint64_t generation = path ? db_store::portfolio_generation(*path) : 0;

    auto run = begin_quote_fetch_run(std::move(request_id));
    const std::uint64_t run_id = run->run_id;
    FinishRun finish{run_id};

    std::vector<std::string> labels;
    labels.reserve(items.size());
    for (const auto& item : items)
        labels.push_back(
            fmt::format("{}:'{}':{}", item.id, item.name, item.server_id.value_or("<none>")));

    const item_ops::OpsSettings settings = item_ops::read_ops_settings();

    logging::info(LOG_TARGET, "quote-update-run={} initializing HTTP client", run_id);
    const QuoteDownloadServices downloads = quote_download_services();
    std::expected<PageGetter, std::string> client =
        downloads.make_client ? downloads.make_client()
                              : std::unexpected(download_service_missing("make_client"));
    logging::info(LOG_TARGET,
                  "fetching quotes for {} items (max parallel {})... run_id={} items=[{}]",
                  items.size(), MAX_PARALLEL_QUOTE_DOWNLOADS, run_id, fmt::join(labels, ", "));

    QuoteProgressSink progress = [run](const models::InvestmentItem& item,
                                       const models::QuoteResultOut& result) {
        emit_progress(run->request_id, item, result);
    };
    if (!client) return fail_every_item(items, servers, client.error(), progress);
    if (!path) return fail_every_item(items, servers, path.error(), progress);

    QuoteRunContext context(run, servers, std::move(*client), downloads.sidecar, {}, progress);
    // The Total rests on every held item's latest quote: it is worked out once when the run's
    // quotes are stored, not once per stored quote (that made a run quadratic in its items).
    // Conversions read the items' own quotes, never the Total, so nothing in the run needs it
    // earlier.
    std::atomic<bool> total_due{false};
    RunConnection connection(app, *path, generation);
    const QuoteStoreTarget target{.app = &app,
                                  .path = *path,
                                  .generation = generation,
                                  .settings = settings,
                                  .total_due = &total_due,
                                  .servers = &context.servers,
                                  .run_id = run_id,
                                  .connection = &connection};
    context.store = [&target](const models::InvestmentItem& item, QuoteFetchOutcome outcome,
                              std::uint64_t elapsed_ms) {
        return store_fetched_quote(target, item, std::move(outcome), elapsed_ms);
    };
    auto results = run_quote_phases(context, items);
    if (total_due) refresh_deferred_total(app, connection, settings);
    // The pages are gone: hand their memory back to the system rather than keep it in the
    // download threads' allocator arenas until the next run.
    malloc_trim(0);
    return results;
}

std::vector<models::QuoteResultOut> fetch_and_store_quotes(
    db_store::AppHandle& app, const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers) {
    return fetch_and_store_quotes_with_request(app, items, servers, std::nullopt);
}

}  // namespace morrowdesk::quote_ops
