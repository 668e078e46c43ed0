// The download plan shown before an install: the manifest passes every check the install
// applies, and nothing is written.

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/sidecar.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

// Works out what an install would download for this platform, component by component, with a
// total. The manifest location comes from the request or else from automatic resolution, and the
// body is then fetched, parsed, validated and signature-checked, in that order. Only after that is
// the platform's single entry looked up and turned into components. A failing step returns its
// error text at once and no plan.
std::expected<JsRuntimeDownloadPlan, std::string> get_js_runtime_download_plan(
    const std::optional<models::JsRuntimeInstallRequest>& request) {
    const std::string platform(JS_RUNTIME_PLATFORM);
    ManifestLocation location;
    if (request && request->manifest_url) {
        MD_ASSIGN_OR_RETURN(auto url,
                            resolve_manifest_url_for_platform(*request->manifest_url, platform));
        location = {url, "request:manifestUrl"};
    } else {
        MD_ASSIGN_OR_RETURN(auto auto_location, resolve_auto_manifest_url_with_source(platform));
        location = std::move(auto_location);
    }
    logging::info("sidecar_runtime",
                  "get_js_runtime_download_plan: manifest source='{}' platform='{}' url='{}'",
                  location.source, platform, location.url);
    auto body = download_bytes_with_progress(location.url, {});
    if (!body) return std::unexpected(body.error().message);
    MD_ASSIGN_OR_RETURN(auto manifest, parse_and_validate_manifest(*body));
    MD_TRY(verify_manifest_signature(manifest));

    const JsRuntimeManifestEntry* selected = nullptr;
    std::size_t count = 0;
    for (const auto& e : manifest.entries) {
        if (e.platform != platform) continue;
        ++count;
        // The pointer leads into manifest.entries, so manifest must stay alive and unchanged while
        // it is used. With two matches it holds the last one, but the count check then returns
        // first.
        selected = &e;
    }
    if (count != 1)
        return std::unexpected("expected exactly one manifest entry for platform '" + platform +
                               "', found " + std::to_string(count));

    JsRuntimeDownloadPlan plan{.platform = platform,
                               .runtime_version = selected->runtime_version,
                               .manifest_source = location.source,
                               .manifest_url = location.url};
    if (selected->node) {
        plan.components.push_back({"Node.js runtime", selected->node->download_bytes});
        for (const auto& a : selected->playwright_artifacts)
            plan.components.push_back({"Playwright " + a.name, a.download_bytes});
    } else {
        // validate_entry has made sure that an entry without node carries downloadBytes, so the 0
        // is never reached.
        plan.components.push_back({"Runtime archive", selected->download_bytes.value_or(0)});
    }
    for (const auto& c : plan.components) {
        // The sum stops at UINT64_MAX instead of wrapping: a total of UINT64_MAX - 5 plus 10 is
        // over the bound UINT64_MAX - 10 and gives UINT64_MAX.
        plan.total_download_bytes = plan.total_download_bytes > UINT64_MAX - c.download_bytes
                                        ? UINT64_MAX
                                        : plan.total_download_bytes + c.download_bytes;
    }
    return plan;
}

}  // namespace morrowdesk::sidecar_runtime
