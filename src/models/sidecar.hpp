/*
 * Plain value records for a script runtime's state, its install progress and outcome, and one page
 * fetch's request and answer. The operation id ties a progress report to the cancel or final
 * result of the same run. The JSON key of each member is set in sidecar_codec.hpp, not here.
 */
#pragma once
// The JavaScript runtime, its installs and the page-rendering sidecar.

#include <cstdint>
#include <optional>
#include <string>

#include "models/retrieval.hpp"

namespace morrowdesk::models {

struct JsRuntimeStatus {
    bool feature_enabled = false;
    bool supported = false;
    std::string state;
    std::string platform;
    std::string source;
    std::string node_command;
    std::optional<std::string> install_path;
};

struct JsRuntimeProgressOut {
    std::string operation_id;
    std::string operation;
    std::string phase;
    std::optional<double> percent;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::string message;
    std::optional<std::string> runtime_version;
    std::optional<std::string> error_code;
    std::string timestamp;
};

struct JsRuntimeCancelResult {
    bool accepted = false;
    std::optional<std::string> operation_id;
};

struct JsRuntimeInstallRequest {
    std::optional<std::string> manifest_url;
    // Three states: absent is distinct from false, and the defaulted comparison tells them apart.
    std::optional<bool> force_reinstall;
    bool operator==(const JsRuntimeInstallRequest&) const = default;
};

struct JsRuntimeOperationResult {
    std::string status;
    std::string operation_id;
    std::optional<std::string> runtime_version;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

struct JsSidecarRequest {
    std::string url;
    bool body_only = true;
    std::optional<std::string> html_selector;
    std::string regex;
    std::string number_format;
};

// `error` present (even "") fails the page fetch.
struct JsSidecarResponse : QuoteExtraction {
    // The defaulted comparison covers the inherited QuoteExtraction part, which holds all the data
    // here, so that base has to stay comparable.
    bool operator==(const JsSidecarResponse&) const = default;
};

struct HealthStatus {
    std::string runtime;
    std::string app_version;
};

}  // namespace morrowdesk::models
