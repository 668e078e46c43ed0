// The updater's commands, which the platform layer serves itself: the check, the download and
// install with its progress channel, and where the page reads the feed.

#include <charconv>

#include "app_info_ops/app_info_ops.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "platform/runtime.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::lib {
namespace {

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
    // The running program is the old one until it starts again.
    platform::dialogs().message({
        .title = "Update Installed",
        .message = "The update is installed. Restart Morrowdesk to use the new version.",
        .kind = platform::MessageKind::Info,
        .buttons = platform::MessageButtons::Ok,
    });
    return nullptr;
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
        boost::asio::post(platform::blocking_pool(),
                          [args, reply = std::move(reply)] { reply(download_and_install(args)); });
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
