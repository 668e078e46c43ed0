/*
 * Serves the web files built into the program from a table of Brotli-compressed entries. A request
 * path goes through `resolve_asset`, which tries the exact name, then page variants, and ends at
 * the index page; `expand_asset` then turns the entry found into its original bytes. The content
 * type comes from the extension, and the same extension table decides which missing paths may fall
 * back to a page.
 */
#include <brotli/decode.h>

#include <cstdlib>

#include "logging/logging.hpp"
#include "web_bridge/web_bridge.hpp"

namespace morrowdesk::assets_data {
struct Row {
    const char* path;
    std::size_t offset;
    std::size_t size;
    std::size_t expanded;
};
// The table ends with a row whose `path` is null; the loops below have no other bound.
extern const Row web_assets_rows[];
extern const unsigned char* const web_assets_base;
}  // namespace morrowdesk::assets_data

namespace morrowdesk::web_bridge {

namespace {
EmbeddedAsset to_asset(const assets_data::Row& r) {
    return {r.path, {assets_data::web_assets_base + r.offset, r.size}, r.expanded};
}
}  // namespace

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
    for (const auto* r = assets_data::web_assets_rows; r->path != nullptr; ++r) {
        if (path == r->path) return to_asset(*r);
    }
    return std::nullopt;
}

std::size_t embedded_asset_count() {
    std::size_t n = 0;
    for (const auto* r = assets_data::web_assets_rows; r->path != nullptr; ++r) ++n;
    return n;
}

namespace {
// A script, style sheet, image, font… named by its extension. The page stands in for missing
// routes, never for a missing file of the build: that must show as a failed load.
bool is_asset_like(std::string_view path) {
    // Without a slash `rfind` returns npos, and adding 1 wraps to 0, so the whole path is taken.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos || last.ends_with(".html")) return false;
    // An unknown extension counts as a route: "/notes/v1.2" may still get a page.
    return content_type_for(last) != "application/octet-stream";
}
}  // namespace

// "/settings/" is tried as given, then as "/settings.html", "/settings/index.html" and
// "/index.html". The result is empty if the last lookup fails too.
std::optional<EmbeddedAsset> resolve_asset(const AssetLookup& lookup, std::string_view path) {
    if (path.empty() || path == "/") return lookup("/index.html");
    if (auto a = lookup(path)) return a;
    if (is_asset_like(path)) return std::nullopt;
    std::string trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string html = trimmed + ".html";
    logging::debug("app_lib", "Asset `{}` not found; fallback to {}", path, html);
    if (auto a = lookup(html)) return a;
    const std::string index = trimmed + "/index.html";
    logging::debug("app_lib", "Asset `{}` not found; fallback to {}", html, index);
    if (auto a = lookup(index)) return a;
    logging::debug("app_lib", "Asset `{}` not found; fallback to index.html", index);
    return lookup("/index.html");
}

std::expected<std::string, std::string> expand_asset(const EmbeddedAsset& asset) {
    std::string out(asset.expanded_size, '\0');
    // Holds the buffer's capacity going in and the bytes written coming out. Longer data makes the
    // decoder fail, and shorter data is caught by the size comparison.
    std::size_t out_size = out.size();
    const auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                            &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.expanded_size) {
        return std::unexpected("failed to expand embedded file " + std::string(asset.path));
    }
    return out;
}

// True for names such as "index-BX12CD34.js": dash at 5, dot at 14, so 14 - 5 - 1 = 8 characters
// between them, each an uppercase letter or digit. Something must precede the dash, and pages are
// excluded.
bool is_content_named(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    const auto dash = name.rfind('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dash == 0 || dash > dot)
        return false;
    const std::string_view hash = name.substr(dash + 1, dot - dash - 1);
    if (hash.size() != 8) return false;
    for (const char c : hash) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return name.substr(dot) != ".html";
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
    };
    // The match is case-sensitive, so ".JS" gets the fallback type. No listed extension is the
    // ending of another, so the order of the table does not matter.
    for (const auto& k : kinds) {
        if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext)
            return k.type;
    }
    return "application/octet-stream";
}

}  // namespace morrowdesk::web_bridge
