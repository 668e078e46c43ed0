#pragma once
// Start-up's own helpers, shared by the files of this module only.

#include <string>

#include "platform/platform.hpp"
#include "web_bridge/web_bridge.hpp"

namespace morrowdesk::lib {

// Runs until an exit is requested; returns the exit code.
int run_browser_host(const std::string& auth_url);
// Delivers the page's answer to a waiting in-page dialog; false when none waits with that id.
bool answer_page_dialog(const std::string& id, nlohmann::json value);

// Routes one bridge call: the platform's own commands, else the command dispatcher.
void route_ipc(std::string command, nlohmann::json args, bool raw_bytes, web_bridge::IpcReply reply);

}  // namespace morrowdesk::lib
