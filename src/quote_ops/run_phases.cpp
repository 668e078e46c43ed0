// The item tasks of a quote update run: permits, cancellation check points and result order.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

constexpr std::string_view PHASES_LOG_TARGET = "app_lib::quote_ops";

// Text in double quotes with backslash escapes, so an error that spans lines or holds quotes
// stays one readable log field.
std::string escaped_for_log(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

void log_item_outcome(std::uint64_t run_id, const models::InvestmentItem& item,
                      const models::QuoteResultOut& result) {
    if (!result.error) {
        logging::info(PHASES_LOG_TARGET,
                      "quote-update-run={} quote update finished item='{}' price={}", run_id,
                      item.name,
                      result.price ? native_utils::format_debug_number(*result.price) : "n/a");
        return;
    }
    logging::info(PHASES_LOG_TARGET,
                  "quote-update-run={} quote update failed item='{}' item_id={} price={} error={}",
                  run_id, item.name, item.id,
                  result.price ? native_utils::format_debug_number(*result.price) : "None",
                  escaped_for_log(*result.error));
}

// One item: check points before and after taking a permit and after the download.
std::optional<models::QuoteResultOut> run_item_task(QuoteRunContext& ctx,
                                                    const models::InvestmentItem& item) {
    const auto run_id = ctx.run->run_id;
    logging::info(PHASES_LOG_TARGET, "quote-update-run={} starting item='{}' item_id={} server={}",
                  run_id, item.name, item.id, item.server_id.value_or(""));
    auto cancelled = [&] {
        auto r = cancelled_quote_result(item.symbol);
        if (ctx.progress) ctx.progress(item, r);
        return r;
    };
    if (ctx.run->is_cancelled()) return cancelled();
    std::optional<QuoteFetchOutcome> downloaded;
    std::uint64_t elapsed = 0;
    {
        // The permit covers the download only: storing waits for the run's connection, and a
        // permit held meanwhile would keep the next download from starting.
        ctx.acquire_permit();
        struct Release {
            QuoteRunContext& c;
            ~Release() { c.release_permit(); }
        } release{ctx};
        if (ctx.run->is_cancelled()) return cancelled();
        const auto start = std::chrono::steady_clock::now();
        // A cancelled run also stops a page the sidecar is still rendering.
        downloaded = fetch_quote_for_item(item, ctx.servers, ctx.get, ctx.sidecar,
                                          [&ctx] { return ctx.run->is_cancelled(); });
        elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    }
    QuoteFetchOutcome outcome = std::move(*downloaded);
    if (ctx.run->is_cancelled()) return cancelled();
    StoredQuote stored = ctx.store ? ctx.store(item, std::move(outcome), elapsed)
                                   : StoredQuote{std::move(outcome.result), true};
    if (stored.emit_event && ctx.progress) ctx.progress(item, stored.result);
    if (stored.log_outcome) log_item_outcome(run_id, item, stored.result);
    return std::move(stored.result);
}

}  // namespace

// A counting semaphore of the run's permits, shared by both phases.
struct QuoteRunContext::Permits {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t available = MAX_PARALLEL_QUOTE_DOWNLOADS;
};

QuoteRunContext::QuoteRunContext(std::shared_ptr<QuoteFetchRun> run_,
                                 const std::vector<models::QuoteServer>& server_list,
                                 PageGetter get_, SidecarRunner sidecar_, QuoteStoreStep store_,
                                 QuoteProgressSink progress_)
    : run(std::move(run_)),
      get(std::move(get_)),
      sidecar(std::move(sidecar_)),
      store(std::move(store_)),
      progress(std::move(progress_)),
      permits_(std::make_unique<Permits>()) {
    for (const auto& s : server_list) servers.insert_or_assign(s.name, s);
}

QuoteRunContext::~QuoteRunContext() = default;

void QuoteRunContext::acquire_permit() {
    std::unique_lock lock(permits_->mutex);
    permits_->freed.wait(lock, [&] { return permits_->available > 0; });
    --permits_->available;
}

void QuoteRunContext::release_permit() {
    {
        std::lock_guard lock(permits_->mutex);
        ++permits_->available;
    }
    permits_->freed.notify_one();
}

std::vector<models::QuoteResultOut> fetch_and_store_quotes_phase(
    QuoteRunContext& context, const std::vector<models::InvestmentItem>& items) {
    // Every item gets its own task at once; the permits decide how many download. Downloads
    // and the sidecar block their thread, so each task has one.
    std::vector<std::optional<models::QuoteResultOut>> slots(items.size());
    {
        std::vector<std::jthread> tasks;
        tasks.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            tasks.emplace_back([&, i] {
                try {
                    slots[i] = run_item_task(context, items[i]);
                } catch (const std::exception& e) {
                    // A task that ends abnormally contributes no result.
                    logging::error(PHASES_LOG_TARGET, "quote task for '{}' ended abnormally: {}",
                                   items[i].name, e.what());
                }
            });
        }
    }
    std::vector<models::QuoteResultOut> results;
    results.reserve(items.size());
    for (auto& s : slots)
        if (s) results.push_back(std::move(*s));
    return results;
}

std::vector<models::QuoteResultOut> run_quote_phases(
    QuoteRunContext& context, const std::vector<models::InvestmentItem>& items) {
    std::vector<models::InvestmentItem> plain, converted;
    for (const auto& item : items)
        (item.currency_conversion_enabled ? converted : plain).push_back(item);
    auto results = fetch_and_store_quotes_phase(context, plain);
    // The second phase starts only now, so conversion rates stored in the first are read.
    auto second = fetch_and_store_quotes_phase(context, converted);
    results.insert(results.end(), std::make_move_iterator(second.begin()),
                   std::make_move_iterator(second.end()));
    std::size_t succeeded = 0, cancelled = 0, failed = 0;
    for (const auto& r : results) {
        if (r.price)
            ++succeeded;
        else if (r.error == "Cancelled")
            ++cancelled;
        else
            ++failed;
    }
    const auto run_id = context.run->run_id;
    if (context.run->is_cancelled())
        logging::info(PHASES_LOG_TARGET,
                      "quote-update-run={} cancelled: succeeded={} failed/skipped={} "
                      "cancelled={} total={}",
                      run_id, succeeded, failed, cancelled, results.size());
    else
        logging::info(PHASES_LOG_TARGET,
                      "quote-update-run={} completed: succeeded={} failed/skipped={} total={}",
                      run_id, succeeded, failed, results.size());
    return results;
}

}  // namespace morrowdesk::quote_ops
