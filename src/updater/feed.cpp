// The update feed: a JSON object with `version`, `pub_date`, `notes` and, per platform under
// `platforms` (or at the top level), the package's `url` and minisign `signature`.

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "updater/internal.hpp"

namespace morrowdesk::updater {
namespace {

// Turns the update server's answer into an offer and remembers it until it has been installed.
// check fetches the feed, and read_feed validates it, compares the versions and stores a newer one
// under a fresh rid. The installer later finds the offer by that rid through pending_update and
// drops it with forget_update. g_pending holds at most one offer and is touched only with
// g_pending_mutex held.
std::mutex g_pending_mutex;
std::map<std::uint64_t, PendingUpdate> g_pending;
// Atomic because read_feed takes a rid before it locks the mutex. The count starts again at 1 in
// each process, so a rid means nothing after a restart.
std::atomic<std::uint64_t> g_next_rid{1};

// A field that is absent, not a string or only whitespace gives the same nullopt, so callers need
// a single test for "not set".
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto text = base::trim_ascii_whitespace(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// Compares the start of the text exactly, so the scheme must be in lower case. Each local form
// ends in ":" or "/", which keeps a longer host name that merely begins with "localhost" from
// matching.
bool url_allowed(std::string_view url) {
    if (url.starts_with("https://")) return true;
    // Plain HTTP only to this machine (test feeds); the signature still decides.
    for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                   "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
        if (url.starts_with(local)) return true;
    }
    return false;
}

// Hands out a copy made under the lock, so a check that replaces the offer does not disturb an
// installation already using it.
std::optional<PendingUpdate> pending_update(std::uint64_t rid) {
    std::lock_guard lock(g_pending_mutex);
    auto it = g_pending.find(rid);
    if (it == g_pending.end()) return std::nullopt;
    return it->second;
}

// An unknown rid is ignored: if a check replaced the offer during the installation, the newer one
// stays.
void forget_update(std::uint64_t rid) {
    std::lock_guard lock(g_pending_mutex);
    g_pending.erase(rid);
}

nlohmann::ordered_json metadata_json(const PendingUpdate& update) {
    nlohmann::ordered_json j;
    j["rid"] = update.rid;
    j["currentVersion"] = update.current_version;
    j["version"] = update.version;
    // A missing date or body is written as JSON null, so both keys are present in the result.
    j["date"] = update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json();
    j["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json();
    // This parse throws on invalid JSON, so raw_json must be text such as read_feed gets from
    // dump().
    j["rawJson"] = nlohmann::ordered_json::parse(update.raw_json);
    return j;
}

std::expected<std::optional<PendingUpdate>, std::string> read_feed(const UpdaterConfig& config,
                                                                   std::string_view body) {
    // The last argument turns exceptions off; broken JSON gives a discarded value instead, which
    // the next test catches.
    nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) {
        return std::unexpected(std::string("the update feed is not a JSON object"));
    }
    auto version = text_field(feed, "version");
    if (!version)
        return std::unexpected(
            std::string("the `version` field was not set on the updater response"));
    // A leading "v" is a common way of writing a tag; the number after it counts.
    std::string offered = version->starts_with('v') ? version->substr(1) : *version;
    auto order = compare_versions(offered, config.current_version);
    if (!order) {
        return std::unexpected("the update feed's version '" + *version +
                               "' is not a semantic version");
    }
    // An equal or older version is a normal result without an offer. With 1.4.0 running, "v1.4.0"
    // ends here, before url and signature are looked at.
    if (*order <= 0) return std::optional<PendingUpdate>{};

    // The top level serves as the entry unless `platforms` is an object. If it is one, a missing
    // platform is an error and the top level's url and signature are not tried.
    const nlohmann::json* entry = &feed;
    if (auto platforms = feed.find("platforms");
        platforms != feed.end() && platforms->is_object()) {
        auto it = platforms->find(std::string(PLATFORM_KEY));
        if (it == platforms->end() || !it->is_object()) {
            return std::unexpected("the platform `" + std::string(PLATFORM_KEY) +
                                   "` was not found on the response `platforms` object");
        }
        entry = &*it;
    }
    auto url = text_field(*entry, "url");
    if (!url)
        return std::unexpected(std::string("the `url` field was not set on the updater response"));
    auto signature = text_field(*entry, "signature");
    if (!signature) {
        return std::unexpected(
            std::string("the `signature` field was not set on the updater response"));
    }

    PendingUpdate update{
        .rid = g_next_rid++,
        .current_version = config.current_version,
        .version = offered,
        .date = text_field(feed, "pub_date"),
        .body = text_field(feed, "notes"),
        .raw_json = feed.dump(),
        .url = *url,
        .signature = *signature,
    };
    // Only the latest offer can be installed; an earlier rid is answered as unknown.
    std::lock_guard lock(g_pending_mutex);
    // Reached only with a complete, newer offer, so a check that fails or finds nothing leaves the
    // previous offer in place.
    g_pending.clear();
    g_pending[update.rid] = update;
    return std::optional<PendingUpdate>(update);
}

// Has three outcomes: an offer, an empty optional when there is nothing to install, or an error
// text.
std::expected<std::optional<PendingUpdate>, std::string> check(const UpdaterConfig& config) {
    if (!url_allowed(config.endpoint)) {
        return std::unexpected("the update feed must be an https URL: '" + config.endpoint + "'");
    }
    auto client = sidecar_runtime::build_http_client();
    if (!client) return std::unexpected("failed to build the update client: " + client.error());
    sidecar_runtime::HttpRequest request;
    request.url = config.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = FEED_TIME_LIMIT;
    request.max_body_bytes = 1024 * 1024;
    auto response = client->send(request);
    if (!response) {
        return std::unexpected("failed to read the update feed '" + config.endpoint +
                               "': " + response.error());
    }
    // Has to come before the range test, which 204 would pass, sending an answer without content
    // on to the JSON parser.
    if (response->status == 204) return std::optional<PendingUpdate>{};
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("the update feed '" + config.endpoint + "' answered with status " +
                               std::to_string(response->status));
    }
    auto offer = read_feed(config, response->body);
    if (offer) {
        logging::info(TARGET, "updater_check: complete offered={}",
                      *offer ? "'" + (*offer)->version + "'" : std::string("none"));
    }
    return offer;
}

}  // namespace morrowdesk::updater
