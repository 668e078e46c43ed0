/*
 * Declares the command bodies together with the JSON form of some of their answers. RepairTarget
 * and the two download plan types are brought into the models namespace, where MD_RECORD ties C++
 * members to the keys the front end reads. The bodies take no application handle: those that need
 * one fetch the shared handle themselves, so a caller passes only the command's own arguments.
 * Bodies that can fail report it through Status or Expected.
 */
#pragma once
// Private to command_ops: the rows whose work is more than one call of a module.

#include "command_ops/command_ops.hpp"
#include "drive_sync/answer_codec.hpp"
#include "models/codec.hpp"
#include "models/fwd.hpp"
#include "portfolio_ops/startup_plan_codec.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::command_ops {

// The answer of get_portfolio_repair_target.
struct RepairTarget {
    std::string path;
};

}  // namespace morrowdesk::command_ops

namespace morrowdesk::models {
using command_ops::RepairTarget;  // the record's front-end name is its plain name
MD_RECORD(RepairTarget, "", req("path", &R::path));
using sidecar_runtime::JsRuntimeDownloadPlan;
using sidecar_runtime::JsRuntimeDownloadPlanComponent;
// The key and the member are spelled differently: renaming the member needs a change only on the
// C++ side, whereas renaming the key changes the JSON the front end reads.
MD_RECORD(JsRuntimeDownloadPlanComponent, "", req("name", &R::name),
          req("downloadBytes", &R::download_bytes));
MD_RECORD(JsRuntimeDownloadPlan, "What installing the page-rendering runtime would download.",
          req("platform", &R::platform), req("runtimeVersion", &R::runtime_version),
          req("manifestSource", &R::manifest_source), req("manifestUrl", &R::manifest_url),
          req("totalDownloadBytes", &R::total_download_bytes), req("components", &R::components));
}  // namespace morrowdesk::models

namespace morrowdesk::command_ops::bodies {

models::HealthStatus health_status();
Status open_about();

Expected<drive_sync::DriveConnectionStatus> connect_google_drive();
Status disconnect_google_drive();
// An empty optional in a successful answer means there is no status to give, which is distinct
// from an error.
Expected<std::optional<drive_sync::DriveConnectionStatus>> drive_connection_status();
Expected<std::vector<drive_sync::link_store::DrivePortfolioLink>> list_drive_portfolio_links();
Expected<drive_sync::DriveFilePage> list_drive_files(const OptText& page_token);
// The destination decides whether the file is also stored; without one it is only downloaded and
// returned.
Expected<drive_sync::DriveDownloadedFile> download_drive_portfolio(const std::string& file_id,
                                                                   const std::string& operation_id,
                                                                   const OptText& destination_path);
// replace_linked_local is passed on to the open and also selects the wording of the log entries.
Expected<drive_sync::DriveManagedPortfolioDownload> open_drive_managed_portfolio(
    const std::string& manifest_file_id, const std::string& operation_id,
    const bool& replace_linked_local, const OptText& destination_path);

Expected<drive_sync::upload::DriveSyncAnswer> save_and_link_to_google_drive(
    const std::string& name, const std::string& operation_id);
// Answers the same record type as save_and_link_to_google_drive, so the front end can handle both
// alike.
Expected<drive_sync::upload::DriveSyncAnswer> sync_drive_portfolio(const std::string& operation_id,
                                                                   const OptText& resolution);

Expected<sidecar_runtime::JsRuntimeDownloadPlan> get_js_runtime_download_plan(
    const std::optional<models::JsRuntimeInstallRequest>& request);

// Flushes at once on the caller's thread instead of scheduling another timer.
Status retry_portfolio_flush();
Status resolve_document_conflict(const bool& keep_mine);
Expected<RepairTarget> get_portfolio_repair_target(const std::string& file_path);
Expected<portfolio_ops::StartupPortfolioPlan> prepare_startup_portfolio();

// request_id may be absent; the download then runs without one.
Expected<std::vector<models::QuoteResultOut>> fetch_quotes(
    const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers, const OptText& request_id);
// This body and the two historical ones below take their client from the installed quote download
// services, so start-up must have installed those before they are called.
Expected<models::TestServerResultOut> test_server(const models::QuoteServer& server,
                                                  const std::string& symbol);
Expected<std::vector<models::HistoricalQuoteRowOut>> download_historical_quotes(
    const models::ImportServer& server, const std::string& symbol, const std::string& from,
    const std::string& to, const OptText& item_name);
Expected<models::HistoricalImportTestResultOut> test_historical_import_config(
    const models::ImportServer& server, const std::string& symbol, const std::string& from,
    const std::string& to);

}  // namespace morrowdesk::command_ops::bodies
