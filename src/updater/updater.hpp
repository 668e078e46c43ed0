#pragma once
// Self-update: reads the update feed, offers a newer version, downloads its package with
// progress, checks the package's minisign signature against the public key built into the
// program, and only then installs it.
//
//   auto config = updater::current_config();
//   auto offer = updater::check(config);  // a value of nullopt: nothing newer
//   if (offer && *offer) updater::download_and_install(config, (*offer)->rid, on_event);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::updater {

// The feed entry this build takes from `platforms`.
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
// Time limits: the feed read, and a whole package download.
inline constexpr std::chrono::milliseconds FEED_TIME_LIMIT{30'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIME_LIMIT{600'000};

struct UpdaterConfig {
    std::string endpoint;         // the feed, ".../mwd/latest.json"
    std::string pubkey;           // Base64 of the two-line minisign public-key file
    std::string current_version;  // "5.1.2"
    // Empty: install through the package manager (pkexec apt-get). Else the package's files
    // are unpacked into this prefix (bin/, share/ …) without root.
    std::filesystem::path install_prefix;
};

// The build's settings, each replaced for a run by the environment variable of the same name:
// MORROWDESK_UPDATE_ENDPOINT, MORROWDESK_UPDATE_PUBKEY, MORROWDESK_UPDATE_INSTALL_PREFIX.
UpdaterConfig current_config();
// Where the front end reads the feed itself and the downloads page it may offer ("/mwd/").
std::string downloads_page_url(std::string_view endpoint);

// ---- versions ------------------------------------------------------------------------------

// Semantic versions with pre-release ordering; build metadata is ignored. nullopt when either
// text is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// ---- minisign ------------------------------------------------------------------------------

// Checks a minisign signature file (text, or its Base64) over exactly `bytes` with the public
// key (the key file's text, or its Base64): key id, the Ed25519 signature (prehashed "ED" or
// plain "Ed") and the signature over the trusted comment.
std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key);

// ---- check ---------------------------------------------------------------------------------

// A newer version the feed offers, kept until it is installed or the process ends.
struct PendingUpdate {
    std::uint64_t rid = 0;
    std::string current_version;
    std::string version;
    std::optional<std::string> date;  // "pub_date"
    std::optional<std::string> body;  // "notes"
    std::string raw_json;             // the feed as compact JSON text, keys sorted
    std::string url;
    std::string signature;
};

// The update metadata the front end receives: rid, currentVersion, version, date, body, rawJson.
nlohmann::ordered_json metadata_json(const PendingUpdate& update);

// Reads the feed (time limit FEED_TIME_LIMIT). nullopt when it offers nothing newer than the
// running version; else the update, remembered under its rid.
std::expected<std::optional<PendingUpdate>, std::string> check(const UpdaterConfig& config);
// The offer of a feed already read (no request): what check() does after the download.
std::expected<std::optional<PendingUpdate>, std::string> read_feed(const UpdaterConfig& config,
                                                                   std::string_view body);

// ---- download and install ------------------------------------------------------------------

// One message of the progress channel: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using UpdateEventSink = std::function<void(const nlohmann::ordered_json& message)>;

// Downloads the remembered update's package into a private folder, verifies its signature and
// installs it. Nothing is installed unless the signature holds. Blocks the calling thread.
std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      std::uint64_t rid,
                                                      const UpdateEventSink& on_event);

// Installs a verified package. With a prefix, the package's `usr/` tree is unpacked into it
// (staged first, then each file renamed into place); without, the package manager runs.
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& prefix);
// The program an installed update put in place: the prefix's bin/morrowdesk, or the package's
// /usr/bin/morrowdesk.
std::filesystem::path installed_executable(const UpdaterConfig& config);
// The package manager's command line for a package file (the argument vector, no shell).
std::vector<std::string> package_manager_command(const std::filesystem::path& package);

}  // namespace morrowdesk::updater
