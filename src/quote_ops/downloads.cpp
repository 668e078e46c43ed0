// The network side of quote downloads: one shared HTTP client per run and the script-rendering
// sidecar, both from sidecar_runtime.

#include <memory>
#include <mutex>

#include "base/base.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::quote_ops {
namespace {

struct TestSlot {
    std::mutex mutex;
    QuoteDownloadServices services;
};
TestSlot& test_slot() {
    static TestSlot slot;
    return slot;
}

// The shared HTTP client's answer as the quote download reads it: a body that broke off keeps
// its status, headers and the bytes received, with the failure beside them.
HttpPageResponse to_page_response(sidecar_runtime::HttpResponse response) {
    return HttpPageResponse{response.status, std::move(response.headers), std::move(response.body),
                            std::move(response.body_error)};
}

// One client per run (or per server test), shared by all of the run's downloads.
std::expected<PageGetter, std::string> build_quote_page_getter() {
    MD_ASSIGN_OR_RETURN(auto client, sidecar_runtime::build_http_client());
    auto shared = std::make_shared<const sidecar_runtime::HttpClient>(std::move(client));
    return [shared](const std::string& url) -> std::expected<HttpPageResponse, std::string> {
        MD_ASSIGN_OR_RETURN(auto response, shared->get_page(url));
        return to_page_response(std::move(response));
    };
}

std::expected<models::JsSidecarResponse, std::string> run_sidecar(
    const models::QuoteServer& server, const std::string& symbol,
    const SidecarCancelled& cancelled) {
    return sidecar_runtime::run_js_sidecar(server, symbol, cancelled);
}

}  // namespace

void set_quote_download_services_for_testing(PageGetterFactory make_client, SidecarRunner sidecar) {
    std::lock_guard lock(test_slot().mutex);
    test_slot().services = {std::move(make_client), std::move(sidecar)};
}

QuoteDownloadServices quote_download_services() {
    QuoteDownloadServices s;
    {
        std::lock_guard lock(test_slot().mutex);
        s = test_slot().services;
    }
    if (!s.make_client) s.make_client = &build_quote_page_getter;
    if (!s.sidecar) s.sidecar = &run_sidecar;
    return s;
}

}  // namespace morrowdesk::quote_ops
