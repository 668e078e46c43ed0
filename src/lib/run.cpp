#include "lib/lib.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
    const auto folders = platform::resolve_folders();
    logging::init({.log_dir = folders.log_dir});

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
                                     platform::host()->set_menu(initial_menu());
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
