/*
 * Decides which portfolio the application starts with and activates it on the way. The steps run
 * in a fixed order (launch file, saved list, sample, new portfolio), and the first one that
 * activates a document ends the search. The settings are the state the steps share: each helper
 * reads them afresh and writes its change back, so an entry dropped by one step is gone for the
 * next. A launch or saved entry that fails to activate is dropped, unless its error carries the
 * busy marker; then it is kept and becomes the plan.
 */
#include "portfolio_ops/startup_plan.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/file_checks.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/writeback.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace fs = std::filesystem;
using Plan = StartupPortfolioPlan;
using PlanResult = std::expected<Plan, std::string>;

namespace {

using detail::BUSY_MARKER;
using detail::file_exists;
using detail::os_error_text;

// Counts files that exist, not candidates: with 12 candidates of which the first 3 are missing,
// the other 9 all stay.
constexpr std::size_t SAVED_LIST_LIMIT = 10;

// The rebuild's result is ignored; the plan checked up front that one is installed.
void refresh_menu(const DocumentEdges& edges) { (void)edges.refresh_menu(); }

std::unexpected<std::string> startup_not_installed(std::string_view name) {
    return std::unexpected("startup service `" + std::string(name) + "` is not installed");
}

Plan open_existing(const std::string& path, std::string_view source) {
    return Plan{"openExisting", path, std::string(source)};
}

// Step 2: the last portfolio and the recent list, trimmed, de-duplicated, existing, at most 10.
std::expected<std::vector<std::string>, std::string> clean_saved_list() {
    // Example: last is B, the recent list is A, B, C, and A is missing. The candidates become B,
    // A, C and the cleaned list B, C; this differs from the stored list, so the settings are
    // written with B still as the last portfolio.
    models::AppSettings settings = settings_store::read_settings();
    std::vector<std::string> candidates;
    // Trims before it compares, so the same path with stray spaces counts once. The comparison is
    // of exact text: two spellings of one file stay two entries. The first occurrence keeps its
    // place.
    auto add = [&](const std::string& raw) {
        std::string t(base::trim_unicode_whitespace(raw));
        if (t.empty()) return;
        for (const auto& c : candidates)
            if (c == t) return;
        candidates.push_back(std::move(t));
    };
    // Added ahead of the recent list, so the last portfolio is the first one tried even when it
    // stands further down in that list.
    if (settings.last_portfolio_path) add(*settings.last_portfolio_path);
    if (settings.recent_portfolios)
        for (const auto& e : *settings.recent_portfolios) add(e);

    std::vector<std::string> cleaned;
    for (const auto& c : candidates) {
        // Checked before file_exists, so once the list is full the remaining paths are not looked
        // up on disk.
        if (cleaned.size() >= SAVED_LIST_LIMIT) break;
        if (file_exists(c)) cleaned.push_back(c);
    }
    // The last portfolio follows the head of the cleaned list, and becomes none when no saved file
    // is left.
    std::optional<std::string> new_last;
    if (!cleaned.empty()) new_last = cleaned.front();
    // Writes only when something changed. An absent recent list counts as a change even if nothing
    // was found, and is then stored as an empty list.
    if (!settings.recent_portfolios || *settings.recent_portfolios != cleaned ||
        settings.last_portfolio_path != new_last) {
        settings.recent_portfolios = cleaned;
        settings.last_portfolio_path = new_last;
        MD_TRY(settings_store::write_settings(settings));
    }
    return cleaned;
}

// An absent and an empty folder are treated alike, and the next choice is taken. The last one is a
// relative path, so it depends on the process's current directory.
fs::path sample_folder(const StartupFolders& f) {
    if (f.documents && !f.documents->empty()) return *f.documents / "Portfolios";
    if (f.home && !f.home->empty()) return *f.home / "Documents" / "Portfolios";
    return fs::path("Documents") / "Portfolios";
}

// Step 4. Answers none when the sample step gives nothing to open.
std::expected<std::optional<Plan>, std::string> try_sample(db_store::AppHandle& app,
                                                           const DocumentEdges& edges,
                                                           const StartupFolders& folders) {
    const fs::path target = sample_folder(folders) / SAMPLE_PORTFOLIO_FILE;
    // A sample already in place is opened as it is, so a later start does not overwrite the user's
    // edits with the bundled copy.
    if (!file_exists(target)) {
        // No resource folder, or no sample in it, is not an error: none sends the plan on to a new
        // portfolio. Failures to create the folder or copy the file below do end the plan with an
        // error.
        if (!folders.resources) return std::optional<Plan>{};
        const fs::path candidates[] = {
            *folders.resources / "resources" / "portfolios" / SAMPLE_PORTFOLIO_FILE,
            *folders.resources / "portfolios" / SAMPLE_PORTFOLIO_FILE};
        // Points into the candidates array above; the first existing file wins.
        const fs::path* source = nullptr;
        for (const auto& c : candidates) {
            if (file_exists(c)) {
                source = &c;
                break;
            }
        }
        if (source == nullptr) return std::optional<Plan>{};
        const fs::path folder = target.parent_path();
        if (folder.empty()) {
            return std::unexpected(fmt::format(
                "failed to resolve sample portfolio directory for {}", target.string()));
        }
        std::error_code ec;
        // Creates missing parents too; a folder that already exists leaves the error code clear.
        fs::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(fmt::format("failed to create sample portfolio directory {}: {}",
                                               folder.string(), os_error_text(ec)));
        }
        fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("failed to copy bundled sample portfolio from {} to {}: {}",
                            source->string(), target.string(), os_error_text(ec)));
        }
        // Side files left from an earlier database of the same name do not belong to the fresh
        // copy, and SQLite could apply their contents to it. They must go before the activation
        // below opens the file.
        MD_TRY(clear_sqlite_sidecars(target));
        logging::info(LOG_TARGET,
                      "prepare_startup_portfolio: copied bundled sample portfolio to {}",
                      target.string());
    }
    const std::string path = target.string();
    // A sample that fails to activate is logged and dropped from the saved entries, and the plan
    // goes on to a new portfolio instead of failing.
    if (auto r = activate_portfolio_path(app, edges, path); !r) {
        logging::warn(LOG_TARGET,
                      "prepare_startup_portfolio: failed to activate sample portfolio {}: {}", path,
                      r.error());
        remove_recent_portfolio_entry(edges, path);
        return std::optional<Plan>{};
    }
    refresh_menu(edges);
    return std::optional<Plan>{open_existing(path, "sample")};
}

}  // namespace

// Turns the platform's empty paths into none, the form in which try_sample tests for a resource
// folder.
StartupFolders default_startup_folders() {
    const platform::Folders f = platform::resolve_folders();
    StartupFolders out;
    if (!f.documents_dir.empty()) out.documents = f.documents_dir;
    if (!f.home_dir.empty()) out.home = f.home_dir;
    if (fs::path root = platform::resource_root(); !root.empty()) out.resources = std::move(root);
    return out;
}

void remove_recent_portfolio_entry(const DocumentEdges& edges, const std::string& path) {
    models::AppSettings settings = settings_store::read_settings();
    std::vector<std::string> recent =
        settings.recent_portfolios.value_or(std::vector<std::string>{});
    const std::size_t before = recent.size();
    // Removes every entry with exactly this text, so a duplicate does not survive.
    std::erase(recent, path);
    const bool last_matches = settings.last_portfolio_path == path;
    // Nothing matched: no settings write and no menu rebuild.
    if (recent.size() == before && !last_matches) return;
    // With last A and recent A, B, dropping A leaves B in both places; dropping B leaves A as
    // last. The first entry has to be read here, before the list is moved into the settings below.
    if (last_matches) {
        settings.last_portfolio_path =
            recent.empty() ? std::nullopt : std::optional<std::string>(recent.front());
    }
    settings.recent_portfolios = std::move(recent);
    if (auto r = settings_store::write_settings(settings); !r) {
        logging::warn(LOG_TARGET, "portfolio_ops: failed to remove recent portfolio entry: {}",
                      r.error());
        // The stored list is unchanged, so a menu rebuild would have nothing new to show.
        return;
    }
    if (!edges.refresh_menu) {
        logging::error(LOG_TARGET, "startup service `refresh_menu` is not installed");
        return;
    }
    if (auto r = edges.refresh_menu(); !r) {
        logging::warn(LOG_TARGET,
                      "portfolio_ops: failed to refresh app menu after removing recent entry: {}",
                      r.error());
    }
}

PlanResult keep_busy_startup_portfolio(const DocumentEdges& edges, const std::string& path,
                                       std::string_view source, std::string_view error) {
    // Checked here as well because this function can be called without prepare_startup_portfolio,
    // and refresh_menu below calls the edge without a test.
    if (auto missing = missing_startup_edge(edges)) return startup_not_installed(*missing);
    logging::warn(LOG_TARGET,
                  "prepare_startup_portfolio: portfolio {} is temporarily busy, keeping it "
                  "active: {}",
                  path, error);
    models::AppSettings settings = settings_store::read_settings();
    // The activation did not succeed, so the document is recorded here; it then stays in the
    // settings for the next start.
    settings_store::track_recent_portfolio(settings, path);
    MD_TRY(settings_store::write_settings(settings));
    refresh_menu(edges);
    return open_existing(path, source);
}

std::optional<std::string_view> missing_startup_edge(const DocumentEdges& edges) {
    // The order decides which name is reported when several edges are unset.
    if (!edges.take_pending_path) return "take_pending_path";
    if (!edges.refresh_menu) return "refresh_menu";
    // Every activation would fail without them, and each failure drops a saved entry.
    return missing_activation_edge(edges);
}

PlanResult prepare_startup_portfolio(db_store::AppHandle& app, const DocumentEdges& edges,
                                     const StartupFolders& folders) {
    // Comes before the pending path is taken, so an incomplete set of edges fails without using up
    // a step.
    if (auto missing = missing_startup_edge(edges)) return startup_not_installed(*missing);
    auto activate = [&](const std::string& path) {
        return activate_portfolio_path(app, edges, path);
    };
    // 1. The portfolio named at launch.
    if (auto launch = edges.take_pending_path()) {
        if (auto too_long = base::path_too_long(*launch)) {
            // Not missing: no call can name it. Said so, then the saved list as for a missing one.
            logging::warn(LOG_TARGET,
                          "prepare_startup_portfolio: ignoring launch request: failed to open "
                          "portfolio file {}: {}",
                          *launch, *too_long);
        } else if (!file_exists(*launch)) {
            // Needs no removal from the settings: clean_saved_list drops paths that do not exist.
            logging::warn(LOG_TARGET,
                          "prepare_startup_portfolio: ignoring launch request for missing file {}",
                          *launch);
        } else if (auto r = activate(*launch); r) {
            // Rebuilt after the activation, which changes the recent list the settings hold.
            refresh_menu(edges);
            return open_existing(*launch, "launch");
        } else if (r.error().find(BUSY_MARKER) != std::string::npos) {
            // The marker is looked for anywhere in the error text. Returning here keeps a locked
            // document from being dropped from the list and replaced by the next candidate.
            return keep_busy_startup_portfolio(edges, *launch, "launch", r.error());
        } else {
            logging::warn(LOG_TARGET,
                          "prepare_startup_portfolio: failed to activate launch-requested "
                          "portfolio {}: {}",
                          *launch, r.error());
            // Must happen before clean_saved_list reads the settings again; otherwise the same
            // file could be tried a second time from the saved list.
            remove_recent_portfolio_entry(edges, *launch);
        }
    }

    // 2. and 3. The saved list, cleaned and written back, then tried in order.
    MD_ASSIGN_OR_RETURN(auto cleaned, clean_saved_list());
    // Runs over its own copy of the list, so removing a failed entry from the settings does not
    // disturb the loop.
    for (const auto& entry : cleaned) {
        auto r = activate(entry);
        if (r) {
            refresh_menu(edges);
            return open_existing(entry, "recent");
        }
        if (r.error().find(BUSY_MARKER) != std::string::npos) {
            return keep_busy_startup_portfolio(edges, entry, "recent", r.error());
        }
        logging::warn(LOG_TARGET,
                      "prepare_startup_portfolio: failed to activate recent portfolio {}: {}",
                      entry, r.error());
        remove_recent_portfolio_entry(edges, entry);
    }

    // 4. The sample portfolio.
    MD_ASSIGN_OR_RETURN(auto sample, try_sample(app, edges, folders));
    // None means that the sample step had nothing it could open, not that it failed.
    if (sample) return *sample;

    // 5. A new portfolio.
    refresh_menu(edges);
    return Plan{"newPortfolio", std::nullopt, std::nullopt};
}

}  // namespace morrowdesk::portfolio_ops
