#pragma once
// The shared HTTP client seen through the page download's getter, wired the way the
// application does: a GET that keeps a broken body, its failure passed on as `body_error`.
//
//   auto client = sidecar_runtime::build_http_client_with({.use_system = false});
//   auto r = quote_ops::fetch_quote_for_item(item, servers, getter_for(*client), {});

#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::test {

inline quote_ops::PageGetter getter_for(sidecar_runtime::HttpClient client) {
    return [client = std::move(client)](
               const std::string& url) -> std::expected<quote_ops::HttpPageResponse, std::string> {
        auto r = client.get_page(url);
        if (!r) return std::unexpected(r.error());
        return quote_ops::HttpPageResponse{r->status, std::move(r->headers), std::move(r->body),
                                           std::move(r->body_error)};
    };
}

}  // namespace morrowdesk::test
