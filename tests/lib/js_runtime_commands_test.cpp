// The JavaScript runtime commands as the front end calls them through the dispatcher.

#include <gtest/gtest.h>

#include "command_ops/command_ops.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "sidecar_runtime/runtime_fixtures.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using json = nlohmann::ordered_json;
using cmdtest::call;

// Takes the runtime commands through status, cancel, download plan, install and uninstall on a
// machine with no runtime installed. A throwaway key signs the manifest that the local server
// hands out, and its public half goes into the environment, where the plan's signature check can
// find it. The environment is prepared before the operations are installed, and the feature is
// switched off only for the install and uninstall steps.
TEST(JsRuntimeCommands, RoutedThroughTheDispatcher) {
    test::TempDir home;
    cmdtest::ScopedUserFolders folders(home.path());
    test::EnvGuard env;
    // Values from the developer's shell would change the reported source or feature state, or send
    // the local requests through a proxy.
    for (const char* v :
         {"MORROWDESK_JS_SIDECAR_NODE", "MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL",
          "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.unset(v);
    test::Ed25519Key key;
    env.set("MORROWDESK_JS_RUNTIME_MANIFEST_PUBKEY_BASE64", test::base64(key.raw_public()));
    // This folder is never created, so no bundled runtime can be found and the status falls back
    // to the system's node.
    sidecar_runtime::set_resource_dir_for_testing(home.path() / "resources");
    const json manifest = {{"schemaVersion", 1},
                           {"publishedAt", "now"},
                           {"entries", json::array({{{"runtimeVersion", "3.1"},
                                                     {"nodeVersion", "22"},
                                                     {"playwrightVersion", "1"},
                                                     {"platform", "linux-x64"},
                                                     {"url", "https://h/r.zip"},
                                                     {"sha256", std::string(64, 'd')},
                                                     {"downloadBytes", 1234},
                                                     {"installedBytes", 1}}})}};
    const std::string signed_text = test::signed_manifest(manifest, key);
    test::FakeHttpServer server(
        [&](const test::FakeRequest&) { return test::FakeResponse{.body = signed_text}; });
    install_operations();

    auto status = call("get_js_runtime_status", json::object());
    ASSERT_TRUE(status) << status.error();
    // The status names the platform as "linux", while the plan below uses the manifest's
    // "linux-x64".
    EXPECT_EQ(
        status->dump(),
        R"({"featureEnabled":true,"supported":true,"state":"notInstalled","platform":"linux",)"
        R"("source":"systemNode","nodeCommand":"node","installPath":null})");
    // No install is running, so the cancel is answered normally but not accepted.
    auto cancel = call("cancel_js_runtime_install", json::object());
    ASSERT_TRUE(cancel) << cancel.error();
    EXPECT_EQ(cancel->dump(), R"({"accepted":false,"operationId":null})");

    auto plan = call("get_js_runtime_download_plan",
                     {{"request", {{"manifestUrl", server.url("/{platform}/manifest.json")}}}});
    ASSERT_TRUE(plan) << plan.error();
    // The server gives the same body for every path, so the URL in the plan is what shows that
    // {platform} was filled in. The total counts downloadBytes, 1234, and not installedBytes.
    EXPECT_EQ(
        plan->dump(),
        R"({"platform":"linux-x64","runtimeVersion":"3.1","manifestSource":"request:manifestUrl",)"
        R"("manifestUrl":")" +
            server.url("/linux-x64/manifest.json") +
            R"(","totalDownloadBytes":1234,"components":[{"name":"Runtime archive","downloadBytes":1234}]})");

    // The install reports through js-runtime-progress and answers with its result record.
    env.set("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL", "off");
    test::ProgressLog log;
    auto install = call("install_js_runtime", json::object());
    ASSERT_TRUE(install) << install.error();
    EXPECT_EQ((*install)["status"], "failed");
    EXPECT_EQ((*install)["errorCode"], "SR_FEATURE_DISABLED");
    // Even a refused install reports twice, starting with the "starting" phase. The size is
    // asserted first so that the index below is valid.
    ASSERT_EQ(log.events().size(), 2u);
    EXPECT_EQ(log.events()[0]["phase"], "starting");
    auto uninstall = call("uninstall_js_runtime", json::object());
    ASSERT_TRUE(uninstall) << uninstall.error();
    // As with the install, the refusal is a code inside a successful reply.
    EXPECT_EQ((*uninstall)["errorCode"], "SR_NOT_INSTALLED");
    sidecar_runtime::set_resource_dir_for_testing(std::nullopt);
}

}  // namespace
}  // namespace morrowdesk::lib
