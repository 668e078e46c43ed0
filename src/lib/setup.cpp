// The setup hook: what start-up does once the process knows it stays (no hand-over).

#include <cstdio>

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "quote_ops/quote_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {

std::expected<std::optional<int>, std::string> run_setup_hook() {
    logging::info(TARGET, "{} {} application started v{} build={}", platform::PRODUCT_NAME,
                  platform::PLATFORM_LAYER_NAME, app_info_ops::app_version(),
                  app_info_ops::build_number());
    seams::install_file_access_observer();
    seams::ensure_bundled_servers_applied_for_version(app_info_ops::bundled_servers_version_key());

    auto options = cli_ops::parse_cli_options_from_env();
    if (!options) return std::unexpected(app_info_ops::cli_parse_error_text(options.error()));
    if (options->help) {
        app_info_ops::print_cli_help();
        return 0;
    }
    if (options->file) {
        auto path = cli_ops::apply_cli_file_selection_with_base_dir(
            *options->file, std::nullopt, &cli_ops::record_recent_portfolio);
        if (!path) return std::unexpected("failed to apply --file argument: " + path.error());
        options->file = path->string();
        logging::info(TARGET, "CLI selected portfolio: {}", *options->file);
    }
    if (!cli_ops::has_action(*options)) return std::nullopt;

    platform::host()->hide();
    if (auto done = seams::run_cli_actions(*options); !done) {
        std::fprintf(stderr, "Morrowdesk CLI error: %s\n", done.error().c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

namespace {

// The close waits for the page's running commands and actions off the command thread: the
// commands it waits for may be queued there themselves. A quote update is stopped first: it
// would hold the wait for as long as its downloads take, and what it stored so far is kept.
void settle_then_run_on_main(std::function<void()> close) {
    quote_ops::cancel_fetch_quotes(std::nullopt);
    settle_then(std::move(close));
}

// The window's own close may ask what to do about a failed write-back; that question is the
// one dialog the close still opens.
bool close_after_settling() {
    bool written = false;
    {
        platform::CloseQuestionScope asks;
        written = seams::prepare_for_app_close();
    }
    if (written) return true;
    reopen_after_cancelled_close();
    return false;
}

// A menu choice passes the gate like a page command: none runs once the close has begun, and
// the close waits for one that runs. Choices run in order on the command thread, where the
// portfolio actions and their dialogs belong.
void gated_menu_choice(std::string_view id) {
    if (!admit_host_work("the menu choice '" + std::string(id) + "'")) {
        logging::info(TARGET, "closing: menu choice '{}' refused", id);
        return;
    }
    struct Counted {
        ~Counted() { page_command_done(); }
    };
    auto counted = std::make_shared<Counted>();
    platform::post_to_command_thread(
        [id = std::string(id), counted] { app_menu::handle_menu_event(id); });
}

}  // namespace

std::expected<void, std::string> setup_main_window() {
    auto host = platform::host();
    // The browser page has no window of ours to size.
    if (host->kind() == "window") {
        window_ops::apply_startup_window_size(*host, seams::saved_window_size());
    }
    if (auto close = window_ops::setup_window_resize_persistence(
            host, {.store_size = &window_ops::persist_window_size,
                   .prepare_for_app_close = &close_after_settling,
                   .run_on_main = &settle_then_run_on_main,
                   .now = {}});
        !close) {
        return close;
    }
    if (auto menu = app_menu::setup_app_menu(); !menu) return menu;
    platform::set_menu_handler(&gated_menu_choice);
    // A change of the unsaved state rebuilds the menu ("Save Portfolio" follows it).
    workspace_store::set_menu_refresher(&app_menu::refresh_app_menu_impl);
    window_ops::show_startup_windows(*host);
    return {};
}

void report_setup_failure(const std::string& error) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 error.c_str());
    std::fflush(stderr);
}

}  // namespace morrowdesk::lib
