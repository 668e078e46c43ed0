// The progress of an upload-side Drive operation: one event per step for the dialog, and one
// log line per step except the per-chunk ones.

#include <nlohmann/json.hpp>

#include "drive_sync/drive_sync.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::drive_sync::upload {

void upload_progress(std::string_view operation_id, std::string_view phase,
                     std::uint64_t transferred, std::optional<std::uint64_t> total,
                     std::string_view message) {
    if (phase != "uploading") {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive upload phase={} operation_id={} transferred_bytes={} "
                      "total_bytes={}",
                      phase, quoted_text(operation_id), transferred,
                      total ? "Some(" + std::to_string(*total) + ")" : std::string("None"));
    }
    nlohmann::ordered_json payload;
    payload["direction"] = "upload";
    payload["message"] = message;
    payload["operationId"] = operation_id;
    payload["phase"] = phase;
    payload["totalBytes"] =
        total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    payload["transferredBytes"] = transferred;
    try {
        platform::emit_event("drive:transfer-progress", payload);
    } catch (...) {
        // The progress is informative only; the transfer goes on.
    }
}

}  // namespace morrowdesk::drive_sync::upload
