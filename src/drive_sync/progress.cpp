// "drive:transfer-progress": the one event every Drive transfer reports its steps with.

#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::drive_sync {

// Reports a step of a Drive download as a log line and an application event, and checks the ids
// that tie such steps to one operation. emit_drive_transfer_progress logs the step, renders it
// through drive_transfer_progress_json_text and hands the parsed text to the platform. An unknown
// total reads None in the log and null in the event.
std::string optional_total_text(std::optional<std::uint64_t> total) {
    return total ? "Some(" + std::to_string(*total) + ")" : std::string("None");
}

namespace {

nlohmann::ordered_json total_json(std::optional<std::uint64_t> total) {
    return total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The ordered type keeps the keys in the order written here. dump throws when a string is not
// valid UTF-8, so a direct caller has to expect that exception.
std::string drive_transfer_progress_json_text(const DriveTransferProgress& p) {
    nlohmann::ordered_json out = {{"operationId", p.operation_id},
                                  {"direction", p.direction},
                                  {"phase", p.phase},
                                  {"transferredBytes", p.transferred_bytes},
                                  {"totalBytes", total_json(p.total_bytes)},
                                  {"message", p.message}};
    return out.dump();
}

void emit_drive_transfer_progress(std::string_view operation_id, std::string_view phase,
                                  std::uint64_t transferred_bytes,
                                  std::optional<std::uint64_t> total_bytes,
                                  std::string_view message) {
    // Only the first "snapshot" event of a download is logged, so large files do not fill the log.
    if (phase != "snapshot" || transferred_bytes == 0) {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive download phase={} operation_id={} transferred_bytes={} "
                      "total_bytes={}",
                      phase, base::quoted_for_log(operation_id), transferred_bytes,
                      optional_total_text(total_bytes));
    }
    const DriveTransferProgress p{.operation_id = std::string(operation_id),
                                  .direction = "download",
                                  .phase = std::string(phase),
                                  .transferred_bytes = transferred_bytes,
                                  .total_bytes = total_bytes,
                                  .message = std::string(message)};
    // The block also covers rendering and parsing, so a bad string in the message costs one event
    // and a debug line, not the transfer.
    try {
        platform::emit_event(DRIVE_TRANSFER_PROGRESS_EVENT,
                             nlohmann::ordered_json::parse(drive_transfer_progress_json_text(p)));
    } catch (const std::exception& e) {
        logging::debug(LOG_TARGET, "failed to emit Drive transfer progress: {}", e.what());
    }
}

std::expected<void, std::string> validate_transfer_operation_id(std::string_view operation_id) {
    bool ok = !operation_id.empty() && operation_id.size() <= 128;
    // The unsigned type keeps the value passed to isalnum from being negative, and the 0x80 test
    // bars letters a locale may add beyond ASCII. An id such as job_7-a passes; job.7 fails on the
    // dot.
    for (unsigned char c : operation_id)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') ok = false;
    if (!ok) return std::unexpected(std::string("Drive transfer operation ID is invalid"));
    return {};
}

}  // namespace morrowdesk::drive_sync
