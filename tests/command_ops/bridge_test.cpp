// Commands through the loopback bridge answer exactly like a direct dispatch.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "app_info_ops/app_info_ops.hpp"
#include "command_ops/rows.hpp"
#include "models/holding_codec.hpp"
#include "models/servers_codec.hpp"
#include "support.hpp"
#include "web_bridge/web_bridge.hpp"

namespace co = morrowdesk::command_ops;
namespace wb = morrowdesk::web_bridge;
using morrowdesk::test::call_in;
using nlohmann::json;

namespace {

// status stays 0 when the transfer itself fails, so a comparison with 200 or 400 then fails
// instead of passing by accident.
struct HttpAnswer {
    long status = 0;
    std::string body;
};

// libcurl may deliver one body in several pieces, so each piece is appended. Returning a count
// other than size * count would make libcurl abort the transfer with a write error.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Sends one command as a blocking POST, with the command name in the path and the JSON arguments
// as the body. The bearer token and the origin both come from the running bridge.
HttpAnswer post(const wb::Bridge& bridge, const std::string& command, const std::string& body) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    const std::string url = bridge.origin() + "/ipc/" + command;
    const std::string auth = "Authorization: Bearer " + bridge.token();
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting this option also turns the request into a POST. libcurl keeps the pointer without
    // copying the bytes, so body has to outlive the perform call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // The transfer uses this list by pointer, so it can be freed only after perform has returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

using namespace co::rows;
// The work in most of these rows is a fixed lambda, so the direct call and the bridged call can be
// compared without depending on stored data.
constexpr std::array TABLE{
    cmd<&morrowdesk::app_info_ops::app_version>("get_app_version"),
    cmd<[](const co::Text& id) -> co::Status {
        // Id "1" gives a failure from the work itself, while another text id gives an empty
        // success.
        if (id == "1") return std::unexpected("Cannot delete a system item");
        return {};
    },
        Req<"id", co::Text>>("delete_item"),
    cmd<[](const co::Text&) {
        return morrowdesk::models::QtyAndCost{.quantity = 3, .cost_basis = 12.5};
    },
        Req<"itemId", co::Text>>("get_qty_and_cost"),
    cmd<[](const co::OptText& id) { return !id.has_value(); }, Opt<"requestId", co::Text>>(
        "cancel_fetch_quotes"),
    cmd<[](const morrowdesk::models::QuoteServer&, const co::Text&) { return true; },
        Req<"server", morrowdesk::models::QuoteServer>, Req<"symbol", co::Text>>(
        "test_server", co::ThreadKind::Task),
};

std::optional<co::ValueResult> table_call(std::string_view name, json args) {
    return call_in(TABLE, name, std::move(args));
}

// The start-up's routing of a bridge call into the dispatcher.
void route(std::string command, json args, bool raw, wb::IpcReply reply) {
    const std::string name = command;
    if (!co::dispatch_command(
            TABLE, {.name = name, .args = std::move(args), .raw_bytes = raw, .respond = reply})) {
        // The dispatcher was handed a copy of reply, so it can still be called here. Without this
        // answer the HTTP request for an unknown name would get no reply from this function.
        reply(std::unexpected("Command " + name + " not found"));
    }
}

}  // namespace

TEST(Bridge, RoutedCommandsAnswerThroughTheBridgeAsTheyDoDirectly) {
    auto bridge = wb::Bridge::start(
        {.assets = [](std::string_view) { return std::optional<wb::EmbeddedAsset>{}; },
         .ipc = &route});
    ASSERT_TRUE(bridge) << bridge.error();

    // The calls cover success, a failure from the work ("1"), a wrong argument type (7), an
    // ignored extra key, a null optional key and a missing required key.
    const std::pair<std::string, json> calls[] = {
        {"get_app_version", json::object()},
        {"delete_item", {{"id", "7"}}},
        {"delete_item", {{"id", "1"}}},
        {"delete_item", {{"id", 7}}},
        {"get_qty_and_cost", {{"itemId", "5"}, {"extra", true}}},
        {"cancel_fetch_quotes", {{"requestId", nullptr}}},
        {"test_server", {{"symbol", "X"}}},
    };
    for (const auto& [name, args] : calls) {
        auto direct = table_call(name, args);
        ASSERT_TRUE(direct) << name;
        auto via = post(**bridge, name, args.dump());
        // Success is sent as the dumped JSON with status 200. Failure is sent as the bare error
        // text with status 400, without JSON quotes around it.
        if (*direct) {
            EXPECT_EQ(via.status, 200) << name;
            EXPECT_EQ(via.body, (**direct).dump()) << name;
        } else {
            EXPECT_EQ(via.status, 400) << name;
            EXPECT_EQ(via.body, direct->error()) << name;
        }
    }
    // list_items appears in the front-end contract but not in TABLE, so it must be unknown here
    // just like the misspelt names.
    for (const char* unknown : {"list_item", "LIST_ITEMS", "list_items"}) {
        auto via = post(**bridge, unknown, "{}");
        EXPECT_EQ(via.status, 400) << unknown;
        EXPECT_EQ(via.body, std::string("Command ") + unknown + " not found");
    }
    (*bridge)->stop();
}
