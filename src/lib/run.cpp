#include "lib/lib.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "cli_ops/cli_ops.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "web_bridge/web_bridge.hpp"
#include "window_host/window_host.hpp"

namespace morrowdesk::lib {

namespace {

bool wants_browser_host() {
    const char* h = std::getenv("MORROWDESK_HOST");
    if (h && std::string_view(h) == "browser") return true;
    return !window_host::display_available();
}

constexpr std::string_view TARGET = "app_lib";

// Runs the checks that decide what this process does before anything is shown. Returns the
// exit code when the process ends here.
std::optional<int> setup(bool headless) {
    logging::info(TARGET, "{} {} application started v{} build={}", platform::PRODUCT_NAME,
                  platform::PLATFORM_LAYER_NAME, app_info_ops::app_version(),
                  app_info_ops::build_number());
    auto options = cli_ops::parse_cli_options_from_env();
    if (!options) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     app_info_ops::cli_parse_error_text(options.error()).c_str());
        return 101;
    }
    if (options->help) {
        app_info_ops::print_cli_help();
        return 0;
    }
    if (headless) {
        std::fprintf(stderr, "Morrowdesk CLI error: %s\n",
                     "command-line actions are not available in this build");
        return 1;
    }
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
    cli_ops::set_process_arguments(argc, argv);
    const bool headless = cli_ops::is_headless_launch(cli_ops::parse_cli_options_from_env());
    const auto folders = platform::resolve_folders();
    logging::init({.log_dir = folders.log_dir});
    if (auto code = setup(headless)) return *code;

    auto options = web_bridge::options_from_env();
    options.ipc = &route_ipc;
    auto bridge = web_bridge::Bridge::start(std::move(options));
    if (!bridge) {
        std::fprintf(stderr, "Morrowdesk: %s\n", bridge.error().c_str());
        return 101;
    }
    web_bridge::Bridge& b = **bridge;
    platform::set_event_sink([&b](std::string_view name, const nlohmann::ordered_json& payload) {
        b.broadcast(name, payload);
    });
    platform::set_menu_handler(&app_menu::handle_menu_event);
    app_info_ops::set_quit_handler([](int code) { platform::host()->request_exit(code); });

    boost::asio::signal_set signals(platform::io_context(), SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& ec, int) {
        if (!ec) platform::host()->request_exit(0);
    });

    int code = 0;
    if (wants_browser_host()) {
        code = run_browser_host(b.auth_url());
    } else {
        code = window_host::run({.url = b.auth_url(),
                                 .origin = b.origin(),
                                 .on_ready = [] {
                                     platform::host()->set_menu(app_menu::build_menu_model());
                                     platform::host()->show();
                                 }});
    }

    platform::set_event_sink(nullptr);
    b.stop();
    platform::stop_command_thread();
    signals.cancel();
    platform::stop_runtime();
    return code;
}

}  // namespace morrowdesk::lib
