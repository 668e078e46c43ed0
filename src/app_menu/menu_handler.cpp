#include <charconv>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app_menu/app_menu.hpp"
#include "app_menu/connection.hpp"
#include "file_io/file_io.hpp"
#include "logging/logging.hpp"
#include "platform/page.hpp"
#include "platform/runtime.hpp"

namespace morrowdesk::app_menu {

namespace {

using Connected = std::expected<MenuPortfolio, std::string>;

// Position of an "Open Recent" entry: unsigned decimal with an optional "+", fitting 64 bits.
std::optional<std::uint64_t> recent_index(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A portfolio action on the connected portfolio; unconnected, it fails by that.
portfolio_ops::SwitchResult call(const Connected& p,
                                 portfolio_ops::SwitchResult (*action)(
                                     db_store::AppHandle&, const portfolio_ops::DocumentEdges&)) {
    if (!p) return std::unexpected(p.error());
    return action(*p->app, *p->edges);
}

void report_failure(const portfolio_ops::SwitchResult& r, std::string_view what,
                    std::string_view action) {
    if (r) return;
    logging::error(LOG_TARGET, "menu {} failed: {}", what, r.error());
    emit_portfolio_action_error(action, r.error());
}

void open_recent(const Connected& p, std::string_view digits) {
    const auto index = recent_index(digits);
    if (!index) return;
    // The position applies to the list as it stands now, not as it was when the menu was built.
    const auto recent = recent_portfolios();
    if (*index >= recent.size()) return;
    const std::string& path = recent[static_cast<std::size_t>(*index)];
    portfolio_ops::SwitchResult r =
        p ? portfolio_ops::open_recent_portfolio(*p->app, *p->edges, path)
          : portfolio_ops::SwitchResult(std::unexpected(p.error()));
    report_failure(r, "open recent", "open");
}

void save_in_background(db_store::AppHandle& app) {
    (void)platform::post_blocking([&app] {
        auto r = portfolio_ops::save_portfolio(app);
        if (r) return;
        // The user stopped waiting for a locked file: nothing to tell.
        if (file_io::error_is_cancelled(r.error())) return;
        logging::error(LOG_TARGET, "menu save portfolio failed: {}", r.error());
        emit_portfolio_action_error("save", r.error());
    });
}

void save(const Connected& p) {
    if (!p) {
        report_failure(std::unexpected(p.error()), "save portfolio", "save");
        return;
    }
    if (portfolio_ops::active_document_text(*p->app)) {
        save_in_background(*p->app);
        return;
    }
    report_failure(call(p, &portfolio_ops::save_portfolio_as), "save portfolio", "save");
}

void toggle_fullscreen() {
    auto host = platform::host();
    if (!host->has_main_window()) {
        logging::error(LOG_TARGET, "main window not found for menu full screen toggle");
        return;
    }
    auto current = host->is_fullscreen();
    if (!current) {
        logging::error(LOG_TARGET, "menu full screen toggle failed: {}", current.error());
        return;
    }
    if (auto set = host->set_fullscreen(!*current); !set) {
        logging::error(LOG_TARGET, "menu full screen toggle failed: {}", set.error());
    }
}

// The server-list operations tell the user of a failure themselves: a menu action that fails
// silently would look like it succeeded.
void show_failure(std::string_view what, std::string_view title, const Result& r) {
    if (r) return;
    logging::error(LOG_TARGET, "menu {} failed: {}", what, r.error());
    (void)platform::dialogs().message(
        platform::MessageRequest{.title = std::string(title),
                                 .message = r.error(),
                                 .kind = platform::MessageKind::Error,
                                 .buttons = platform::MessageButtons::Ok});
}

// The import reads, parses and merges a file of any size: the commands queued behind the click
// must not wait for it. Imports still run one after the other.
void import_servers_in_background() {
    (void)platform::post_blocking([] {
        static std::mutex one_at_a_time;
        std::lock_guard lock(one_at_a_time);
        show_failure("server import", "Import Server Config", import_servers_from_file());
    });
}

// Events whose failed sending is logged under the given name; the others are fire and forget.
struct ForwardedEvent {
    std::string_view id;
    std::string_view event;
    std::string_view logged_as;  // empty: a failure is ignored
};
constexpr ForwardedEvent FORWARDED[] = {
    {"menu_update_quotes", "menu:update-quotes", "update quotes"},
    {"menu_import_historical_quotes", "menu:import-historical-quotes", "import historical quotes"},
    {"menu_global_transactions_history", "menu:global-transactions-history",
     "global transactions history"},
    {"menu_show_logs", "menu:show-logs", "show logs"},
    {"menu_open_settings", "menu:open-settings", ""},
    {"menu_portfolio_reload", "menu:portfolio-reload", ""},
    {"menu_import_quotes_csv", "menu:import-quotes-csv", ""},
    {"menu_import_transactions_csv", "menu:import-transactions-csv", ""},
    {"menu_export_quotes_csv", "menu:export-quotes-csv", ""},
    {"menu_export_transactions_csv", "menu:export-transactions-csv", ""},
    {"menu_export_excel", "menu:export-excel", ""},
};

void forward(const ForwardedEvent& e) {
    try {
        platform::emit_event_to_current_page(e.event, nullptr);
    } catch (const std::exception& ex) {
        if (!e.logged_as.empty()) {
            logging::error(LOG_TARGET, "menu {} event emit failed: {}", e.logged_as, ex.what());
        }
    }
}

}  // namespace

void emit_portfolio_action_error(std::string_view action, std::string_view message) {
    try {
        platform::emit_event_to_current_page(
            "menu:portfolio-action-error", nlohmann::ordered_json{{"action", std::string(action)},
                                                                  {"message", std::string(message)},
                                                                  {"retryable", false}});
    } catch (const std::exception& e) {
        logging::error(LOG_TARGET, "menu portfolio action error event emit failed: {}", e.what());
    }
}

void handle_menu_event(std::string_view id) {
    const Connected p = connected_portfolio();
    if (id.starts_with(OPEN_RECENT_PREFIX) && id.size() > OPEN_RECENT_PREFIX.size()) {
        open_recent(p, id.substr(OPEN_RECENT_PREFIX.size()));
        return;
    }
    if (id == "menu_new_portfolio") {
        // New shows its own prompts; only an unconnected menu is left to say.
        if (auto r = call(p, &portfolio_ops::new_portfolio); !r && !p)
            logging::error(LOG_TARGET, "menu new portfolio failed: {}", r.error());
    } else if (id == "menu_open_portfolio") {
        report_failure(call(p, &portfolio_ops::open_portfolio), "open portfolio", "open");
    } else if (id == "menu_save_portfolio") {
        save(p);
    } else if (id == "menu_save_portfolio_as") {
        report_failure(call(p, &portfolio_ops::save_portfolio_as), "save portfolio", "save");
    } else if (id == "menu_toggle_fullscreen") {
        toggle_fullscreen();
    } else if (id == "menu_server_import") {
        import_servers_in_background();
    } else if (id == "menu_server_export") {
        show_failure("server export", "Export Server Config", export_servers_to_file());
    } else if (id == "menu_help") {
        (void)show_help_dialog_from_menu();
    } else if (id == "menu_about") {
        (void)show_about_dialog_from_menu();
    } else {
        for (const auto& e : FORWARDED) {
            if (e.id == id) {
                forward(e);
                return;
            }
        }
    }
}

}  // namespace morrowdesk::app_menu
