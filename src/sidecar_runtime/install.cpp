// Installing and removing the JavaScript runtime in the user's data folder: a staging folder
// is filled from the signed manifest's archives and swapped in as `current` only when all of
// it has been verified.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/json_text.hpp"
#include "models/sidecar.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace fs = std::filesystem;
using models::JsRuntimeOperationResult;

namespace {

constexpr std::string_view LOG_TARGET = "sidecar_runtime";
constexpr std::string_view INSTALL_CANCELLED = "Runtime installation cancelled";
constexpr std::string_view UNINSTALL_CANCELLED = "Runtime uninstallation cancelled";

// Guards ACTIVATION_HOOK, which one thread may replace while another is inside activate.
std::mutex HOOK_MUTEX;
// Empty unless set_activation_hook_for_testing has stored something; activate skips an empty hook.
std::function<void()> ACTIVATION_HOOK;

std::string os_error(const std::error_code& ec) { return base::os_error_text(ec); }
std::string errno_error(int err) { return base::os_error_text(err); }

// Uses symlink_status, so a link counts as present even when its target is gone. A lookup that
// fails for another reason, such as a denied permission, counts as absent.
bool exists_here(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Changes only the letters A to Z and leaves other bytes alone, so the result doesn't depend on
// the locale.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A path from the manifest that names something inside the runtime: relative, without ".."
// steps or NUL characters.
bool is_confined_relative(std::string_view p) {
    // The NUL test matters because system calls take C strings and would stop at the first NUL,
    // naming a different file from the one checked here.
    if (p.empty() || p.starts_with('/') || p.find('\0') != std::string_view::npos) return false;
    // Compares whole path components rather than searching the text, so "lib/../x" is refused
    // while "lib/a..b" passes. No file system access happens here, so links aren't followed.
    for (const auto& part : fs::path(p))
        if (part == "..") return false;
    return true;
}

// Carries what every report of one install has in common, the operation id and the version, so the
// steps give only what differs. It builds both kinds of report: progress events and the final
// result.
class InstallRun {
public:
    explicit InstallRun(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }
    // Empty until install_admitted has picked the manifest entry. Events and results made before
    // that point carry no version, those made after it do.
    std::optional<std::string> version;

    // Byte counts are left out by default, because phases such as "extracting" or "activating"
    // report only a percentage.
    void event(std::string_view phase, double percent, std::string_view message,
               std::optional<std::uint64_t> transferred = std::nullopt,
               std::optional<std::uint64_t> total = std::nullopt) const {
        emit_js_runtime_progress_with_bytes(id_, "install", phase, percent, transferred, total,
                                            message, version, std::nullopt);
    }
    // A failure is reported at 100 percent whatever step it came from, so percent alone doesn't
    // tell success from failure; the phase does.
    void failed_event(std::string_view message, std::string_view code) const {
        emit_js_runtime_progress_with_bytes(id_, "install", "failed", 100.0, std::nullopt,
                                            std::nullopt, message, version, std::string(code));
    }
    // Builds the returned result and sends no event. Steps that also want the failure shown as
    // progress go through failed_with_event.
    JsRuntimeOperationResult failed(std::string_view code, std::string detail) const {
        return {.status = "failed",
                .operation_id = id_,
                .runtime_version = version,
                .error_code = std::string(code),
                .error_message = std::move(detail)};
    }
    // Takes two texts: the short message goes into the event, the detail into the returned result.
    // Both carry the same code, so that listeners and the caller can match them up.
    JsRuntimeOperationResult failed_with_event(std::string_view message, std::string_view code,
                                               std::string detail) const {
        failed_event(message, code);
        return failed(code, std::move(detail));
    }

private:
    std::string id_;
};

using InstallOutcome = std::expected<JsRuntimeOperationResult, std::string>;

// What a step that can fail ends the install with: a result, a failure text, or nothing.
using StepEnd = std::optional<InstallOutcome>;

// Paths of one operation. Staging and download carry the operation id in their names and lie
// directly in root, next to `current`, so activation is a rename within one folder and not a copy.
struct Folders {
    fs::path root;
    fs::path staging;
    fs::path download;  // the archive being handled, beside the staging folder
};

// Splits download failures in two for the caller: Network means SR_NET_UNREACHABLE, and every
// other kind falls under SR_HTTP_ERROR.
std::string_view download_code(RuntimeDownloadErrorKind kind) {
    return kind == RuntimeDownloadErrorKind::Network ? "SR_NET_UNREACHABLE" : "SR_HTTP_ERROR";
}

// Cancellation at a checkpoint after the staging folder exists: the folder goes.
StepEnd checkpoint(const InstallRun& run, const Folders& f) {
    auto cancelled = check_cancelled_for_operation(run.id(), "install", INSTALL_CANCELLED);
    if (!cancelled) return std::nullopt;
    std::error_code ec;
    // The error is ignored on purpose of the return value: the caller gets the cancelled result
    // even if some staged files could not be deleted.
    fs::remove_all(f.staging, ec);
    return InstallOutcome(*cancelled);
}

// The three facts needed to fetch and check one archive, so legacy and vendor entries can be
// handled in the same form. The digest is kept as the manifest spells it and is lowered only for
// comparison.
struct ArchiveSpec {
    std::string url;
    std::string sha256;
    std::uint64_t download_bytes = 0;
};

// Legacy entry: one ZIP holding the whole runtime. Sets `node_digest` on success.
StepEnd install_legacy(InstallRun& run, const Folders& f, const JsRuntimeManifestEntry& entry,
                       std::string& node_digest) {
    // Reads the entry's url, sha256 and download_bytes without testing them, so a caller may pass
    // only an entry that has all three.
    const ArchiveSpec spec{*entry.url, *entry.sha256, *entry.download_bytes};
    run.event("downloading_archive", 40, "Downloading runtime archive");
    auto count = download_file_with_progress(
        spec.url, f.download,
        {run.id(), "downloading_archive", 40.0, 52.0, run.version, spec.download_bytes},
        spec.download_bytes);
    // The event text tells a connection that failed from a request that was answered badly; the
    // result carries the downloader's own message.
    if (!count) {
        const bool network = count.error().kind == RuntimeDownloadErrorKind::Network;
        return run.failed_with_event(
            network ? "Failed to download runtime archive" : "Runtime archive request failed",
            download_code(count.error().kind), count.error().message);
    }
    // Comparing the size first catches a short or overlong file without hashing it, and gives a
    // clearer message than a digest mismatch would.
    if (*count != spec.download_bytes)
        return run.failed_with_event("Runtime archive size mismatch", "SR_ARCHIVE_INVALID",
                                     "runtime archive size mismatch: expected " +
                                         std::to_string(spec.download_bytes) + " bytes, got " +
                                         std::to_string(*count) + " bytes");
    // A large download may have taken long, so cancellation is looked at again before hashing and
    // unpacking begin.
    if (auto end = checkpoint(run, f)) return end;
    run.event("verifying_checksum", 55, "Verifying runtime archive checksum");
    auto digest = file_sha256_hex(f.download);
    // Failing to read the file is returned as a failure text, unlike a wrong digest, which is a
    // result with a code of its own.
    if (!digest) return InstallOutcome(std::unexpected(digest.error()));
    // The manifest digest is lowered first so that one written as "AB12" matches a computed
    // "ab12". The message below still shows it as the manifest had it.
    if (*digest != lower_ascii(spec.sha256))
        return run.failed_with_event("Runtime archive checksum mismatch", "SR_CHECKSUM_MISMATCH",
                                     "archive checksum mismatch for platform '" +
                                         std::string(JS_RUNTIME_PLATFORM) + "': expected " +
                                         spec.sha256 + ", got " + *digest);
    run.event("verifying_checksum", 60, "Runtime archive checksum verified", *count,
              spec.download_bytes);
    run.event("extracting", 70, "Extracting runtime archive");
    // Unpacking starts only once size and digest have matched, so no byte of a differing archive
    // reaches the staging folder.
    if (auto ok = extract_zip_bytes(f.download, f.staging); !ok)
        return run.failed_with_event("Failed to extract runtime archive", "SR_ARCHIVE_INVALID",
                                     ok.error());
    std::error_code ec;
    // The archive is no longer needed and is dropped early to free the disk space. A failure here
    // doesn't stop the install.
    fs::remove(f.download, ec);
    const fs::path target = f.staging / std::string(JS_RUNTIME_PLATFORM_DIR);
    // An archive may hold the platform folder at its top or under "sidecar-runtime"; the lookup
    // accepts both.
    const auto found = resolve_staged_platform_dir(f.staging);
    if (!found)
        return run.failed_with_event("Extracted runtime payload missing platform directory",
                                     "SR_ARCHIVE_INVALID",
                                     "missing '" + std::string(JS_RUNTIME_PLATFORM_DIR) +
                                         "' directory in extracted archive");
    // Moves a nested platform folder up, so staging/sidecar-runtime/<platform> becomes
    // staging/<platform>. The node path below is built from the staging folder and would not be
    // found otherwise.
    if (*found != target) {
        fs::remove_all(target, ec);
        fs::rename(*found, target, ec);
        if (ec)
            return InstallOutcome(std::unexpected(
                "failed to normalize extracted runtime directory '" + found->string() + "' -> '" +
                target.string() + "': " + os_error(ec)));
    }
    const fs::path node = f.staging / std::string(JS_RUNTIME_NODE_RELATIVE_PATH);
    // Catches an archive that unpacked without error but lacks the executable, before anything is
    // activated.
    if (!exists_here(node))
        return run.failed_with_event(
            "Node binary missing in extracted runtime payload", "SR_ARCHIVE_INVALID",
            "node binary missing in extracted runtime payload: " + node.string());
    auto node_sha = file_sha256_hex(node);
    if (!node_sha) return InstallOutcome(std::unexpected(node_sha.error()));
    // Handed back through the parameter because the return value is taken by the step's end.
    // activate writes it into runtime.json.
    node_digest = *node_sha;
    return std::nullopt;
}

// Downloads one artifact of a vendor entry into the download file and checks size (when
// `check_size`) and digest; `on_verifying` sends the digest step's event.
StepEnd fetch_artifact(InstallRun& run, const Folders& f, const ArchiveSpec& spec, double start,
                       double end, bool check_size, const std::string& size_label,
                       const std::string& digest_label, const std::function<void()>& on_verifying,
                       std::optional<std::pair<std::string, std::string>> download_events = {}) {
    // The expected size goes to the progress data in both cases, but as the download's last
    // argument only when sizes are to be checked.
    auto count = download_file_with_progress(
        spec.url, f.download,
        {run.id(), "downloading_archive", start, end, run.version, spec.download_bytes},
        check_size ? std::optional<std::uint64_t>(spec.download_bytes) : std::nullopt);
    if (!count) {
        // With event texts given, the first is used for network failures and the second for the
        // rest. Without them the failure shows up in the returned result alone.
        if (download_events) {
            const bool network = count.error().kind == RuntimeDownloadErrorKind::Network;
            return run.failed_with_event(network ? download_events->first : download_events->second,
                                         download_code(count.error().kind), count.error().message);
        }
        return run.failed(download_code(count.error().kind), count.error().message);
    }
    // Callers that pass check_size as false, as the npm loop does, rely on the digest alone, which
    // is why they can leave size_label empty.
    if (check_size && *count != spec.download_bytes)
        return run.failed("SR_ARCHIVE_INVALID", size_label + " size mismatch: expected " +
                                                    std::to_string(spec.download_bytes) +
                                                    " bytes, got " + std::to_string(*count) +
                                                    " bytes");
    // Sent after the size check and before hashing, so a file of the wrong size never reports the
    // verifying phase. An empty function is allowed and skipped.
    if (on_verifying) on_verifying();
    auto digest = file_sha256_hex(f.download);
    if (!digest) return InstallOutcome(std::unexpected(digest.error()));
    if (*digest != lower_ascii(spec.sha256))
        return run.failed("SR_CHECKSUM_MISMATCH", digest_label + " checksum mismatch: expected " +
                                                      spec.sha256 + ", got " + *digest);
    return std::nullopt;
}

// Creates missing parents too and accepts a folder that already exists. `what` only names the
// folder's role in the failure text.
StepEnd create_dir(const fs::path& dir, std::string_view what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return InstallOutcome(std::unexpected("failed to create " + std::string(what) + " '" +
                                              dir.string() + "': " + os_error(ec)));
    return std::nullopt;
}

// Vendor entry: Node.js, browser builds and npm packages from separate archives.
StepEnd install_vendor(InstallRun& run, const Folders& f, const JsRuntimeManifestEntry& entry,
                       std::string& node_digest) {
    // Dereferenced without a test: install_admitted comes here only when the entry has a node
    // artifact.
    const JsRuntimeNodeArtifact& node = *entry.node;
    logging::info(
        LOG_TARGET,
        "install_js_runtime: node artifact url='{}' expected_bytes={} extracted_binary_path='{}'",
        node.url, node.download_bytes, node.extracted_binary_path);
    run.event("downloading_archive", 35, "Downloading Node.js runtime");
    // f.download is one path shared by all artifacts in turn, so each archive has to be unpacked
    // before the next fetch begins.
    if (auto end = fetch_artifact(
            run, f, {node.url, node.sha256, node.download_bytes}, 35, 45, true, "node archive",
            "node archive",
            [&] { run.event("verifying_checksum", 48, "Verifying Node.js runtime checksum"); },
            std::pair<std::string, std::string>{"Failed to download Node.js runtime",
                                                "Node.js runtime request failed"}))
        return end;
    run.event("extracting", 52, "Extracting Node.js runtime");
    // Node.js is unpacked to a side folder because only one file of it is wanted at a fixed place;
    // the copy below puts it there.
    const fs::path node_extract = f.staging / ".node-extract";
    if (auto end = create_dir(node_extract, "node extract dir")) return end;
    if (auto ok = extract_archive_bytes(f.download, node.url, node_extract); !ok)
        return run.failed("SR_ARCHIVE_INVALID", ok.error());
    const fs::path source = node_extract / node.extracted_binary_path;
    // The path test stands first so that a manifest path such as "../node" is refused before the
    // file system is asked about it. Joining the paths above touches no file.
    if (!is_confined_relative(node.extracted_binary_path) || !exists_here(source))
        return run.failed("SR_ARCHIVE_INVALID",
                          "extracted node binary missing: " + source.string());
    const fs::path node_target = f.staging / std::string(JS_RUNTIME_NODE_RELATIVE_PATH);
    if (auto ok = copy_file_with_parents(source, node_target); !ok)
        return InstallOutcome(std::unexpected(ok.error()));
    // Hashes the copy and not the extracted source, so the recorded digest describes the file that
    // will be run from the runtime folder.
    auto node_sha = file_sha256_hex(node_target);
    if (!node_sha) return InstallOutcome(std::unexpected(node_sha.error()));
    node_digest = *node_sha;

    // The browsers and packages lie beside the node executable: the sidecar hands that folder's
    // `chromium` and `node_modules` to the child, and the settings show them there.
    const fs::path node_dir = node_target.parent_path();
    const fs::path chromium = node_dir / "chromium";
    if (auto end = create_dir(chromium, "chromium root")) return end;
    const std::size_t n = entry.playwright_artifacts.size();
    for (std::size_t i = 0; i < n; ++i) {
        const JsRuntimeBrowserArtifact& a = entry.playwright_artifacts[i];
        // Spreads the start points evenly over 52 to 70. With three browsers they are 52, 58 and
        // 64; the second downloads from 58 to 64, verifies at 66 and extracts at 68. The division
        // is never reached when n is zero.
        const double s = 52.0 + 18.0 * static_cast<double>(i) / static_cast<double>(n);
        // Checked once per artifact, so a cancel takes effect between browsers and the remaining
        // ones aren't downloaded.
        if (auto end = checkpoint(run, f)) return end;
        logging::info(
            LOG_TARGET,
            "install_js_runtime: playwright artifact[{}/{}] name='{}' revision='{}' url='{}' "
            "expected_bytes={} install_subdir='{}'",
            i + 1, n, a.name, a.revision, a.url, a.download_bytes, a.install_subdir);
        run.event("downloading_archive", s, "Downloading Playwright artifact: " + a.name);
        if (auto end =
                fetch_artifact(run, f, {a.url, a.sha256, a.download_bytes}, s, s + 6, true,
                               "artifact '" + a.name + "'", "artifact '" + a.name + "'", [&] {
                                   run.event("verifying_checksum", s + 8,
                                             "Verifying Playwright artifact checksum: " + a.name);
                               }))
            return end;
        run.event("extracting", s + 10, "Extracting Playwright artifact: " + a.name);
        const fs::path dir = chromium / a.install_subdir;
        // Has to come before create_dir, which would otherwise make folders outside the staging
        // folder for a value such as "../../x".
        if (!is_confined_relative(a.install_subdir))
            return run.failed("SR_ARCHIVE_INVALID", "artifact '" + a.name + "' install folder '" +
                                                        a.install_subdir +
                                                        "' leaves the runtime folder");
        if (auto end = create_dir(dir, "artifact install dir")) return end;
        if (auto ok = extract_archive_bytes(f.download, a.url, dir); !ok)
            return run.failed("SR_ARCHIVE_INVALID", ok.error());
        // Written last, after extraction has succeeded, so a folder whose unpacking broke off
        // never carries the completion markers.
        if (auto ok = write_install_markers(dir); !ok)
            return InstallOutcome(std::unexpected(ok.error()));
    }

    // An entry without npm packages gets no node_modules folder at all.
    if (!entry.npm_artifacts.empty()) {
        const fs::path node_modules = node_dir / "node_modules";
        if (auto end = create_dir(node_modules, "node_modules dir")) return end;
        const std::size_t m = entry.npm_artifacts.size();
        for (std::size_t j = 0; j < m; ++j) {
            const JsRuntimeNpmArtifact& a = entry.npm_artifacts[j];
            // Shares the range 72 to 82 among the packages. With four, each takes 2.5: they start
            // at 72, 74.5, 77 and 79.5, and the last ends at 82, below the 85 at which activation
            // starts.
            const double t = 72.0 + 10.0 * static_cast<double>(j) / static_cast<double>(m);
            if (auto end = checkpoint(run, f)) return end;
            run.event("downloading_archive", t, "Downloading npm package: " + a.name);
            logging::info(LOG_TARGET,
                          "install_js_runtime: npm artifact[{}/{}] name='{}' version='{}' url='{}' "
                          "expected_bytes={}",
                          j + 1, m, a.name, a.version, a.url, a.download_bytes);
            // Passes no size check and no event texts: the digest decides whether the package is
            // accepted, and a failed fetch is reported through the result.
            if (auto end = fetch_artifact(run, f, {a.url, a.sha256, a.download_bytes}, t,
                                          t + 10.0 / static_cast<double>(m), false, "",
                                          "npm artifact '" + a.name + "'", {}))
                return end;
            // All packages go into the same node_modules folder; the name is passed along because
            // the archive alone is not what places it there.
            if (auto ok = extract_npm_tarball_bytes(f.download, a.name, node_modules); !ok)
                return run.failed("SR_ARCHIVE_INVALID", ok.error());
            logging::info(LOG_TARGET, "install_js_runtime: npm artifact '{}@{}' installed to {}",
                          a.name, a.version, base::quoted_for_log(node_modules.string()));
        }
    }
    return std::nullopt;
}

// Swaps the finished staging folder in by renames: `current` moves to `.previous`, then staging
// becomes `current`. The staging folder must be complete and verified when this is called.
InstallOutcome activate(InstallRun& run, const Folders& f, const std::string& node_digest) {
    // Written into staging before the swap, so runtime.json appears under `current` together with
    // the files it describes.
    MD_TRY(write_runtime_metadata(f.staging, run.id(), node_digest));
    run.event("activating", 85, "Activating runtime");
    // The last point where a cancel is honoured. Past it the folders are being exchanged, and
    // stopping between the renames would leave no `current`.
    if (auto end = checkpoint(run, f)) return std::move(*end);
    const fs::path current = f.root / "current";
    const fs::path previous = f.root / ".previous";
    std::error_code ec;
    // A backup left by an earlier run has to go first, because a directory can't be renamed onto
    // one that isn't empty.
    if (exists_here(previous)) {
        fs::remove_all(previous, ec);
        if (ec)
            return std::unexpected("failed to remove previous backup '" + previous.string() +
                                   "': " + os_error(ec));
    }
    // On a first install there is no `current`, so the rotation is skipped and no backup comes
    // into being.
    if (exists_here(current)) {
        fs::rename(current, previous, ec);
        if (ec)
            return std::unexpected("failed to rotate current runtime '" + current.string() +
                                   "' to backup '" + previous.string() + "': " + os_error(ec));
    }
    {
        std::function<void()> hook;
        {
            // The hook is copied under the lock and called after it is released. A hook that
            // itself calls set_activation_hook_for_testing would otherwise block on the mutex,
            // which isn't recursive.
            std::lock_guard lock(HOOK_MUTEX);
            hook = ACTIVATION_HOOK;
        }
        // Runs at the moment when the old runtime has been moved aside and the new one isn't in
        // place yet.
        if (hook) hook();
    }
    fs::rename(f.staging, current, ec);
    if (ec)
        return std::unexpected("failed to activate runtime '" + f.staging.string() + "' -> '" +
                               current.string() + "': " + os_error(ec));
    // Done only after the new runtime is in place. A backup that can't be deleted doesn't turn the
    // install into a failure; the next activation tries to remove it again.
    if (exists_here(previous)) fs::remove_all(previous, ec);
    run.event("finalizing", 95, "Finalizing runtime installation");
    run.event("completed", 100, "JS runtime installed successfully");
    return JsRuntimeOperationResult{.status = "success",
                                    .operation_id = run.id(),
                                    .runtime_version = run.version,
                                    .error_code = std::nullopt,
                                    .error_message = std::nullopt};
}

// Runs the install for an operation that has already been granted its start: choose the manifest,
// prepare the folders, verify the manifest, pick the platform's entry, fill staging, activate.
// Expected failures come back as results with a code, while failures of the local system mostly
// come back as plain text.
InstallOutcome install_admitted(InstallRun& run,
                                const std::optional<models::JsRuntimeInstallRequest>& request) {
    const bool enabled = on_demand_js_runtime_install_enabled();
    // Read before anything changes, and used only to word the starting event.
    const bool installed = get_js_runtime_status().state == "installed";
    const std::string platform(JS_RUNTIME_PLATFORM);

    ManifestLocation location;
    // A URL in the request takes precedence over the automatic choice. A bad one ends the install
    // and doesn't fall back to the automatic one.
    if (request && request->manifest_url) {
        auto url = resolve_manifest_url_for_platform(*request->manifest_url, platform);
        if (!url)
            return run.failed_with_event("Invalid runtime manifest URL", "SR_MANIFEST_INVALID",
                                         url.error());
        location = {*url, "request:manifestUrl"};
    } else {
        MD_ASSIGN_OR_RETURN(auto resolved, resolve_auto_manifest_url_with_source(platform));
        location = std::move(resolved);
    }
    logging::info(LOG_TARGET, "install_js_runtime: manifest source='{}' platform='{}' url='{}'",
                  location.source, platform, location.url);
    // Needs both the request's flag and an installed runtime. It picks the wording only; the steps
    // that follow are the same for a first install.
    const bool reinstall = request && request->force_reinstall.value_or(false) && installed;
    run.event(
        "starting", 0,
        reinstall ? "Starting JS runtime reinstallation" : "Starting JS runtime installation");
    // No folder exists yet, so the plain check is enough here; checkpoint is for the time after
    // staging has been created.
    if (auto cancelled = check_cancelled_for_operation(run.id(), "install", INSTALL_CANCELLED))
        return *cancelled;
    if (!enabled)
        return run.failed_with_event(
            "On-demand JS runtime install feature is disabled", "SR_FEATURE_DISABLED",
            "On-demand JS runtime install feature is disabled by configuration. Set "
            "MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL=1 (or unset it) to enable.");
    run.event("downloading_manifest", 15, "Downloading runtime manifest: " + location.url);

    MD_ASSIGN_OR_RETURN(auto root, user_data_runtime_root());
    Folders f{root, root / (".staging-" + run.id()), root / (".download-" + run.id())};
    std::error_code ec;
    fs::create_directories(f.root, ec);
    if (ec)
        return std::unexpected("failed to create runtime root '" + f.root.string() +
                               "': " + os_error(ec));
    // Staging must start empty, or leftover files would be activated together with the new ones.
    if (exists_here(f.staging)) {
        fs::remove_all(f.staging, ec);
        if (ec)
            return std::unexpected("failed to clean stale staging dir '" + f.staging.string() +
                                   "': " + os_error(ec));
    }
    fs::create_directories(f.staging, ec);
    if (ec)
        return std::unexpected("failed to create staging dir '" + f.staging.string() +
                               "': " + os_error(ec));
    // The downloaded archive never outlives the operation.
    const auto drop_download = std::unique_ptr<const fs::path, void (*)(const fs::path*)>(
        &f.download, [](const fs::path* p) {
            std::error_code ignored;
            fs::remove(*p, ignored);
        });

    auto body = download_bytes_with_progress(
        location.url, {run.id(), "downloading_manifest", 15.0, 24.0, std::nullopt, std::nullopt});
    if (!body) {
        const bool network = body.error().kind == RuntimeDownloadErrorKind::Network;
        return run.failed_with_event(
            network ? "Failed to download runtime manifest" : "Runtime manifest request failed",
            download_code(body.error().kind), body.error().message);
    }
    // The manifest is parsed before its signature is checked, because the check works on the
    // parsed form.
    auto manifest = parse_and_validate_manifest(*body);
    if (!manifest)
        return run.failed_with_event("Runtime manifest is invalid", "SR_MANIFEST_INVALID",
                                     manifest.error());
    run.event("verifying_signature", 25, "Verifying runtime manifest signature");
    // Must stay ahead of the entry selection: the URLs and digests that the later steps rely on
    // are taken only from a manifest whose signature has been verified.
    if (auto ok = verify_manifest_signature(*manifest); !ok)
        return run.failed_with_event("Runtime manifest signature verification failed",
                                     "SR_SIGNATURE_INVALID", ok.error());
    // Points into manifest->entries, so the manifest must stay alive and unchanged until the
    // install steps are done.
    const JsRuntimeManifestEntry* entry = nullptr;
    std::size_t count = 0;
    for (const auto& e : manifest->entries) {
        if (e.platform != platform) continue;
        ++count;
        entry = &e;
    }
    // Zero and duplicate matches are both refused. With two entries for the platform the loop
    // would hold the later one, and the count of 2 stops it from being used.
    if (count != 1)
        return run.failed_with_event("Runtime manifest platform selection failed",
                                     "SR_MANIFEST_INVALID",
                                     "expected exactly one manifest entry for platform '" +
                                         platform + "', found " + std::to_string(count));
    // From here on the events and results of this run name the version.
    run.version = entry->runtime_version;
    logging::info(LOG_TARGET,
                  "install_js_runtime: selected manifest entry platform='{}' runtime_version='{}' "
                  "uses_vendor_artifacts={} playwright_artifacts={}",
                  platform, entry->runtime_version,
                  entry->node || !entry->playwright_artifacts.empty() ? "true" : "false",
                  entry->playwright_artifacts.size());

    std::string node_digest;
    // The presence of a node artifact decides the layout. Either step leaves the same things
    // behind for activate: a filled staging folder and the digest of the node executable.
    StepEnd end = entry->node ? install_vendor(run, f, *entry, node_digest)
                              : install_legacy(run, f, *entry, node_digest);
    // A filled end is a failure or a cancel, so activation is reached only when the step returned
    // nothing.
    if (end) return std::move(*end);
    return activate(run, f, node_digest);
}

}  // namespace

// Passing an empty function clears the hook. It applies to later activations, since activate works
// with its own copy.
void set_activation_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(HOOK_MUTEX);
    ACTIVATION_HOOK = std::move(hook);
}

std::expected<JsRuntimeOperationResult, std::string> install_js_runtime(
    const std::optional<models::JsRuntimeInstallRequest>& request) {
    const std::string id = next_operation_id();
    // A refused call returns straight away without an event, and before the cancel flag is
    // touched.
    if (!try_start_operation(id))
        return JsRuntimeOperationResult{.status = "failed",
                                        .operation_id = id,
                                        .runtime_version = std::nullopt,
                                        .error_code = "SR_IN_USE",
                                        .error_message = std::string(IN_USE_MESSAGE)};
    ActiveJsRuntimeOperationGuard guard(id);
    // Clears a cancel left over from an earlier operation. It has to follow the successful start:
    // clearing it earlier would let a refused second call wipe out a cancel meant for the running
    // one.
    js_runtime_cancel_flag().store(false);
    InstallRun run(id);
    return install_admitted(run, request);
}

// Removes the active runtime and its backup from the user's folder, then asks for the status again
// to confirm it. It takes the same start slot as an install, so the two can't run side by side.
std::expected<JsRuntimeOperationResult, std::string> uninstall_js_runtime() {
    const std::string id = next_operation_id();
    // Captures the id by reference and fills in the fields that are the same for each outcome.
    // Results of an uninstall carry no version.
    const auto result = [&](std::string status, std::optional<std::string> code,
                            std::optional<std::string> message) {
        return JsRuntimeOperationResult{.status = std::move(status),
                                        .operation_id = id,
                                        .runtime_version = std::nullopt,
                                        .error_code = std::move(code),
                                        .error_message = std::move(message)};
    };
    if (!try_start_operation(id)) return result("failed", "SR_IN_USE", std::string(IN_USE_MESSAGE));
    ActiveJsRuntimeOperationGuard guard(id);
    js_runtime_cancel_flag().store(false);
    const auto event = [&](std::string_view phase, double percent, std::string_view message,
                           std::optional<std::string> code = std::nullopt) {
        emit_js_runtime_progress_with_bytes(id, "uninstall", phase, percent, std::nullopt,
                                            std::nullopt, message, std::nullopt, code);
    };
    // A function and not a stored value, because the status is needed afresh before and after the
    // removal. A runtime found in another place doesn't count, as this operation deletes only
    // below the user data root.
    const auto installed_in_user_data = [] {
        const auto status = get_js_runtime_status();
        return status.state == "installed" && status.source == "userData";
    };

    if (!installed_in_user_data()) {
        event("failed", 100, "No user-data JS runtime installation found", "SR_NOT_INSTALLED");
        return result("failed", "SR_NOT_INSTALLED",
                      "No user-data JS runtime installation found to uninstall");
    }
    event("starting", 0, "Starting JS runtime uninstall");
    // Cancelling here leaves everything as it was, since nothing has been deleted yet.
    if (auto cancelled = check_cancelled_for_operation(id, "uninstall", UNINSTALL_CANCELLED))
        return *cancelled;
    MD_ASSIGN_OR_RETURN(auto root, user_data_runtime_root());
    const fs::path current = root / "current";
    const fs::path previous = root / ".previous";
    std::error_code ec;
    event("removing_runtime", 40, "Removing active runtime files");
    // A missing folder is passed over, and the status check further down decides the outcome.
    if (exists_here(current)) {
        fs::remove_all(current, ec);
        if (ec)
            return std::unexpected("failed to remove active runtime directory '" +
                                   current.string() + "': " + os_error(ec));
    }
    // By now the active files are gone; a cancel at this point only skips the backup removal and
    // the final check.
    if (auto cancelled = check_cancelled_for_operation(id, "uninstall", UNINSTALL_CANCELLED))
        return *cancelled;
    event("removing_backup", 70, "Removing previous runtime backup");
    if (exists_here(previous)) {
        fs::remove_all(previous, ec);
        if (ec)
            return std::unexpected("failed to remove runtime backup directory '" +
                                   previous.string() + "': " + os_error(ec));
    }
    event("finalizing", 90, "Finalizing runtime uninstall");
    // Success depends on the status and not on the deletions having returned without error. A
    // runtime from another source may still be reported as installed without making this fail.
    if (installed_in_user_data()) {
        event("failed", 100, "Runtime uninstall verification failed", "SR_UNINSTALL_VERIFY_FAILED");
        return result("failed", "SR_UNINSTALL_VERIFY_FAILED",
                      "Runtime uninstall verification failed");
    }
    event("completed", 100, "JS runtime uninstalled successfully");
    return result("success", std::nullopt, std::nullopt);
}

// ---- markers and metadata ---------------------------------------------------------------------

std::expected<void, std::string> write_install_markers(const fs::path& folder) {
    // The markers are empty files whose presence is the whole message. Writing them again gives
    // the same state, because existing ones are truncated.
    for (const char* name : {"DEPENDENCIES_VALIDATED", "INSTALLATION_COMPLETE"}) {
        const fs::path p = folder / name;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return std::unexpected("failed to write marker '" + p.string() +
                                   "': " + errno_error(errno));
        ::close(fd);
    }
    return {};
}

// Writes runtime.json into the given folder and replaces one that is already there. The folder
// must exist, since open creates the file but no parents.
std::expected<void, std::string> write_runtime_metadata(const fs::path& folder,
                                                        std::string_view operation_id,
                                                        std::string_view node_sha256) {
    // Values go through the JSON writer so that quotes or control characters in them are escaped;
    // only the fixed keys are written by hand.
    const auto quoted = [](std::string_view v) {
        models::codec::JsonWriter w;
        w.string(v);
        return w.take();
    };
    // The text has a fixed key order and two-space indentation, and ends at the brace without a
    // final newline.
    const std::string text = "{\n  \"installedAt\": " + quoted(now_utc_timestamp_millis_zero()) +
                             ",\n  \"nodeSha256\": " + quoted(node_sha256) +
                             ",\n  \"operationId\": " + quoted(operation_id) +
                             ",\n  \"platform\": " + quoted(JS_RUNTIME_OS) + "\n}";
    const fs::path p = folder / "runtime.json";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected("failed to write runtime metadata '" + p.string() +
                               "': " + errno_error(errno));
    // The outcome is kept and looked at only after close, so the descriptor is released on the
    // failure path as well.
    const auto w = base::write_all(fd, text);
    ::close(fd);
    if (!w)
        return std::unexpected("failed to write runtime metadata '" + p.string() +
                               "': " + errno_error(w.error()));
    return {};
}

// Looks at the top level first, so the nested folder counts only when the top one is absent.
// Nothing is moved here; install_legacy does that when the nested path comes back.
std::optional<fs::path> resolve_staged_platform_dir(const fs::path& folder) {
    const fs::path top = folder / std::string(JS_RUNTIME_PLATFORM_DIR);
    if (exists_here(top)) return top;
    const fs::path nested = folder / "sidecar-runtime" / std::string(JS_RUNTIME_PLATFORM_DIR);
    if (exists_here(nested)) return nested;
    return std::nullopt;
}

}  // namespace morrowdesk::sidecar_runtime
