/*
 * Binds each record's snake_case members to the camelCase keys of its JSON form.
 * MD_SIDECAR_RECORDS then lists the records once: it is expanded below with MD_CODEC_EXTERN and in
 * sidecar_codec.cpp with MD_CODEC_INSTANCE, so the declarations and the compiled entry points
 * cannot drift apart. A new record needs both a table and a place in that list.
 */
#pragma once
// The codec's field tables of the script runtime and its sidecar. Include this where these records
// are read or written as JSON; their entry points are compiled once, in sidecar_codec.cpp. A new
// member gets its line here as well.

#include "models/codec.hpp"
#include "models/sidecar.hpp"

namespace morrowdesk::models {

MD_RECORD(JsRuntimeStatus, "", req("featureEnabled", &R::feature_enabled),
          req("supported", &R::supported), req("state", &R::state), req("platform", &R::platform),
          req("source", &R::source), req("nodeCommand", &R::node_command),
          opt("installPath", &R::install_path));

// The byte counts are 64-bit, while a JavaScript number is exact only up to 2^53: 9007199254740993
// would round to 9007199254740992. Hence bigint in the TypeScript type.
MD_RECORD(JsRuntimeProgressOut, "", req("operationId", &R::operation_id),
          req("operation", &R::operation), req("phase", &R::phase), opt("percent", &R::percent),
          opt("transferredBytes", &R::transferred_bytes).ts_type("bigint | null"),
          opt("totalBytes", &R::total_bytes).ts_type("bigint | null"), req("message", &R::message),
          opt("runtimeVersion", &R::runtime_version), opt("errorCode", &R::error_code),
          req("timestamp", &R::timestamp));

MD_RECORD(JsRuntimeCancelResult, "", req("accepted", &R::accepted),
          opt("operationId", &R::operation_id));

MD_RECORD(JsRuntimeInstallRequest, "", opt("manifestUrl", &R::manifest_url),
          opt("forceReinstall", &R::force_reinstall));

MD_RECORD(JsRuntimeOperationResult, "", req("status", &R::status),
          req("operationId", &R::operation_id), opt("runtimeVersion", &R::runtime_version),
          opt("errorCode", &R::error_code), opt("errorMessage", &R::error_message));

// bodyOnly is marked req although the struct defaults it to true; that default serves C++ code
// building a request.
MD_RECORD(JsSidecarRequest, "", req("url", &R::url), req("bodyOnly", &R::body_only),
          opt("htmlSelector", &R::html_selector), req("regex", &R::regex),
          req("numberFormat", &R::number_format));

// The members come from QuoteExtraction, so a field added there needs its line here too. An empty
// error must stay distinct from an absent one, since its presence alone fails the fetch.
MD_RECORD(JsSidecarResponse, "", req("bodyLength", &R::body_length).int_named("usize"),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          opt("selectorError", &R::selector_error), opt("raw", &R::raw), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low).also("min"), opt("high", &R::high).also("max"),
          opt("volume", &R::volume), opt("error", &R::error));

MD_RECORD(HealthStatus, "", req("runtime", &R::runtime), req("appVersion", &R::app_version));

// clang-format off
#define MD_SIDECAR_RECORDS(X)                                                  \
    X(JsRuntimeStatus) X(JsRuntimeProgressOut) X(JsRuntimeCancelResult)        \
    X(JsRuntimeInstallRequest) X(JsRuntimeOperationResult) X(JsSidecarRequest) \
    X(JsSidecarResponse) X(HealthStatus)
// clang-format on
MD_SIDECAR_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
