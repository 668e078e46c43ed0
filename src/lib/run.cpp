#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "cli_ops/cli_ops.hpp"
#include "command_ops/command_ops.hpp"
#include "file_io/file_io.hpp"
#include "lib/host_internal.hpp"
#include "lib/lib.hpp"
#include "logging/logging.hpp"
#include "platform/page.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "web_bridge/web_bridge.hpp"
#include "window_host/window_host.hpp"

namespace morrowdesk::lib {

namespace {

// How long the shutdown waits for commands it cancelled to answer their callers.
constexpr std::chrono::milliseconds SHUTDOWN_ANSWER_WAIT{1000};

bool wants_browser_host() {
    const char* h = std::getenv("MORROWDESK_HOST");
    if (h && std::string_view(h) == "browser") return true;
    return !window_host::display_available();
}

// What this process hands to a running instance: its working folder (empty when unreadable)
// and its whole argument list, program path first.
platform::HandOver own_hand_over() {
    platform::HandOver mine;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        mine.working_dir = cwd;
        std::free(cwd);
    }
    mine.args = cli_ops::process_arguments();
    return mine;
}

// An exit asked for before the host was installed (a termination in the first moments after
// the bridge answered): the host takes it as soon as it is there.
std::atomic<int> g_early_exit{-1};

void request_exit(int code) {
    int none = -1;
    g_early_exit.compare_exchange_strong(none, code);
    platform::host()->request_exit(code);
}

// A termination request: the page's running commands and actions end first (bounded), then
// the bounded write-back, which asks nobody, even with a page connected (a background tab or a
// browser gone without closing its socket would never answer); its outcome is the exit code,
// and what it could not write stays in the working copy for the next start. The process ends
// either way, so downloads and page parses are cut short at once instead of holding the wait.
void end_on_termination() {
    platform::begin_shutdown();
    sidecar_runtime::cancel_all_transfers();
    quote_ops::cancel_fetch_quotes(std::nullopt);
    settle_then([] {
        const bool written = seams::write_back_for_termination(TERMINATION_WRITE_BACK_LIMIT);
        request_exit(written ? 0 : 1);
    });
}

// A second termination request ends the wait at once, and a write-back held by another
// program's lock gives up; the exit code still tells whether the document has every change.
void hurry_termination() {
    logging::info(TARGET, "second termination request: ending without further waiting");
    cut_close_wait_short();
    seams::hurry_termination_write_back();
}

// A later launch's hand-over passes the gate on the listening thread (platform's hand-over
// gate): once the close has begun it is refused, and the later launch waits for this instance
// to end and starts its own. An admitted one is counted until handled.
bool admit_hand_over() { return admit_host_work("a later launch's hand-over"); }

void on_hand_over(platform::HandOver hand_over, platform::HandOverDone done) {
    struct Counted {
        ~Counted() { page_command_done(); }
    };
    platform::post_to_command_thread([hand_over = std::move(hand_over), done = std::move(done),
                                      counted = std::make_shared<Counted>()] {
        handle_second_launch(hand_over, portfolio_app(), command_ops::document_edges());
        done();
    });
}

// The interactive part of the setup hook, run by the host once its window exists (hidden).
void on_host_ready() {
    if (const int code = g_early_exit.load(); code >= 0) {
        platform::host()->request_exit(code);
        return;
    }
    if (auto r = setup_main_window(); !r) {
        report_setup_failure(r.error());
        platform::host()->request_exit(101);
    }
}

// asio puts a signal's default action back when its last registration goes, and the signal
// set below goes while the process still ends (the bridge stops, the last threads are
// joined): a request in that time would kill the process and its exit code with it. This
// registration stays until the process is gone, on a context that never runs, so such a
// request is dropped and the process ends with the code its close chose.
void keep_termination_signals_handled() {
    static auto* const context = new boost::asio::io_context();
    static auto* const kept = new boost::asio::signal_set(*context, SIGINT, SIGTERM);
    (void)kept;
}

int run_interactive() {
    keep_termination_signals_handled();
    // The handlers come first: a termination request that follows the bridge's first answer
    // must find them, never the signal's default action. A termination closes like the window
    // does (the page's work ends first, then the write-back); a second one hurries it.
    boost::asio::signal_set signals(platform::io_context(), SIGINT, SIGTERM);
    signals.async_wait([&signals](const boost::system::error_code& ec, int) {
        if (ec) return;
        signals.async_wait([](const boost::system::error_code& ec2, int) {
            if (!ec2) hurry_termination();
        });
        end_on_termination();
    });

    auto options = web_bridge::options_from_env();
    install_operations();
    options.ipc = &route_ipc;
    // A page that is gone can send no further step of its actions.
    options.page_closed = [](const std::string& page) { end_page_actions_of(page); };
    auto bridge = web_bridge::Bridge::start(std::move(options));
    if (!bridge) {
        signals.cancel();
        std::fprintf(stderr, "Failed to build the application: %s\n", bridge.error().c_str());
        return 101;
    }
    // Shared with the event sink: an event emitted while shutting down must find the bridge
    // alive (stopped bridges send nothing), never freed.
    std::shared_ptr<web_bridge::Bridge> shared_bridge = std::move(*bridge);
    web_bridge::Bridge& b = *shared_bridge;
    platform::set_event_sink(
        [shared_bridge](std::string_view name, const nlohmann::ordered_json& payload) {
            shared_bridge->broadcast(name, payload);
        });
    set_channel_sink(
        [shared_bridge](const std::string& channel, const nlohmann::ordered_json& message) {
            shared_bridge->send_channel(channel, message);
        });
    platform::set_page_event_sink([shared_bridge](std::string_view page, std::string_view name,
                                                  const nlohmann::ordered_json& payload) {
        shared_bridge->send_to_page(page, name, payload);
    });
    set_page_connected_probe([weak = std::weak_ptr(shared_bridge)](std::string_view page) {
        auto live = weak.lock();
        if (!live) return false;
        return page.empty() ? live->event_clients() > 0 : live->page_connected(page);
    });
    app_info_ops::set_quit_handler([](int code) { platform::host()->request_exit(code); });

    int code = 0;
    if (wants_browser_host()) {
        code = run_browser_host(b.auth_url(), &on_host_ready);
    } else {
        code = window_host::run(
            {.url = b.auth_url(), .origin = b.origin(), .on_ready = &on_host_ready});
    }

    // Shutdown order: take no new commands, cancel what can be cancelled, let the command
    // thread finish what it runs, and only then tear the bridge down.
    b.stop_accepting();
    // A download or a page parse would hold the exit for as long as its time limit and answer
    // nobody.
    platform::begin_shutdown();
    sidecar_runtime::cancel_all_transfers();
    quote_ops::cancel_fetch_quotes(std::nullopt);
    file_io::cancel_blocked_waits();
    // No wait of a close outlives the run: it would log into a torn-down process.
    join_close_waits();
    platform::stop_command_thread();
    // What was cut short above still answers its caller before the bridge goes.
    (void)b.wait_for_answers(SHUTDOWN_ANSWER_WAIT);
    set_page_connected_probe(nullptr);
    platform::set_event_sink(nullptr);
    platform::set_page_event_sink(nullptr);
    set_channel_sink(nullptr);
    b.stop();
    signals.cancel();
    return code;
}

}  // namespace

int run(int argc, char** argv) {
    cli_ops::set_process_arguments(argc, argv);
    // Arguments that don't parse count as interactive here; the setup hook reports them.
    const bool headless = cli_ops::is_headless_launch(cli_ops::parse_cli_options_from_env());
    if (const auto home = platform::resolve_home(); !home) {
        std::fprintf(stderr, "morrowdesk: %s\n", home.error().c_str());
        return 1;
    }
    const auto folders = platform::resolve_folders();
    logging::init({.log_dir = folders.log_dir});

    // Headless runs never hand over and never block a later launch.
    if (!headless) {
        std::string running_address;
        platform::set_hand_over_gate(&admit_hand_over);
        const auto role = platform::start_single_instance(
            platform::single_instance_folder(folders), own_hand_over(), &on_hand_over,
            platform::HAND_OVER_WAIT, &running_address);
        if (role == platform::InstanceRole::HandedOver) {
            // A browser-host instance answers with its address: a user who closed the tab gets
            // back in the way the first launch let them in.
            if (!running_address.empty()) print_running_address(running_address);
            return 0;
        }
        if (platform::instance_still_ending()) {
            std::fprintf(stderr,
                         "morrowdesk: the running instance is still closing; start again once it "
                         "has ended\n");
            return 1;
        }
    }

    int code = 0;
    auto setup = run_setup_hook();
    if (!setup) {
        report_setup_failure(setup.error());
        code = 101;
    } else if (*setup) {
        code = **setup;
    } else {
        code = run_interactive();
    }

    platform::stop_single_instance();
    platform::stop_command_thread();
    platform::stop_runtime();
    return code;
}

}  // namespace morrowdesk::lib
