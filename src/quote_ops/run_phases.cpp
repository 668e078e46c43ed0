// The item tasks of a quote update run: a pool of download workers and one storing thread,
// permits, cancellation check points and result order.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/page.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

constexpr std::string_view PHASES_LOG_TARGET = "app_lib::quote_ops";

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
                  base::quoted_for_log(*result.error));
}

// An item whose download passed check point 3, on its way to the run's storing thread.
struct Downloaded {
    std::size_t index = 0;
    QuoteFetchOutcome outcome;
    std::uint64_t elapsed_ms = 0;
};

// One item up to its download: check points before and after taking a permit and after the
// download. A cancelled item ends here with its result; a downloaded one goes on to storing.
std::variant<models::QuoteResultOut, Downloaded> download_item(QuoteRunContext& ctx,
                                                               const models::InvestmentItem& item,
                                                               std::size_t index) {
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
        // The permit covers the download only: storing happens on the run's storing thread
        // while the next download already runs.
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
    if (ctx.run->is_cancelled()) return cancelled();
    return Downloaded{index, std::move(*downloaded), elapsed};
}

// The rest of a downloaded item: store, event and the closing log line.
models::QuoteResultOut store_item(QuoteRunContext& ctx, const models::InvestmentItem& item,
                                  QuoteFetchOutcome outcome, std::uint64_t elapsed) {
    StoredQuote stored = ctx.store ? ctx.store(item, std::move(outcome), elapsed)
                                   : StoredQuote{std::move(outcome.result), true};
    if (stored.emit_event && ctx.progress) ctx.progress(item, stored.result);
    if (stored.log_outcome) log_item_outcome(ctx.run->run_id, item, stored.result);
    return std::move(stored.result);
}

void log_abnormal_end(const models::InvestmentItem& item, const std::exception& e) {
    // A task that ends abnormally contributes no result.
    logging::error(PHASES_LOG_TARGET, "quote task for '{}' ended abnormally: {}", item.name,
                   e.what());
}

// Downloaded items in the order their downloads ended, for the one storing thread.
class StoreQueue {
public:
    void push(Downloaded d) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(d));
        }
        changed_.notify_one();
    }
    // After the last push: pop() answers nothing once the queue is empty.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    std::optional<Downloaded> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        Downloaded d = std::move(queue_.front());
        queue_.pop_front();
        return d;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Downloaded> queue_;
    bool closed_ = false;
};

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
    // At most MAX_PARALLEL_QUOTE_DOWNLOADS workers take the items in order and download them
    // (downloads and the sidecar block their thread); one thread stores what they downloaded,
    // as the run's connection takes one store at a time anyway. Each item's result goes to its
    // own slot, so the list is in item order whatever order the downloads ended in.
    std::vector<std::optional<models::QuoteResultOut>> slots(items.size());
    StoreQueue downloaded;
    std::atomic<std::size_t> next{0};
    {
        // With the run's page: what it stores counts as that page's change.
        std::jthread storer(platform::with_current_page([&] {
            while (auto d = downloaded.pop()) {
                const auto& item = items[d->index];
                try {
                    slots[d->index] =
                        store_item(context, item, std::move(d->outcome), d->elapsed_ms);
                } catch (const std::exception& e) {
                    log_abnormal_end(item, e);
                }
            }
        }));
        // Also when starting a worker fails: the storer ends once the queue is drained.
        struct CloseAtEnd {
            StoreQueue& queue;
            ~CloseAtEnd() { queue.close(); }
        } close_at_end{downloaded};
        {
            std::vector<std::jthread> workers;
            const std::size_t count = std::min(items.size(), MAX_PARALLEL_QUOTE_DOWNLOADS);
            workers.reserve(count);
            for (std::size_t w = 0; w < count; ++w) {
                workers.emplace_back([&] {
                    for (std::size_t i = next++; i < items.size(); i = next++) {
                        try {
                            auto r = download_item(context, items[i], i);
                            if (auto* d = std::get_if<Downloaded>(&r))
                                downloaded.push(std::move(*d));
                            else
                                slots[i] = std::move(std::get<models::QuoteResultOut>(r));
                        } catch (const std::exception& e) {
                            log_abnormal_end(items[i], e);
                        }
                    }
                });
            }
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
