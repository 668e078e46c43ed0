#pragma once
// The loopback bridge between the front end and the backend: serves the embedded front end,
// carries named commands (POST /ipc/<name>) and pushes events over one WebSocket (/events).
// Every request must carry the launch token and come from the bridge's own host and origin.
// A page may name itself with an id of its own: its event stream as GET /events?page=ID, its
// commands with the header X-Morrowdesk-Page: ID. The command handler then runs with that id
// as the platform's current page, and send_to_page reaches that page's streams alone.
//
//   auto bridge = web_bridge::Bridge::start({.ipc = handler});
//   std::cout << (*bridge)->auth_url();
//   (*bridge)->broadcast("menu:portfolio-changed", nullptr);

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morrowdesk::models {
class JsonAnswer;
}

namespace morrowdesk::web_bridge {

// ---- embedded front-end files ------------------------------------------------------------

struct EmbeddedAsset {
    std::string_view path;                      // "/index.html"
    std::span<const unsigned char> compressed;  // Brotli stream
    std::size_t expanded_size = 0;
};

// The files built into the executable, keyed by their path with a leading "/".
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);
std::size_t embedded_asset_count();

using AssetLookup = std::function<std::optional<EmbeddedAsset>(std::string_view path)>;

// Resolves a request path: "" and "/" give "/index.html"; a path that is no file is tried as
// "<path>.html", then "<path>/index.html", and finally answered with "/index.html".
std::optional<EmbeddedAsset> resolve_asset(const AssetLookup& lookup, std::string_view path);
std::expected<std::string, std::string> expand_asset(const EmbeddedAsset& asset);
std::string_view content_type_for(std::string_view path);
// True for a file the front end's build names by its content ("main-4F2KQX7A.js"): a new build
// gives it a new name, so a browser may keep it for good and skip loading and compiling it again.
bool is_content_named(std::string_view path);

// ---- the bridge ----------------------------------------------------------------------------

// A command's answer: its JSON text is sent as it is (models::JsonAnswer).
using IpcResult = std::expected<models::JsonAnswer, std::string>;
using IpcReply = std::function<void(IpcResult)>;
// Receives one command call; answers exactly once through `reply`, from any thread.
// `raw_bytes` is set when the body was not JSON.
using IpcHandler =
    std::function<void(std::string command, nlohmann::json args, bool raw_bytes, IpcReply reply)>;

// What the bridge holds for clients. Anybody on the machine may connect to the loopback port, so
// connections that have not shown the token are few and short-lived, and all connections
// together leave most of the process's descriptors to its own files.
struct ConnectionLimits {
    // Connections whose requests have not yet carried the token; a new one beyond this closes
    // the oldest of them.
    std::size_t unauthenticated = 32;
    // Every connection, event streams included; one beyond this is closed at once. At most a
    // quarter of the process's descriptor limit is used.
    std::size_t total = 256;
    // How long a new connection may take to send its first request header, and how long a
    // connection that showed the token may wait idle before its next one.
    std::chrono::milliseconds first_header{10'000};
    std::chrono::milliseconds idle{60'000};
};

struct BridgeOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::string token;       // empty: a random 256-bit token
    AssetLookup assets;      // empty: the embedded files
    IpcHandler ipc;
    ConnectionLimits limits;
    // Called with a page's id when its last event stream has closed (empty id: the last stream
    // that named no page); on the bridge's threads.
    std::function<void(const std::string& page)> page_closed;
};

// Port and token from MORROWDESK_BRIDGE_PORT / MORROWDESK_BRIDGE_TOKEN, else defaults.
BridgeOptions options_from_env();

class Bridge {
public:
    static std::expected<std::unique_ptr<Bridge>, std::string> start(BridgeOptions options);
    virtual ~Bridge() = default;

    virtual std::uint16_t port() const = 0;
    virtual const std::string& token() const = 0;
    std::string origin() const;    // "http://127.0.0.1:PORT"
    std::string auth_url() const;  // origin + "/auth?t=" + token

    // Sends {"event":name,"payload":payload} to every connected front end. Any thread.
    virtual void broadcast(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Sends {"event":name,"payload":payload} to the event streams of one page only. Any thread.
    virtual void send_to_page(std::string_view page, std::string_view event,
                              const nlohmann::ordered_json& payload) = 0;
    // Sends {"channel":id,"message":message} (callback channels). Any thread.
    virtual void send_channel(std::string_view channel, const nlohmann::ordered_json& message) = 0;
    // Shutdown, in this order: stop_accepting() (no new connections; new commands get 503),
    // let what runs finish or cancel it, then stop(). A reply that arrives after stop() is
    // dropped; it never touches the stopped bridge, which may be freed by then.
    virtual void stop_accepting() = 0;
    // Waits until every command taken so far has had its answer written to its caller, at most
    // `limit`; false when one is still outstanding then.
    virtual bool wait_for_answers(std::chrono::milliseconds limit) = 0;
    // Front ends connected to /events now (a page that could answer a dialog).
    virtual std::size_t event_clients() const = 0;
    // Whether that page has an event stream connected now.
    virtual bool page_connected(std::string_view page) const = 0;
    virtual void stop() = 0;
};

// An error text as the page may get it: invalid UTF-8 becomes U+FFFD, and NUL and the other
// control characters except tab and line breaks are written as \u00XX.
std::string safe_error_text(std::string_view text);

// A page's id as the bridge takes it: 1 to 64 letters, digits, '-' or '_'.
bool valid_page_id(std::string_view page);

// A random token of 32 bytes as 64 hexadecimal digits.
std::string random_token();

}  // namespace morrowdesk::web_bridge
