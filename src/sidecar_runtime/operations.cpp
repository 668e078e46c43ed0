// The one runtime operation that may run at a time, its cancel flag and its progress event.

#include <chrono>
#include <ctime>
#include <mutex>

#include "models/sidecar_codec.hpp"
#include "platform/platform.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace {

// Keeps the id of the running runtime operation, the flag that asks it to stop and the code that
// reports its progress. An operation registers with try_start_operation, which refuses a second
// one, and polls check_cancelled_for_operation; cancel_js_runtime_install only raises the flag.
// The id is read and written under the mutex, while the flag is atomic and read without it.
// ActiveJsRuntimeOperationGuard clears both at the end, so the next operation does not start out
// cancelled.
std::mutex ACTIVE_MUTEX;
std::optional<std::string> ACTIVE;
std::atomic<bool> FLAG{false};

constexpr std::string_view PROGRESS_EVENT = "js-runtime-progress";

}  // namespace

std::string next_operation_id() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 instead of a minus sign; 1700000000000 ms gives
    // "jsrt-1700000000000".
    return "jsrt-" + std::to_string(ms < 0 ? 0 : ms);
}

bool try_start_operation(const std::string& operation_id) {
    std::lock_guard lock(ACTIVE_MUTEX);
    // Test and assignment share one lock, so of two callers at once only one gets true.
    if (ACTIVE) return false;
    ACTIVE = operation_id;
    return true;
}

std::optional<std::string> take_active_operation_id() {
    std::lock_guard lock(ACTIVE_MUTEX);
    return std::exchange(ACTIVE, std::nullopt);
}

std::optional<std::string> js_runtime_active_operation() {
    std::lock_guard lock(ACTIVE_MUTEX);
    return ACTIVE;
}

std::atomic<bool>& js_runtime_cancel_flag() { return FLAG; }

ActiveJsRuntimeOperationGuard::~ActiveJsRuntimeOperationGuard() {
    std::lock_guard lock(ACTIVE_MUTEX);
    // Another operation's id means this one was already released, and its successor's id and flag
    // stay untouched. An empty ACTIVE goes on, because check_cancelled_for_operation drops the id
    // but leaves the flag raised for this destructor to clear.
    if (ACTIVE && *ACTIVE != id_) return;
    ACTIVE.reset();
    FLAG.store(false);
}

models::JsRuntimeCancelResult cancel_js_runtime_install() {
    std::optional<std::string> active = js_runtime_active_operation();
    if (!active) return {.accepted = false, .operation_id = std::nullopt};
    // The work stops when the operation next looks at the flag, so accepted means asked, not
    // finished.
    FLAG.store(true);
    return {.accepted = true, .operation_id = std::move(active)};
}

std::optional<models::JsRuntimeOperationResult> check_cancelled_for_operation(
    const std::string& operation_id, std::string_view operation, std::string_view cancel_message) {
    if (!FLAG.load()) return std::nullopt;
    // The event goes out before the lock is taken, so code it runs may ask for the active
    // operation without a deadlock.
    emit_js_runtime_progress_with_bytes(operation_id, operation, "cancelled", std::nullopt,
                                        std::nullopt, std::nullopt, cancel_message, std::nullopt,
                                        std::string("SR_CANCELLED"));
    {
        std::lock_guard lock(ACTIVE_MUTEX);
        // An id that another operation has since set is left alone.
        if (ACTIVE == operation_id) ACTIVE.reset();
    }
    return models::JsRuntimeOperationResult{.status = "cancelled",
                                            .operation_id = operation_id,
                                            .runtime_version = std::nullopt,
                                            .error_code = "SR_CANCELLED",
                                            .error_message = std::string(cancel_message)};
}

std::string now_utc_timestamp_millis_zero() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    // The fraction is a fixed .000 because the time is cut to whole seconds. The text is 24
    // characters, well inside the buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

void emit_js_runtime_progress_with_bytes(const std::string& operation_id,
                                         std::string_view operation, std::string_view phase,
                                         std::optional<double> percent,
                                         std::optional<std::uint64_t> transferred_bytes,
                                         std::optional<std::uint64_t> total_bytes,
                                         std::string_view message,
                                         const std::optional<std::string>& runtime_version,
                                         const std::optional<std::string>& error_code) {
    models::JsRuntimeProgressOut out{.operation_id = operation_id,
                                     .operation = std::string(operation),
                                     .phase = std::string(phase),
                                     .percent = percent,
                                     .transferred_bytes = transferred_bytes,
                                     .total_bytes = total_bytes,
                                     .message = std::string(message),
                                     .runtime_version = runtime_version,
                                     .error_code = error_code,
                                     .timestamp = now_utc_timestamp_millis_zero()};
    // The record is written as text and parsed again to get a JSON value; ordered_json keeps the
    // keys in written order.
    platform::emit_event(PROGRESS_EVENT, nlohmann::ordered_json::parse(models::write_record(out)));
}

}  // namespace morrowdesk::sidecar_runtime
