// The runtime manifest: its strict reader, the ordered validation and the canonical payload
// that the publisher signs.

#include <algorithm>
#include <string>

#include "base/base.hpp"
#include "models/codec.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::models {
using sidecar_runtime::JsRuntimeBrowserArtifact;
using sidecar_runtime::JsRuntimeManifest;
using sidecar_runtime::JsRuntimeManifestEntry;
using sidecar_runtime::JsRuntimeNodeArtifact;
using sidecar_runtime::JsRuntimeNpmArtifact;

// Reads a runtime manifest from JSON text, refuses one that breaks a rule and rebuilds the text
// its signature covers. The record tables map JSON keys to struct fields for parse_record_text;
// parse_and_validate_manifest then checks the schema version, the signature's presence and the
// entries, stopping at the first error. manifest_signed_payload goes the other way and writes the
// parsed record as JSON through the write functions. Their key order and their rules on absent
// fields are part of the signed bytes, so a change there breaks signatures already made.
MD_RECORD(JsRuntimeNodeArtifact, "", req("url", &R::url), req("sha256", &R::sha256),
          req("downloadBytes", &R::download_bytes),
          dft("extractedBinaryPath", &R::extracted_binary_path));

MD_RECORD(JsRuntimeBrowserArtifact, "", req("name", &R::name), req("revision", &R::revision),
          req("url", &R::url), req("sha256", &R::sha256), req("downloadBytes", &R::download_bytes),
          dft("installSubdir", &R::install_subdir));

MD_RECORD(JsRuntimeNpmArtifact, "", req("name", &R::name), req("version", &R::version),
          req("url", &R::url), req("sha256", &R::sha256), req("downloadBytes", &R::download_bytes));

// url, sha256 and downloadBytes are optional here because an entry with a node artifact does
// without them; validate_entry demands them when node is absent.
MD_RECORD(JsRuntimeManifestEntry, "", req("runtimeVersion", &R::runtime_version),
          req("nodeVersion", &R::node_version), req("playwrightVersion", &R::playwright_version),
          req("platform", &R::platform), opt("url", &R::url), opt("sha256", &R::sha256),
          opt("downloadBytes", &R::download_bytes), req("installedBytes", &R::installed_bytes),
          opt("node", &R::node), dft("playwrightArtifacts", &R::playwright_artifacts),
          dft("npmArtifacts", &R::npm_artifacts));

MD_RECORD(JsRuntimeManifest, "", req("schemaVersion", &R::schema_version),
          req("publishedAt", &R::published_at), req("entries", &R::entries),
          req("signature", &R::signature));
}  // namespace morrowdesk::models

namespace morrowdesk::sidecar_runtime {

namespace {

bool is_blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

bool is_https_url(std::string_view s) { return s.starts_with("https://"); }

bool is_hex_digest(std::string_view s) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits; either letter case passes.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Checks run in order and the first failure is returned, so later checks may rely on earlier ones.
std::expected<void, std::string> validate_entry(const JsRuntimeManifestEntry& e) {
    const std::string p = "'" + e.platform + "'";
    if (is_blank(e.runtime_version))
        return std::unexpected("manifest entry for platform " + p + " has empty runtimeVersion");
    if (e.installed_bytes == 0)
        return std::unexpected("manifest entry for platform " + p + " has non-positive byte sizes");
    // Without a node artifact the entry is the legacy single-archive form, described by its own
    // url, sha256 and downloadBytes.
    if (!e.node) {
        // Browser artifacts without node fit neither form, so the entry is refused before it could
        // be read as a single archive.
        if (!e.playwright_artifacts.empty())
            return std::unexpected("manifest entry for platform " + p +
                                   " is missing node artifact metadata");
        if (!e.url) return std::unexpected("manifest entry for platform " + p + " is missing url");
        if (!e.sha256)
            return std::unexpected("manifest entry for platform " + p + " is missing sha256");
        if (!e.download_bytes)
            return std::unexpected("manifest entry for platform " + p +
                                   " is missing downloadBytes");
        // The three optionals are known to be set from here on, which makes the dereferences below
        // valid.
        if (!is_https_url(*e.url))
            return std::unexpected("manifest entry for platform " + p + " uses non-https URL");
        if (!is_hex_digest(*e.sha256) || *e.download_bytes == 0)
            return std::unexpected("manifest entry for platform " + p +
                                   " has invalid legacy checksum or size");
        return {};
    }
    const JsRuntimeNodeArtifact& node = *e.node;
    if (!is_https_url(node.url))
        return std::unexpected("manifest node artifact for platform " + p + " uses non-https URL");
    if (!is_hex_digest(node.sha256) || node.download_bytes == 0)
        return std::unexpected("manifest node artifact for platform " + p +
                               " has invalid checksum or size");
    // extractedBinaryPath is not a required key in the record table, so its absence has to be
    // caught here.
    if (is_blank(node.extracted_binary_path))
        return std::unexpected("manifest node artifact for platform " + p +
                               " is missing extractedBinaryPath");
    if (e.playwright_artifacts.empty())
        return std::unexpected("manifest entry for platform " + p +
                               " is missing Playwright artifacts");
    for (const auto& a : e.playwright_artifacts) {
        if (is_blank(a.name) || is_blank(a.revision) || is_blank(a.install_subdir))
            return std::unexpected("manifest Playwright artifact for platform " + p +
                                   " is missing required fields");
        // The name was found non-blank above, so the message can quote it.
        if (!is_https_url(a.url) || !is_hex_digest(a.sha256) || a.download_bytes == 0)
            return std::unexpected("manifest Playwright artifact '" + a.name + "' for platform " +
                                   p + " has invalid URL, checksum, or size");
    }
    return {};
}

// In the write functions the comma joins a key with its value in one statement; a key must be
// followed by exactly one value.
void write_node(models::codec::JsonWriter& w, const JsRuntimeNodeArtifact& a) {
    w.begin_object();
    w.key("url"), w.string(a.url);
    w.key("sha256"), w.string(a.sha256);
    w.key("downloadBytes"), w.u64(a.download_bytes);
    w.key("extractedBinaryPath"), w.string(a.extracted_binary_path);
    w.end_object();
}

void write_browser(models::codec::JsonWriter& w, const JsRuntimeBrowserArtifact& a) {
    w.begin_object();
    w.key("name"), w.string(a.name);
    w.key("revision"), w.string(a.revision);
    w.key("url"), w.string(a.url);
    w.key("sha256"), w.string(a.sha256);
    w.key("downloadBytes"), w.u64(a.download_bytes);
    // installSubdir is written even when empty, unlike the optional fields in write_entry.
    w.key("installSubdir"), w.string(a.install_subdir);
    w.end_object();
}

void write_npm(models::codec::JsonWriter& w, const JsRuntimeNpmArtifact& a) {
    w.begin_object();
    w.key("name"), w.string(a.name);
    w.key("version"), w.string(a.version);
    w.key("url"), w.string(a.url);
    w.key("sha256"), w.string(a.sha256);
    w.key("downloadBytes"), w.u64(a.download_bytes);
    w.end_object();
}

void write_entry(models::codec::JsonWriter& w, const JsRuntimeManifestEntry& e) {
    w.begin_object();
    w.key("runtimeVersion"), w.string(e.runtime_version);
    w.key("nodeVersion"), w.string(e.node_version);
    w.key("playwrightVersion"), w.string(e.playwright_version);
    w.key("platform"), w.string(e.platform);
    // An absent optional leaves its key out altogether rather than writing null. An entry that has
    // only node thus yields installedBytes followed directly by node.
    if (e.url) w.key("url"), w.string(*e.url);
    if (e.sha256) w.key("sha256"), w.string(*e.sha256);
    if (e.download_bytes) w.key("downloadBytes"), w.u64(*e.download_bytes);
    w.key("installedBytes"), w.u64(e.installed_bytes);
    if (e.node) w.key("node"), write_node(w, *e.node);
    if (!e.playwright_artifacts.empty()) {
        w.key("playwrightArtifacts");
        w.begin_array();
        for (const auto& a : e.playwright_artifacts) write_browser(w, a);
        w.end_array();
    }
    // An empty list is left out, so a manifest with "npmArtifacts": [] and one without the key
    // give the same payload.
    if (!e.npm_artifacts.empty()) {
        w.key("npmArtifacts");
        w.begin_array();
        for (const auto& a : e.npm_artifacts) write_npm(w, a);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

std::expected<JsRuntimeManifest, std::string> parse_and_validate_manifest(std::string_view body) {
    auto parsed = models::parse_record_text<JsRuntimeManifest>(body);
    if (!parsed) return std::unexpected("failed to parse runtime manifest JSON: " + parsed.error());
    const JsRuntimeManifest& m = *parsed;
    if (m.schema_version != 1 && m.schema_version != 2)
        return std::unexpected("unsupported runtime manifest schemaVersion: " +
                               std::to_string(m.schema_version));
    // Only the presence of a signature is tested here; get_js_runtime_download_plan follows up
    // with verify_manifest_signature.
    if (is_blank(m.signature))
        return std::unexpected(std::string("runtime manifest missing signature"));
    // An empty entries list passes; the plan then fails because it finds no entry for its
    // platform.
    for (const auto& e : m.entries) {
        MD_TRY(validate_entry(e));
    }
    // m refers into parsed, so the record may be moved out only now that the checks are done.
    return std::move(*parsed);
}

std::string manifest_signed_payload(const JsRuntimeManifest& m) {
    models::codec::JsonWriter w;
    w.begin_object();
    // The signature itself is left out, as it cannot cover its own value. The fields come from the
    // parsed record, not from the body, so spacing and key order of the downloaded text do not
    // matter.
    w.key("schemaVersion"), w.u64(m.schema_version);
    w.key("publishedAt"), w.string(m.published_at);
    w.key("entries");
    w.begin_array();
    for (const auto& e : m.entries) write_entry(w, e);
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace morrowdesk::sidecar_runtime
