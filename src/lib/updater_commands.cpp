// The updater's commands, which the platform layer serves itself: the check, the download and
// install with its progress channel, and where the page reads the feed.

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_info_ops/app_info_ops.hpp"
#include "cli_ops/cli_ops.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "models/json_text.hpp"
#include "platform/page.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::lib {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::updater";
// Long enough for the reply to leave through the bridge.
constexpr std::chrono::milliseconds RESTART_AFTER_REPLY{300};

std::mutex g_channel_mutex;
std::shared_ptr<const ChannelSink> g_channel_sink;

void send_to_channel(const std::string& channel, const nlohmann::ordered_json& message) {
    std::shared_ptr<const ChannelSink> sink;
    {
        std::lock_guard lock(g_channel_mutex);
        sink = g_channel_sink;
    }
    if (sink) (*sink)(channel, message);
}

std::optional<std::uint64_t> rid_of(const nlohmann::json& args) {
    auto it = args.find("rid");
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_string()) {
        const auto text = it->get<std::string>();
        std::uint64_t rid = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rid);
        if (ec == std::errc() && end == text.data() + text.size()) return rid;
    }
    return std::nullopt;
}

web_bridge::IpcResult download_and_install(const nlohmann::json& args) {
    auto rid = rid_of(args);
    if (!rid)
        return std::unexpected(
            std::string("invalid args `rid` for command `download_and_install`"));
    std::string channel;
    if (auto it = args.find("onEvent"); it != args.end() && it->is_object()) {
        if (auto id = it->find("__channel"); id != it->end() && id->is_string())
            channel = id->get<std::string>();
    }
    if (channel.empty()) {
        return std::unexpected(
            std::string("invalid args `onEvent` for command `download_and_install`"));
    }
    auto config = updater::current_config();
    auto done = updater::download_and_install(
        config, *rid,
        [&channel](const nlohmann::ordered_json& message) { send_to_channel(channel, message); });
    if (!done) return std::unexpected(done.error());
    return nullptr;
}

void tell_to_restart() {
    platform::dialogs().message({
        .title = "Update Installed",
        .message = "The update is installed. Restart Morrowdesk to use the new version.",
        .kind = platform::MessageKind::Info,
        .buttons = platform::MessageButtons::Ok,
    });
}

// The installed program takes this process's place with the same arguments, after the close's
// path: the page's running commands and its open action (a paste) end first, then the open
// document is written back as closing the window does. Where that does not happen (the user
// keeps the program open after a failed write-back, or the program cannot be started), the
// user is asked to restart.
void restart_into_installed(const std::filesystem::path& program) {
    if (close_has_begun()) {
        logging::info(LOG_TARGET,
                      "update restart: the program is closing already; the installed version "
                      "runs at the next start");
        return;
    }
    settle_then([program, page = platform::current_page()] {
        platform::PageScope scope(page);
        bool written = false;
        {
            platform::CloseQuestionScope asks;
            written = seams::prepare_for_app_close();
        }
        if (!written) {
            reopen_after_cancelled_close();
            logging::info(LOG_TARGET, "update restart: cancelled after the write-back");
            return tell_to_restart();
        }
        std::vector<std::string> args = cli_ops::process_arguments();
        if (args.empty()) args.emplace_back("morrowdesk");
        args.front() = program.string();
        logging::info(LOG_TARGET, "update restart: starting '{}'", program.string());
        const std::string error = platform::exec_replacing_process(program, args);
        logging::warn(LOG_TARGET, "update restart: cannot start '{}': {}", program.string(), error);
        reopen_after_cancelled_close();
        tell_to_restart();
    });
}

}  // namespace

void set_channel_sink(ChannelSink sink) {
    auto p = sink ? std::make_shared<const ChannelSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_channel_mutex);
    g_channel_sink = std::move(p);
}

bool route_updater_command(const std::string& name, const nlohmann::json& args,
                           web_bridge::IpcReply reply) {
    if (name == "plugin:updater|check") {
        boost::asio::post(platform::blocking_pool(), [reply = std::move(reply)] {
            auto offer = updater::check(updater::current_config());
            if (!offer) return reply(std::unexpected(offer.error()));
            reply(*offer ? updater::metadata_json(**offer) : nlohmann::ordered_json());
        });
        return true;
    }
    if (name == "plugin:updater|download_and_install") {
        boost::asio::post(platform::blocking_pool(), [args, reply = std::move(reply),
                                                      page = platform::current_page()] {
            // The questions of the restart go to the page that installed the update.
            platform::PageScope scope(page);
            auto result = download_and_install(args);
            const bool installed = result.has_value();
            reply(std::move(result));
            if (!installed) return;
            // The page has its answer before the process is replaced; the write-back and the
            // start run where closing the window runs them.
            std::this_thread::sleep_for(RESTART_AFTER_REPLY);
            const auto program = updater::installed_executable(updater::current_config());
            restart_into_installed(program);
        });
        return true;
    }
    if (name == "platform:updater|locations") {
        const auto config = updater::current_config();
        reply(nlohmann::ordered_json{
            {"latestJsonUrl", config.endpoint},
            {"downloadsPageUrl", updater::downloads_page_url(config.endpoint)}});
        return true;
    }
    if (name.rfind("plugin:updater|", 0) == 0) {
        reply(std::unexpected(name + " not allowed: the window's permissions do not include it"));
        return true;
    }
    return false;
}

}  // namespace morrowdesk::lib
