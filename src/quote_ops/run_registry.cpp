// The one registered quote update run and its cancellation.
#include <mutex>

#include "models/retrieval.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

// One mutex guards both the id counter and the current run. The run is shared, so a caller still
// working on a replaced or finished run keeps a valid object.
struct QuoteFetchRegistry {
    std::mutex mutex;
    std::uint64_t last_run_id = 0;
    std::shared_ptr<QuoteFetchRun> current;
};

QuoteFetchRegistry QUOTE_FETCH_REGISTRY;

}  // namespace

std::shared_ptr<QuoteFetchRun> begin_quote_fetch_run(std::optional<std::string> request_id) {
    std::lock_guard lock(QUOTE_FETCH_REGISTRY.mutex);
    auto run = std::make_shared<QuoteFetchRun>();
    run->request_id = std::move(request_id);
    run->run_id = ++QUOTE_FETCH_REGISTRY.last_run_id;
    // Starting a run cancels the one before it by setting its flag only; that run stops when its
    // own code next checks the flag.
    if (QUOTE_FETCH_REGISTRY.current) QUOTE_FETCH_REGISTRY.current->cancelled.store(true);
    QUOTE_FETCH_REGISTRY.current = run;
    return run;
}

void finish_quote_fetch_run(std::uint64_t run_id) {
    std::lock_guard lock(QUOTE_FETCH_REGISTRY.mutex);
    // A replaced run may finish late: if run 1 ends after run 2 began, the ids differ and run 2
    // stays registered.
    if (QUOTE_FETCH_REGISTRY.current && QUOTE_FETCH_REGISTRY.current->run_id == run_id)
        QUOTE_FETCH_REGISTRY.current.reset();
}

bool cancel_fetch_quotes(const std::optional<std::string>& request_id) {
    std::lock_guard lock(QUOTE_FETCH_REGISTRY.mutex);
    auto& current = QUOTE_FETCH_REGISTRY.current;
    if (!current) return false;
    // Without a request id the current run is cancelled whatever its own id is.
    if (request_id && current->request_id != request_id) return false;
    current->cancelled.store(true);
    return true;
}

models::QuoteResultOut cancelled_quote_result(std::string symbol) {
    models::QuoteResultOut r;
    r.symbol = std::move(symbol);
    r.timestamp = native_utils::now_utc_timestamp_millis_zero();
    // run_quote_phases and store_on compare against this exact text, so change all of them
    // together.
    r.error = "Cancelled";
    return r;
}

}  // namespace morrowdesk::quote_ops
