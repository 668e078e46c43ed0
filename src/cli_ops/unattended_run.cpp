// The unattended run: imports, quote update and exports in one fixed order against the active
// portfolio, then the write-back of its working copy.

#include <mutex>
#include <system_error>

#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "file_io/file_io.hpp"
#include "item_ops/item_ops.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sqlite_db/sqlite_db.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::cli_ops {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

// A write-back that did not reach the file fails the run: the document would otherwise lack
// what the run reported as done.
Result export_active_working_copy(db_store::AppHandle& app) {
    std::lock_guard lock(portfolio_ops::portfolio_flush_execution_lock());
    MD_ASSIGN_OR_RETURN(
        auto outcome, workspace_store::export_active(app, workspace_store::ExportMode::Automatic));
    if (outcome == workspace_store::ExportOutcome::ChangedOutside) {
        const auto document = workspace_store::active_document_path(app);
        return std::unexpected(
            workspace_store::document_changed_error(document.value_or(fs::path())) +
            "; the changes of this run were not written to it");
    }
    return {};
}

// The active document as the interactive start leaves it: a file changed by another program is
// imported again into a working copy without unsaved changes, so the steps work on what the file
// holds. When the copy has unsaved changes as well, only the user can choose between the two;
// no step may add to either.
Result prepare_active_document(db_store::AppHandle& app) {
    const auto document = workspace_store::active_document_path(app);
    if (!document) return {};
    std::error_code ec;
    // A document gone while its working copy remains is written anew by the write-back.
    if (!fs::exists(*document, ec)) return {};
    if (auto prepared = workspace_store::prepare_for_activation(app, *document); !prepared) {
        return prepared;
    }
    const auto entry = workspace_store::find_existing(app, *document);
    if (entry && workspace_store::is_paused(entry->id)) {
        return std::unexpected(
            workspace_store::document_changed_error(*document) +
            " while its working copy has unsaved changes; open it in Morrowdesk to choose which "
            "version to keep");
    }
    return {};
}

struct HookSlot {
    std::mutex mutex;
    CliRunHooksForTesting hooks;
};
HookSlot& hook_slot() {
    static HookSlot s;
    return s;
}
CliRunHooksForTesting hooks() {
    std::lock_guard lock(hook_slot().mutex);
    return hook_slot().hooks;
}

}  // namespace

void set_cli_run_hooks_for_testing(CliRunHooksForTesting h) {
    std::lock_guard lock(hook_slot().mutex);
    hook_slot().hooks = std::move(h);
}

Result run_cli_update_action(db_store::AppHandle& app) {
    std::vector<models::InvestmentItem> items;
    for (auto& item : item_ops::list_items_with_context(app, "run_cli_update_action")) {
        if (item.server_id) items.push_back(std::move(item));
    }
    const auto servers = app_state_ops::list_servers();
    const auto fetch = hooks().fetch_and_store_quotes;
    const auto results =
        fetch ? fetch(app, items, servers) : quote_ops::fetch_and_store_quotes(app, items, servers);

    // A result that carries an error failed even with values: its quote was not stored.
    const auto failed = std::ranges::count_if(
        results, [](const models::QuoteResultOut& r) { return !r.price || r.error; });
    if (failed > 0) {
        return std::unexpected("quote update completed with " + std::to_string(failed) +
                               " failed items");
    }
    logging::info(TARGET, "CLI --update completed successfully");
    return {};
}

std::expected<std::string, std::string> derive_quotes_export_path_from_portfolio(
    const std::string& document) {
    std::string text = document;
    // "dir/" names "dir", as a path's last component.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path path(text);
    if (!path.has_relative_path()) {
        return std::unexpected(
            std::string("failed to derive export path from portfolio: missing parent directory"));
    }
    const std::string name = path.filename().string();
    const std::string stem = path.stem().string();
    if (name == "." || name == ".." || stem.empty() || !base::is_valid_utf8(stem)) {
        return std::unexpected(
            std::string("failed to derive export path from portfolio: invalid file name"));
    }
    return (path.parent_path() / (stem + ".quotes.csv")).string();
}

Result run_cli_actions_inner(db_store::AppHandle& app, const CliOptions& options) {
    // A document that does not exist would send every step to the default portfolio instead.
    if (options.file) {
        if (auto too_long = base::path_too_long(*options.file)) {
            return std::unexpected("failed to open portfolio file " + *options.file + ": " +
                                   *too_long);
        }
        std::error_code ec;
        if (!fs::exists(fs::path(*options.file), ec)) {
            return std::unexpected("portfolio file does not exist: " + *options.file);
        }
        MD_TRY(file_io::require_regular_file(*options.file));
    }
    if (auto prepared = prepare_active_document(app); !prepared) {
        return prepared;
    }
    if (options.import_quotes_csv) {
        if (auto r = run_cli_quote_import_action(app, *options.import_quotes_csv); !r) return r;
    }
    if (options.import_transactions_csv) {
        if (auto r = run_cli_transactions_import_action(app, *options.import_transactions_csv);
            !r) {
            return r;
        }
    }
    if (options.update) {
        if (auto r = run_cli_update_action(app); !r) return r;
    }
    if (options.export_quotes_csv) {
        if (auto r = run_cli_quote_export_action(app, *options.export_quotes_csv); !r) return r;
    }
    if (options.export_transactions_csv) {
        if (auto r = run_cli_transaction_export_action(app, *options.export_transactions_csv); !r) {
            return r;
        }
    }
    if (options.export_quotes_csv_next_to_file) {
        if (!options.file) {
            return std::unexpected(
                std::string("--export-quotes-csv-next-to-file requires --file <path>"));
        }
        MD_ASSIGN_OR_RETURN(auto target, derive_quotes_export_path_from_portfolio(*options.file));
        if (auto r = run_cli_quote_export_action(app, target); !r) return r;
    }
    return {};
}

Result run_cli_actions(db_store::AppHandle& app, const CliOptions& options) {
    Result outcome = run_cli_actions_inner(app, options);
    // Always: the steps that succeeded before a failure have changed the working copy.
    logging::info(TARGET, "file_io: cli exit save start");
    const auto write_back = hooks().write_back;
    Result written = write_back ? write_back(app) : export_active_working_copy(app);
    if (!outcome) return outcome;
    return written;
}

}  // namespace morrowdesk::cli_ops
