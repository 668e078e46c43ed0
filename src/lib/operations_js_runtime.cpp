// The JavaScript runtime commands: sidecar_runtime answers them as they are.

#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::lib {

namespace {

// Builds the plan's JSON with its keys in the order written here. The total is copied from the
// plan, not summed from the components.
command_ops::JsRuntimeDownloadPlanJson plan_json(const sidecar_runtime::JsRuntimeDownloadPlan& plan) {
    // Starts as an explicit array, so a plan without components gives [] and not null.
    nlohmann::ordered_json components = nlohmann::ordered_json::array();
    for (const auto& c : plan.components)
        components.push_back({{"name", c.name}, {"downloadBytes", c.download_bytes}});
    // Each inner pair starts with a string, which makes the JSON library read the list as an
    // object and not as an array of arrays.
    return {{"platform", plan.platform},
            {"runtimeVersion", plan.runtime_version},
            {"manifestSource", plan.manifest_source},
            {"manifestUrl", plan.manifest_url},
            {"totalDownloadBytes", plan.total_download_bytes},
            {"components", std::move(components)}};
}

}  // namespace

// Functions that already fit their slot are assigned directly; a lambda stands where the result
// has to be wrapped or converted.
void install_js_runtime_operations(command_ops::Operations& ops) {
    ops.get_js_runtime_status = []() -> command_ops::Expected<models::JsRuntimeStatus> {
        return sidecar_runtime::get_js_runtime_status();
    };
    ops.cancel_js_runtime_install = &sidecar_runtime::cancel_js_runtime_install;
    ops.get_js_runtime_download_plan = [](const std::optional<models::JsRuntimeInstallRequest>& request)
        -> command_ops::Expected<command_ops::JsRuntimeDownloadPlanJson> {
        auto plan = sidecar_runtime::get_js_runtime_download_plan(request);
        // The error text passes through unchanged; only a successful plan is turned into JSON.
        if (!plan) return std::unexpected(plan.error());
        return plan_json(*plan);
    };
    ops.install_js_runtime = &sidecar_runtime::install_js_runtime;
    ops.uninstall_js_runtime = &sidecar_runtime::uninstall_js_runtime;
}

}  // namespace morrowdesk::lib
