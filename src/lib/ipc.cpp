/*
 * Routes each bridge call by the prefix of its name. Updater calls go straight to the updater's
 * router, other "platform:" calls are posted to the io context and answered by platform_command,
 * and the rest go to the command dispatcher after passing the close gate. Commands admitted there
 * are counted until answered or dropped, which is what the close waits on. Page actions begun and
 * ended through platform_command work with the same gate: an open one lets its own page's commands
 * through while the close waits.
 */
#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>

#include "base/base.hpp"
#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "platform/page.hpp"
#include "platform/runtime.hpp"

namespace morrowdesk::lib {
namespace {

using Result = web_bridge::IpcResult;

// A missing key, a value of another type and args that are no object at all give the same error,
// since find returns end() on a non-object. An empty string passes.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        return std::unexpected(std::string("missing text argument ") + key);
    }
    return it->get<std::string>();
}

// Window operations the page may use; every other window operation is refused.
Result platform_command(const std::string& name, const nlohmann::json& args) {
    auto host = platform::host();
    if (name == "platform:host|info") {
        return nlohmann::ordered_json{{"host", host->kind()},
                                      {"menu", platform::menu_model_to_json(host->menu())}};
    }
    if (name == "platform:host|menu_activate") {
        MD_ASSIGN_OR_RETURN(auto id, text_arg(args, "id"));
        // The menu's own handler passes the gate as well (the window's native menu reaches it
        // directly); here the page learns why nothing happened.
        if (close_has_begun()) {
            return std::unexpected(closing_refusal("the menu choice '" + id + "'"));
        }
        platform::activate_menu_item(id);
        return nullptr;
    }
    if (name == "platform:window|set_title") {
        MD_ASSIGN_OR_RETURN(auto title, text_arg(args, "title"));
        host->set_title(title);
        return nullptr;
    }
    if (name == "platform:window|set_background_color") {
        MD_ASSIGN_OR_RETURN(auto color, text_arg(args, "color"));
        host->set_background_color(color);
        return nullptr;
    }
    if (name == "platform:dialog|answer") {
        MD_ASSIGN_OR_RETURN(auto id, text_arg(args, "id"));
        // An absent answer is handed on as JSON null instead of being refused here.
        auto it = args.find("answer");
        if (!answer_page_dialog(id, it == args.end() ? nlohmann::json() : *it)) {
            return std::unexpected("no dialog is waiting with id " + id);
        }
        return nullptr;
    }
    // A multi-step action of the page (a paste): the close waits for its end.
    if (name == "platform:page|action_begin") {
        MD_ASSIGN_OR_RETURN(auto what, text_arg(args, "name"));
        // Ties the action to the page that route_ipc put in scope; the page must send the returned
        // id back with action_end.
        MD_ASSIGN_OR_RETURN(auto id, begin_page_action(what, platform::current_page()));
        return nlohmann::ordered_json(id);
    }
    if (name == "platform:page|action_end") {
        auto it = args.find("id");
        // Parsed JSON holds 7 as unsigned, so it passes, while -1, 7.0 and "7" are refused.
        if (it == args.end() || !it->is_number_unsigned()) {
            return std::unexpected(std::string("missing number argument id"));
        }
        end_page_action(it->get<std::uint64_t>());
        return nullptr;
    }
    // Must stay below the permitted window commands, because the prefix matches them too:
    // set_title has returned by now, any other window name ends here.
    if (name.rfind("platform:window|", 0) == 0) {
        return std::unexpected(name + " not allowed: the window's permissions do not include it");
    }
    return std::unexpected("Command " + name + " not found");
}

}  // namespace

void route_ipc(std::string command, nlohmann::json args, bool raw_bytes,
               web_bridge::IpcReply reply) {
    // Tested before the general "platform:" prefix, which would otherwise catch
    // "platform:updater|" names as well.
    if (command.rfind("plugin:updater|", 0) == 0 || command.rfind("platform:updater|", 0) == 0) {
        // An install ends in a restart: none begins once the close has.
        if (command == "plugin:updater|download_and_install" && close_has_begun()) {
            reply(std::unexpected(closing_refusal("the update's installation")));
            return;
        }
        route_updater_command(command, args, std::move(reply));
        return;
    }
    if (command.rfind("platform:", 0) == 0) {
        // A menu choice runs with the page it was chosen in.
        boost::asio::post(platform::io_context(),
                          [command = std::move(command), args = std::move(args),
                           reply = std::move(reply), page = platform::current_page()] {
                              // The handler runs after route_ipc has returned, so the page was
                              // captured when posting and is made current again for the command.
                              platform::PageScope scope(page);
                              reply(platform_command(command, args));
                          });
        return;
    }
    const std::string name = command;
    // A refused command was not counted, so this returns before an Admitted exists whose end would
    // report it as done.
    if (!admit_page_command(name, platform::current_page())) {
        reply(std::unexpected(closing_refusal("the command '" + name + "'")));
        return;
    }
    // Counted until answered (or dropped unanswered): the close writes back after it.
    struct Admitted {
        std::atomic<bool> done{false};
        void finish() {
            // Only the first call finds false and lowers the count; the destructor's later call
            // finds true and does nothing.
            if (!done.exchange(true)) page_command_done();
        }
        ~Admitted() { finish(); }
    };
    // Shared by every copy of the reply below, so a command that drops its reply unanswered is
    // still counted out when the last copy goes.
    auto admitted = std::make_shared<Admitted>();
    web_bridge::IpcReply counted = [reply, admitted](web_bridge::IpcResult result) {
        // Answer first, count out second: otherwise the close could go on before the reply was
        // handed over.
        reply(std::move(result));
        admitted->finish();
    };
    command_ops::CommandInvocation inv{
        .name = name, .args = std::move(args), .raw_bytes = raw_bytes, .respond = counted};
    if (!command_ops::dispatch_command(std::move(inv))) {
        // Uses the counted reply, of which inv held only a copy, so the unknown command is counted
        // out too.
        counted(std::unexpected("Command " + name + " not found"));
    }
}

}  // namespace morrowdesk::lib
