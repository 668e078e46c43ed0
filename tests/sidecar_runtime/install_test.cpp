// Install, uninstall and the download plan against a fake manifest host on 127.0.0.1, with
// archives and an Ed25519 key made in the test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "settings_store/settings_store.hpp"
#include "sidecar_runtime/runtime_fixtures.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace sr = morrowdesk::sidecar_runtime;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using morrowdesk::test::base64;
using morrowdesk::test::Ed25519Key;
using morrowdesk::test::EnvGuard;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeRequest;
using morrowdesk::test::FakeResponse;
using morrowdesk::test::make_tar;
using morrowdesk::test::make_zip;
using morrowdesk::test::ProgressLog;
using morrowdesk::test::read_file;
using morrowdesk::test::TarEntry;
using morrowdesk::test::TempDir;
using morrowdesk::test::write_file;
using namespace std::chrono_literals;

namespace {

// Artifact URLs in the manifests start with this https address, which nothing serves. The rewrite
// installed in SetUp swaps it for the fake server's address, and error texts still show the
// address written here.
constexpr const char* HOST = "https://runtime.test";
// Default content of the node executable in both kinds of runtime. Tests compare the installed
// file with it and its hash with nodeSha256 in runtime.json.
const std::string NODE_BYTES = "#!/bin/sh\necho node\n";

// What the fake host serves and what the manifest says about it.
struct Scenario {
    // Keyed by the exact request target, leading slash included. A target without an entry is
    // answered with 404.
    std::map<std::string, FakeResponse> routes;
    // Left null, publish() adds no /manifest.json of its own, so the host answers 404 there or
    // sends whatever body a test put under that path by hand.
    json manifest;
    // Null means the fixture's own key signs. The pointer does not own the key, which must still
    // be alive when publish() runs.
    const Ed25519Key* signer = nullptr;

    // Replaces the whole response, so flags set earlier on the same path, such as silent, are
    // lost. Set them after this call.
    void serve(const std::string& path, std::string body) {
        routes[path] = FakeResponse{.body = std::move(body)};
    }
    // Takes hash and size from the real bytes, so the manifest agrees with what is served. Callers
    // merge the result with update(), which overwrites these three keys and leaves the rest of the
    // entry alone.
    static json artifact(const std::string& path, const std::string& bytes) {
        return {{"url", std::string(HOST) + path},
                {"sha256", sr::sha256_bytes_hex(bytes)},
                {"downloadBytes", bytes.size()}};
    }
};

// The parts of a progress event that are the same on each run. Operation id, timestamp and byte
// counts are left out so that whole sequences can be compared with fixed lists.
struct Step {
    std::string phase;
    std::optional<double> percent;
    std::string message;
    std::optional<std::string> code;
    // Percent is compared exactly as a double, and an absent percent or code equals only another
    // absent one.
    bool operator==(const Step&) const = default;
};

// GoogleTest uses this to print readable steps when a comparison fails. An absent code prints as
// "-".
std::ostream& operator<<(std::ostream& os, const Step& s) {
    os << "{" << s.phase << ", ";
    if (s.percent)
        os << *s.percent;
    else
        os << "null";
    return os << ", \"" << s.message << "\", " << s.code.value_or("-") << "}";
}

// Reading a missing key from a const json object is undefined, so an event must carry percent and
// errorCode even when they have no value, as JSON null.
Step step_of(const json& e) {
    Step s{e["phase"], std::nullopt, e["message"], std::nullopt};
    if (!e["percent"].is_null()) s.percent = e["percent"].get<double>();
    if (!e["errorCode"].is_null()) s.code = e["errorCode"].get<std::string>();
    return s;
}

// Gives each test its own home folder, signing key and HTTP server, so an install goes through the
// real download, verification and unpacking without touching the user's data or the network
// outside.
class RuntimeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "MORROWDESK_JS_SIDECAR_NODE", "MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL",
              "MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL"})
            env_.unset(v);
        env_.set("HOME", home_.path());
        env_.set("XDG_DATA_HOME", home_.path() / "data");
        env_.set("XDG_CONFIG_HOME", home_.path() / "config");
        // This address already points at the server and does not begin with HOST, so the rewrite
        // leaves it alone and the expected messages contain server_.url().
        env_.set("MORROWDESK_JS_RUNTIME_MANIFEST_URL", server_.url("/manifest.json"));
        // The public half of the key publish() signs with by default. A manifest signed by another
        // key must therefore be rejected.
        env_.set("MORROWDESK_JS_RUNTIME_MANIFEST_PUBKEY_BASE64", base64(key_.raw_public()));
        sr::set_resource_dir_for_testing(home_.path() / "resources");
        const std::string base = server_.url("");
        sr::set_download_url_rewrite_for_testing([base](std::string_view url) {
            std::string u(url);
            if (u.starts_with(HOST)) u = base + u.substr(std::string_view(HOST).size());
            return u;
        });
    }
    // These settings live in the module and not in the fixture, so they would carry over into the
    // next test. Hooks set by a test also capture its locals by reference and must not be kept.
    // GoogleTest runs this even after a failed ASSERT.
    void TearDown() override {
        sr::set_download_url_rewrite_for_testing({});
        sr::set_resource_dir_for_testing(std::nullopt);
        sr::set_activation_hook_for_testing({});
        sr::set_runtime_download_time_limit_for_testing(45s);
    }

    // Follows from XDG_DATA_HOME as SetUp sets it. Below it lie current, .previous during
    // activation, and the temporary .staging- and .download- items.
    fs::path root() const { return home_.path() / "data/app.morrowdesk.desktop/sidecar-runtime"; }

    // Publishes the scenario: routes plus the signed manifest at /manifest.json.
    void publish(Scenario s) {
        // Signing happens here and not when the scenario is built, so edits a test makes to the
        // manifest are covered by the signature and reach the check they aim at. The scenario is
        // taken by value, which lets callers read their own routes afterwards.
        if (!s.manifest.is_null())
            s.serve("/manifest.json",
                    morrowdesk::test::signed_manifest(s.manifest, s.signer ? *s.signer : key_));
        // The server's handler reads the map under the same mutex. The whole map is replaced, so
        // routes of an earlier scenario are gone.
        std::lock_guard lock(mutex_);
        routes_ = std::move(s.routes);
    }

    static json manifest(json entries) {
        return {{"schemaVersion", 2},
                {"publishedAt", "2026-12-16T12:00:00Z"},
                {"entries", std::move(entries)}};
    }

    // A legacy runtime: one ZIP with node-linux/bin/node.
    Scenario legacy(const std::string& version = "1.0.0", const std::string& node = NODE_BYTES) {
        Scenario s;
        // The node entry is stored with mode 0100755, and the install test checks that the file on
        // disk can be executed.
        const std::string zip = make_zip(
            {{"node-linux/bin/node", node, 8, 0100755}, {"node-linux/lib/extra.js", "x", 0}});
        s.serve("/runtime.zip", zip);
        json entry = {{"runtimeVersion", version},
                      {"nodeVersion", "22.0.0"},
                      {"playwrightVersion", "1.50.0"},
                      {"platform", "linux-x64"}};
        entry.update(Scenario::artifact("/runtime.zip", zip));
        // The hash is in upper case here, while vendor entries keep it as sha256_bytes_hex writes
        // it. Both must install, so the checksum comparison may not depend on the case of the hex
        // digits.
        entry["sha256"] = lower_to_upper(entry["sha256"]);
        entry["installedBytes"] = 100;
        // The second entry is for another platform and must be passed over. Tests rely on the
        // order: index 0 is the linux-x64 entry, and erasing it leaves a manifest with no match.
        s.manifest = manifest(json::array({entry,
                                           {{"runtimeVersion", "9"},
                                            {"nodeVersion", "x"},
                                            {"playwrightVersion", "x"},
                                            {"platform", "windows-x64"},
                                            {"url", "https://elsewhere/r.zip"},
                                            {"sha256", std::string(64, '0')},
                                            {"downloadBytes", 1},
                                            {"installedBytes", 1}}}));
        return s;
    }

    // A vendor runtime: node as tar.xz, `browsers` browser ZIPs and `npm` tarballs.
    Scenario vendor(std::size_t browsers, std::size_t npm,
                    const std::string& node_bytes = NODE_BYTES) {
        Scenario s;
        // The last argument of make_tar chooses the compression, false for this tar.xz and true
        // for the npm tarballs. The README is there to show that the archive is unpacked as a
        // whole and not just its binary.
        const std::string node = make_tar({{"node-v22-linux-x64/bin/node", node_bytes, 0755},
                                           {"node-v22-linux-x64/README.md", "r", 0644}},
                                          false);
        s.serve("/node-v22-linux-x64.tar.xz", node);
        json node_artifact = Scenario::artifact("/node-v22-linux-x64.tar.xz", node);
        // Path of the executable inside the archive. The install must make that file available as
        // node-linux/bin/node, whatever versioned folder the archive uses.
        node_artifact["extractedBinaryPath"] = "node-v22-linux-x64/bin/node";
        json browser_list = json::array();
        // For i = 1 this gives name chromium1, revision 111 and install folder chromium1-111. Each
        // browser's content contains its name, so the ZIPs have different hashes and a mix-up
        // would be noticed.
        for (std::size_t i = 0; i < browsers; ++i) {
            const std::string name = "chromium" + std::to_string(i);
            const std::string zip =
                make_zip({{"chrome-linux/chrome", "chrome " + name, 8, 0100755}});
            s.serve("/" + name + ".zip", zip);
            json a = {{"name", name}, {"revision", "11" + std::to_string(i)}};
            a.update(Scenario::artifact("/" + name + ".zip", zip));
            a["installSubdir"] = name + "-11" + std::to_string(i);
            browser_list.push_back(a);
        }
        json npm_list = json::array();
        // Package 0 is playwright-core, the later ones are scoped: j = 2 gives "@scope/pkg2",
        // version 1.2. The slash in a scoped name must become a nested folder on disk, which is
        // why the download path is numbered and not built from the name.
        for (std::size_t j = 0; j < npm; ++j) {
            const std::string name = j == 0 ? "playwright-core" : "@scope/pkg" + std::to_string(j);
            // npm tarballs keep their files under package/. That prefix must not show up in the
            // installed folder.
            const std::string tgz =
                make_tar({{"package/package.json", "{\"name\":\"" + name + "\"}"}}, true);
            const std::string path = "/npm" + std::to_string(j) + ".tgz";
            s.serve(path, tgz);
            json a = {{"name", name}, {"version", "1." + std::to_string(j)}};
            a.update(Scenario::artifact(path, tgz));
            npm_list.push_back(a);
        }
        json entry = {{"runtimeVersion", "2.0.0"},
                      {"nodeVersion", "22.0.0"},
                      {"playwrightVersion", "1.50.0"},
                      {"platform", "linux-x64"},
                      {"installedBytes", 1000},
                      {"node", node_artifact},
                      {"playwrightArtifacts", browser_list}};
        // With no packages the key is left out altogether instead of being written as an empty
        // array.
        if (npm > 0) entry["npmArtifacts"] = npm_list;
        s.manifest = manifest(json::array({entry}));
        return s;
    }

    static std::string lower_to_upper(std::string s) {
        // toupper is undefined for negative values, so the character goes through unsigned char
        // first.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    // Returns what log_ has gathered since the fixture was built, so a second install in the same
    // test appends to the first. log_.steps() leaves out the chunk events of running downloads,
    // which depend on timing; log_.events() has them.
    std::vector<Step> steps() const {
        std::vector<Step> out;
        for (const auto& e : log_.steps()) out.push_back(step_of(e));
        return out;
    }

    // Runs the real parser over a freshly signed copy, so a test can take expected sizes from the
    // parsed entry. It signs with key_ whatever s.signer says, and value() throws if the manifest
    // is not valid.
    sr::JsRuntimeManifestEntry parsed_entry(const Scenario& s) {
        return sr::parse_and_validate_manifest(morrowdesk::test::signed_manifest(s.manifest, key_))
            .value()
            .entries.at(0);
    }

    // Holds after each finished operation, whatever its outcome. An operation left active would
    // make the next one fail with SR_IN_USE, and a cancel flag left set could stop the next
    // install.
    void expect_idle() {
        EXPECT_EQ(sr::js_runtime_active_operation(), std::nullopt);
        EXPECT_FALSE(sr::js_runtime_cancel_flag().load());
    }

    // Member order matters below: members are destroyed in reverse, so server_ goes first, while
    // the mutex and the routes its handler uses still exist.
    TempDir home_;
    EnvGuard env_;
    Ed25519Key key_;
    ProgressLog log_;
    std::mutex mutex_;
    std::map<std::string, FakeResponse> routes_;
    // Returns a copy made under the lock, so publish() may replace the map while an earlier
    // response is still being sent.
    FakeHttpServer server_{[this](const FakeRequest& r) {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(r.target);
        return it == routes_.end() ? FakeResponse{.status = 404, .body = "missing"} : it->second;
    }};
};

// The full step list of a successful legacy install, without chunk events. The manifest download
// covers 15 to 24 percent and the archive 40 to 52. Both end with "Runtime archive downloaded"
// because the download functions send that same closing message. The list has twelve steps, which
// the reinstall check counts on.
std::vector<Step> legacy_steps(const std::string& manifest_url,
                               const std::string& first = "Starting JS runtime installation") {
    return {{"starting", 0, first, {}},
            {"downloading_manifest", 15, "Downloading runtime manifest: " + manifest_url, {}},
            {"downloading_manifest", 24, "Runtime archive downloaded", {}},
            {"verifying_signature", 25, "Verifying runtime manifest signature", {}},
            {"downloading_archive", 40, "Downloading runtime archive", {}},
            {"downloading_archive", 52, "Runtime archive downloaded", {}},
            {"verifying_checksum", 55, "Verifying runtime archive checksum", {}},
            {"verifying_checksum", 60, "Runtime archive checksum verified", {}},
            {"extracting", 70, "Extracting runtime archive", {}},
            {"activating", 85, "Activating runtime", {}},
            {"finalizing", 95, "Finalizing runtime installation", {}},
            {"completed", 100, "JS runtime installed successfully", {}}};
}

}  // namespace

// One test covers the whole life cycle, because the reinstall needs an installed runtime to
// replace and the uninstall needs something to remove.
TEST_F(RuntimeInstall, LegacyInstallReinstallAndUninstall) {
    Scenario s = legacy();
    publish(s);
    EXPECT_EQ(sr::get_js_runtime_status().state, "notInstalled");

    // The result has two levels. Ordinary failures and cancellation come back as a value with a
    // status and an error code, so a value alone does not mean success. The outer error is seen
    // when activation itself breaks, as ActivationPassesThroughPrevious shows.
    auto r = sr::install_js_runtime(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "success") << r->error_message.value_or("");
    EXPECT_EQ(r->runtime_version, "1.0.0");
    EXPECT_EQ(r->error_code, std::nullopt);
    EXPECT_EQ(steps(), legacy_steps(server_.url("/manifest.json")));

    const auto events = log_.events();
    // The version is known once the manifest has been verified and an entry selected, and the
    // first event to carry it is the first downloading_archive one. The flag is set before the
    // check, so that event must already have the version.
    bool archive_started = false;
    for (const auto& e : events) {
        EXPECT_EQ(e["operationId"], r->operation_id);
        EXPECT_EQ(e["operation"], "install");
        // The millisecond field must read 000, so timestamps cannot order events within the same
        // second.
        EXPECT_TRUE(e["timestamp"].get<std::string>().ends_with(".000Z"));
        if (e["phase"] == "downloading_archive") archive_started = true;
        EXPECT_EQ(e["runtimeVersion"].is_null(), !archive_started) << e.dump();
        const std::string m = e["message"];
        if (m.starts_with("Downloading runtime archive (")) {  // chunk events of a download
            const double p = e["percent"];
            // The manifest and the archive share this message text, so a chunk event may fall into
            // either of the two download ranges.
            EXPECT_TRUE((p >= 15 && p <= 24) || (p >= 40 && p <= 52)) << e.dump();
            EXPECT_TRUE(m.ends_with(" MB)")) << m;
        }
        // The checksum result reports the archive size as both transferred and total. Chunk events
        // and the closing event of a download are exempt from the null check, since they may carry
        // counts too.
        if (m == "Runtime archive checksum verified") {
            EXPECT_EQ(e["transferredBytes"], s.routes["/runtime.zip"].body.size());
            EXPECT_EQ(e["totalBytes"], s.routes["/runtime.zip"].body.size());
        } else if (!m.starts_with("Downloading runtime archive (") &&
                   m != "Runtime archive downloaded") {
            EXPECT_TRUE(e["transferredBytes"].is_null()) << e.dump();
        }
    }

    const fs::path node = root() / "current/node-linux/bin/node";
    EXPECT_EQ(read_file(node), NODE_BYTES);
    struct stat st {};
    ::stat(node.c_str(), &st);
    // 0111 selects the execute bits of owner, group and others, and all three must be set.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    // runtime.json records the hash of the node binary and not that of the archive, the id of the
    // operation that installed it, and the platform without its architecture: "linux", although
    // the manifest says "linux-x64".
    const json meta = json::parse(read_file(root() / "current/runtime.json"));
    EXPECT_EQ(meta["nodeSha256"], sr::sha256_bytes_hex(NODE_BYTES));
    EXPECT_EQ(meta["operationId"], r->operation_id);
    EXPECT_EQ(meta["platform"], "linux");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root())) top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"current"}) << "no staging, download or .previous left";
    auto status = sr::get_js_runtime_status();
    EXPECT_EQ(status.state, "installed");
    EXPECT_EQ(status.source, "userData");
    // The reported path is the node executable itself, not the runtime folder.
    EXPECT_EQ(status.install_path, node.string());
    expect_idle();

    // Reinstall: same work, another first message, the new runtime replaces the old one.
    std::this_thread::sleep_for(2ms);  // a new millisecond gives a new operation id
    publish(legacy("1.1.0", "new node"));
    // No URL in the request means the one from the environment is used. The true flag marks a
    // reinstall and changes the opening message.
    const morrowdesk::models::JsRuntimeOperationResult again =
        sr::install_js_runtime(morrowdesk::models::JsRuntimeInstallRequest{std::nullopt, true})
            .value();
    EXPECT_EQ(again.status, "success");
    EXPECT_NE(again.operation_id, r->operation_id);
    const auto all = log_.steps();
    // log_ still holds the first install's twelve steps at index 0 to 11, so index 12 is the first
    // step of the reinstall.
    EXPECT_EQ(step_of(all.at(12)).message, "Starting JS runtime reinstallation");
    EXPECT_EQ(read_file(node), "new node");
    EXPECT_FALSE(fs::exists(root() / ".previous"));

    // Uninstall removes current and .previous, keeps the root and stale staging folders.
    fs::create_directories(root() / ".previous/x");
    fs::create_directories(root() / ".staging-jsrt-1");
    // A log made here starts empty, so the expected list needs no install steps in front.
    ProgressLog uninstall_log;
    const auto u = sr::uninstall_js_runtime().value();
    EXPECT_EQ(u.status, "success");
    EXPECT_EQ(u.error_code, std::nullopt);
    std::vector<Step> got;
    for (const auto& e : uninstall_log.events()) {
        EXPECT_EQ(e["operation"], "uninstall");
        got.push_back(step_of(e));
    }
    EXPECT_EQ(got,
              (std::vector<Step>{{"starting", 0, "Starting JS runtime uninstall", {}},
                                 {"removing_runtime", 40, "Removing active runtime files", {}},
                                 {"removing_backup", 70, "Removing previous runtime backup", {}},
                                 {"finalizing", 90, "Finalizing runtime uninstall", {}},
                                 {"completed", 100, "JS runtime uninstalled successfully", {}}}));
    EXPECT_FALSE(fs::exists(root() / "current"));
    EXPECT_FALSE(fs::exists(root() / ".previous"));
    EXPECT_TRUE(fs::exists(root() / ".staging-jsrt-1"));
    EXPECT_EQ(sr::get_js_runtime_status().state, "notInstalled");
    expect_idle();

    // Nothing left to remove.
    ProgressLog none_log;
    const auto nothing = sr::uninstall_js_runtime().value();
    // Having nothing to remove counts as a failure with its own code. It sends a single failed
    // event with no starting event before it, and the event's text is shorter than the returned
    // message.
    EXPECT_EQ(nothing.error_code, "SR_NOT_INSTALLED");
    EXPECT_EQ(nothing.error_message, "No user-data JS runtime installation found to uninstall");
    ASSERT_EQ(none_log.events().size(), 1u);
    EXPECT_EQ(
        step_of(none_log.events()[0]),
        (Step{"failed", 100, "No user-data JS runtime installation found", "SR_NOT_INSTALLED"}));
}

// Uses two browsers and four packages so that the division of the percent ranges between several
// items becomes visible.
TEST_F(RuntimeInstall, VendorInstallPercentsAndLayout) {
    publish(vendor(2, 4));
    auto r = sr::install_js_runtime(morrowdesk::models::JsRuntimeInstallRequest{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, "success") << r->error_message.value_or("");
    EXPECT_EQ(r->runtime_version, "2.0.0");

    // Steps below 35 percent belong to the manifest phase and are checked by the legacy test.
    // Steps without a percent are skipped as well.
    std::vector<std::pair<std::string, double>> got;
    for (const auto& s : steps())
        if (s.percent && s.percent >= 35) got.emplace_back(s.phase + " " + s.message, *s.percent);
    // With two browsers each starts 9 percent after the one before, at 52 and 61, and reports +6
    // when downloaded, +8 for the checksum and +10 for extraction. So 62 is followed by 61, and
    // the sequence is not monotonic. The packages share 72 to 82: four of them take 2.5 each,
    // giving 74.5, 77, 79.5 and 82. They send no checksum or extraction steps.
    const std::vector<std::pair<std::string, double>> expected = {
        {"downloading_archive Downloading Node.js runtime", 35},
        {"downloading_archive Runtime archive downloaded", 45},
        {"verifying_checksum Verifying Node.js runtime checksum", 48},
        {"extracting Extracting Node.js runtime", 52},
        {"downloading_archive Downloading Playwright artifact: chromium0", 52},
        {"downloading_archive Runtime archive downloaded", 58},
        {"verifying_checksum Verifying Playwright artifact checksum: chromium0", 60},
        {"extracting Extracting Playwright artifact: chromium0", 62},
        {"downloading_archive Downloading Playwright artifact: chromium1", 61},
        {"downloading_archive Runtime archive downloaded", 67},
        {"verifying_checksum Verifying Playwright artifact checksum: chromium1", 69},
        {"extracting Extracting Playwright artifact: chromium1", 71},
        {"downloading_archive Downloading npm package: playwright-core", 72},
        {"downloading_archive Runtime archive downloaded", 74.5},
        {"downloading_archive Downloading npm package: @scope/pkg1", 74.5},
        {"downloading_archive Runtime archive downloaded", 77},
        {"downloading_archive Downloading npm package: @scope/pkg2", 77},
        {"downloading_archive Runtime archive downloaded", 79.5},
        {"downloading_archive Downloading npm package: @scope/pkg3", 79.5},
        {"downloading_archive Runtime archive downloaded", 82},
        {"activating Activating runtime", 85},
        {"finalizing Finalizing runtime installation", 95},
        {"completed JS runtime installed successfully", 100},
    };
    EXPECT_EQ(got, expected);

    const fs::path current = root() / "current";
    EXPECT_EQ(read_file(current / "node-linux/bin/node"), NODE_BYTES);
    // The unpacked Node archive stays inside the installed runtime under .node-extract, next to
    // the node-linux tree that is actually used.
    EXPECT_TRUE(fs::exists(current / ".node-extract/node-v22-linux-x64/README.md"));
    // Each browser lands in the folder its installSubdir names, below node-linux/bin/chromium. The
    // two empty marker files are not in the ZIP, so the install has to create them. Playwright
    // looks for such markers to decide whether a browser is fully installed.
    for (const char* b : {"chromium0-110", "chromium1-111"}) {
        const fs::path dir = current / "node-linux/bin/chromium" / b;
        EXPECT_TRUE(fs::exists(dir / "chrome-linux/chrome")) << b;
        EXPECT_EQ(fs::file_size(dir / "DEPENDENCIES_VALIDATED"), 0u);
        EXPECT_EQ(fs::file_size(dir / "INSTALLATION_COMPLETE"), 0u);
    }
    // Shows both path rules at once: package/ is stripped, and the scope becomes a folder of its
    // own under node_modules.
    EXPECT_EQ(read_file(current / "node-linux/bin/node_modules/@scope/pkg2/package.json"),
              R"({"name":"@scope/pkg2"})");
    EXPECT_TRUE(fs::exists(current / "node-linux/bin/node_modules/playwright-core/package.json"));
    expect_idle();
}

// The installed runtime as the sidecar starts it: its node (a script recording what it was
// given) must be handed the browsers and packages the install put in place.
TEST_F(RuntimeInstall, InstalledBrowsersAndPackagesReachTheSidecar) {
    // Stands in for node. It first drains its standard input, so that the caller can write the
    // whole request without hitting a closed pipe, and then prints one JSON answer whose rawBody
    // holds the two variables joined by a bar.
    const std::string recording_node =
        "#!/bin/sh\ncat > /dev/null\n"
        "printf '{\"bodyLength\":0,\"rawBody\":\"%s|%s\"}' \"$PLAYWRIGHT_BROWSERS_PATH\" "
        "\"$NODE_PATH\"\n";
    publish(vendor(1, 1, recording_node));
    auto r = sr::install_js_runtime(morrowdesk::models::JsRuntimeInstallRequest{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, "success") << r->error_message.value_or("");

    const fs::path script = home_.path() / "sidecar.mjs";
    write_file(script, "// the recording node never reads it\n");
    env_.set("MORROWDESK_JS_SIDECAR_SCRIPT", script);
    // Both are cleared so that the values the script reports can come only from run_js_sidecar and
    // not from the surrounding shell.
    env_.unset("PLAYWRIGHT_BROWSERS_PATH");
    env_.unset("NODE_PATH");
    morrowdesk::models::QuoteServer server;
    server.name = "Rendered";
    // No server is needed at this address, because the recording script answers without opening a
    // connection.
    server.url = "http://127.0.0.1:9/q/{symbol}";
    server.js_rendered = true;
    auto response = sr::run_js_sidecar(server, "SYM");
    ASSERT_TRUE(response) << response.error();
    // Splits at the first bar, so the test assumes that the temporary folder's path contains none.
    const auto sep = response->raw_body.find('|');
    ASSERT_NE(sep, std::string::npos) << response->raw_body;
    const fs::path browsers = response->raw_body.substr(0, sep);
    const fs::path packages = response->raw_body.substr(sep + 1);
    // Looks for the files through the reported paths instead of comparing the paths with fixed
    // ones. What counts is that the sidecar can reach browsers and packages from what it is given.
    EXPECT_TRUE(fs::exists(browsers / "chromium0-110/chrome-linux/chrome")) << browsers;
    EXPECT_TRUE(fs::exists(browsers / "chromium0-110/INSTALLATION_COMPLETE")) << browsers;
    EXPECT_TRUE(fs::exists(packages / "playwright-core/package.json")) << packages;
}

namespace {

// An expected text ending in "..." is cut by those three characters and compared as a prefix, and
// anything else must match in full. This lets a row leave out parts that vary, such as byte
// counts, hashes or system error texts.
bool matches(const std::string& got, const std::string& expected) {
    if (expected.ends_with("..."))
        return got.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
    return got == expected;
}

}  // namespace

// Each row takes a scenario that would install and breaks it in one place. The code, the detail
// and the last event then show which check caught it.
TEST_F(RuntimeInstall, EveryFailureHasItsCodeDetailAndEvent) {
    const std::string manifest_url = server_.url("/manifest.json");
    const std::string H = HOST;
    // Its public half is never configured. It is declared before the table because a row keeps a
    // pointer to it until publish() has signed.
    Ed25519Key stranger;
    // Serves 24 bytes that are no archive but have a matching hash and size, so the size and
    // checksum tests pass and the failure has to come from opening the archive.
    const auto garbage = [](Scenario& s, const std::string& path, json& artifact) {
        s.serve(path, "certainly not an archive");
        artifact["sha256"] = sr::sha256_bytes_hex("certainly not an archive");
        artifact["downloadBytes"] = 24;
    };
    struct Row {
        const char* label;
        bool vendor;
        // Runs before publish(), so changes to routes, manifest and signer take effect, and
        // changes to the environment are in place when the install starts.
        std::function<void(Scenario&)> change;
        std::string code;
        std::string detail;                // exact, or a prefix when it ends in "..."
        std::optional<std::string> event;  // the failed event's message; none: no failed event
        std::optional<std::string> last;   // without a failed event: the last step's message
        bool selected = true;              // the entry was selected: the version is reported
    };
    // Rows that leave out the trailing fields expect a failed event and a reported version. " Off
    // " with blanks and a capital shows that the switch is trimmed and read without regard to
    // case. In the npm rows a tarball that is one byte short is reported as a checksum mismatch,
    // whereas node and browser archives report a size mismatch.
    const std::vector<Row> rows = {
        {"feature off",
         false,
         [&](Scenario&) { env_.set("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL", " Off "); },
         "SR_FEATURE_DISABLED",
         "On-demand JS runtime install feature is disabled by configuration. Set "
         "MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL=1 (or unset it) to enable.",
         "On-demand JS runtime install feature is disabled",
         {},
         false},
        {"manifest 404",
         false,
         [](Scenario& s) { s.manifest = nullptr; },
         "SR_HTTP_ERROR",
         "HTTP 404 Not Found while downloading '" + manifest_url + "'",
         "Runtime manifest request failed",
         {},
         false},
        {"manifest unreachable",
         false,
         [&](Scenario&) {
             // Nothing is expected to listen on port 1, so the connection is refused at once. The
             // loop puts the usual address back before the next row.
             env_.set("MORROWDESK_JS_RUNTIME_MANIFEST_URL", "http://127.0.0.1:1/m.json");
         },
         "SR_NET_UNREACHABLE",
         "request failed for 'http://127.0.0.1:1/m.json': ...",
         "Failed to download runtime manifest",
         {},
         false},
        {"manifest not JSON",
         false,
         [](Scenario& s) {
             // The manifest must be null here, or publish() would replace the broken body below
             // with a properly signed one.
             s.manifest = nullptr;
             s.serve("/manifest.json", "{\"schemaVersion\": 2,");
         },
         "SR_MANIFEST_INVALID",
         "failed to parse runtime manifest JSON: ...",
         "Runtime manifest is invalid",
         {},
         false},
        {"foreign signature",
         false,
         [&](Scenario& s) { s.signer = &stranger; },
         "SR_SIGNATURE_INVALID",
         "manifest signature verification failed",
         "Runtime manifest signature verification failed",
         {},
         false},
        {"no entry",
         false,
         [](Scenario& s) { s.manifest["entries"].erase(0); },
         "SR_MANIFEST_INVALID",
         "expected exactly one manifest entry for platform 'linux-x64', found 0",
         "Runtime manifest platform selection failed",
         {},
         false},
        {"two entries",
         false,
         [](Scenario& s) { s.manifest["entries"].push_back(s.manifest["entries"][0]); },
         "SR_MANIFEST_INVALID",
         "expected exactly one manifest entry for platform 'linux-x64', found 2",
         "Runtime manifest platform selection failed",
         {},
         false},
        {"archive 404", false, [](Scenario& s) { s.routes.erase("/runtime.zip"); }, "SR_HTTP_ERROR",
         "HTTP 404 Not Found while downloading '" + H + "/runtime.zip'",
         "Runtime archive request failed"},
        {"archive time-out", false,
         [](Scenario& s) {
             // The server never answers, so the limit is cut to one second to keep the test short.
             // The loop restores 45 seconds after the install.
             s.routes["/runtime.zip"].silent = true;
             sr::set_runtime_download_time_limit_for_testing(1s);
         },
         "SR_NET_UNREACHABLE", "request timed out after 1s for '" + H + "/runtime.zip'",
         "Failed to download runtime archive"},
        {"archive one byte short", false,
         [](Scenario& s) {
             // The archive itself is intact and its hash still fits, yet one byte of difference
             // from the declared size is enough to refuse it.
             s.manifest["entries"][0]["downloadBytes"] =
                 s.manifest["entries"][0]["downloadBytes"].get<int>() + 1;
         },
         "SR_ARCHIVE_INVALID", "runtime archive size mismatch: expected ...",
         "Runtime archive size mismatch"},
        {"archive checksum", false,
         [](Scenario& s) { s.manifest["entries"][0]["sha256"] = std::string(64, 'A'); },
         "SR_CHECKSUM_MISMATCH",
         "archive checksum mismatch for platform 'linux-x64': expected " + std::string(64, 'A') +
             ", got ...",
         "Runtime archive checksum mismatch"},
        {"archive not a zip", false,
         [&](Scenario& s) { garbage(s, "/runtime.zip", s.manifest["entries"][0]); },
         "SR_ARCHIVE_INVALID", "failed to open runtime archive as zip: ...",
         "Failed to extract runtime archive"},
        {"no platform folder", false,
         [](Scenario& s) {
             // A valid ZIP with matching hash and size, so the download checks pass and the
             // missing node-linux folder is found after unpacking.
             const std::string zip = make_zip({{"other/node", "n", 0}});
             s.serve("/runtime.zip", zip);
             s.manifest["entries"][0].update(Scenario::artifact("/runtime.zip", zip));
         },
         "SR_ARCHIVE_INVALID", "missing 'node-linux' directory in extracted archive",
         "Extracted runtime payload missing platform directory"},
        {"no node binary", false,
         [](Scenario& s) {
             // Here the platform folder exists but holds no bin/node, which reaches the check
             // after the one in the row above.
             const std::string zip = make_zip({{"node-linux/readme", "n", 0}});
             s.serve("/runtime.zip", zip);
             s.manifest["entries"][0].update(Scenario::artifact("/runtime.zip", zip));
         },
         "SR_ARCHIVE_INVALID", "node binary missing in extracted runtime payload: ...",
         "Node binary missing in extracted runtime payload"},
        {"node 404", true, [](Scenario& s) { s.routes.erase("/node-v22-linux-x64.tar.xz"); },
         "SR_HTTP_ERROR",
         "HTTP 404 Not Found while downloading '" + H + "/node-v22-linux-x64.tar.xz'",
         "Node.js runtime request failed"},
        {"node size",
         true,
         [](Scenario& s) {
             // Declares one byte less than is served, the opposite direction of the legacy row.
             // The download still sends its closing step before the size is rejected, and no
             // failed event follows.
             s.manifest["entries"][0]["node"]["downloadBytes"] =
                 s.manifest["entries"][0]["node"]["downloadBytes"].get<int>() - 1;
         },
         "SR_ARCHIVE_INVALID",
         "node archive size mismatch: expected ...",
         {},
         "Runtime archive downloaded"},
        {"node checksum",
         true,
         [](Scenario& s) { s.manifest["entries"][0]["node"]["sha256"] = std::string(64, 'b'); },
         "SR_CHECKSUM_MISMATCH",
         "node archive checksum mismatch: expected " + std::string(64, 'b') + ", got ...",
         {},
         "Verifying Node.js runtime checksum"},
        {"node not tar.xz",
         true,
         [&](Scenario& s) {
             garbage(s, "/node-v22-linux-x64.tar.xz", s.manifest["entries"][0]["node"]);
         },
         "SR_ARCHIVE_INVALID",
         "failed to read tar.xz archive entries: ...",
         {},
         "Extracting Node.js runtime"},
        {"node binary path",
         true,
         [](Scenario& s) { s.manifest["entries"][0]["node"]["extractedBinaryPath"] = "nope/node"; },
         "SR_ARCHIVE_INVALID",
         "extracted node binary missing: ...",
         {},
         "Extracting Node.js runtime"},
        {"node binary path escapes",
         true,
         [](Scenario& s) {
             // A path that leads out of the unpacked archive gets the same answer as a file that
             // is missing, so the message does not reveal whether the target exists.
             s.manifest["entries"][0]["node"]["extractedBinaryPath"] = "../../../../etc/hostname";
         },
         "SR_ARCHIVE_INVALID",
         "extracted node binary missing: ...",
         {},
         "Extracting Node.js runtime"},
        {"browser 404",
         true,
         [](Scenario& s) { s.routes.erase("/chromium0.zip"); },
         "SR_HTTP_ERROR",
         "HTTP 404 Not Found while downloading '" + H + "/chromium0.zip'",
         {},
         "Downloading Playwright artifact: chromium0"},
        {"browser size",
         true,
         [](Scenario& s) {
             // Far more than the small ZIP holds. The message shows both the declared size and the
             // received one.
             s.manifest["entries"][0]["playwrightArtifacts"][0]["downloadBytes"] = 1'000'000;
         },
         "SR_ARCHIVE_INVALID",
         "artifact 'chromium0' size mismatch: expected 1000000 bytes, got ...",
         {},
         "Runtime archive downloaded"},
        {"browser checksum",
         true,
         [](Scenario& s) {
             // 64 hex digits have the form of a SHA-256, so the manifest is accepted and the
             // refusal comes from comparing the downloaded bytes.
             s.manifest["entries"][0]["playwrightArtifacts"][0]["sha256"] = std::string(64, 'c');
         },
         "SR_CHECKSUM_MISMATCH",
         "artifact 'chromium0' checksum mismatch: expected " + std::string(64, 'c') + ", got ...",
         {},
         "Verifying Playwright artifact checksum: chromium0"},
        {"browser not a zip",
         true,
         [&](Scenario& s) {
             garbage(s, "/chromium0.zip", s.manifest["entries"][0]["playwrightArtifacts"][0]);
         },
         "SR_ARCHIVE_INVALID",
         "failed to open runtime archive as zip: ...",
         {},
         "Extracting Playwright artifact: chromium0"},
        {"browser folder escapes",
         true,
         [](Scenario& s) {
             // The folder is checked when the browser is about to be unpacked, after its download
             // and checksum have passed, as the expected last step shows.
             s.manifest["entries"][0]["playwrightArtifacts"][0]["installSubdir"] = "../../x";
         },
         "SR_ARCHIVE_INVALID",
         "artifact 'chromium0' install folder '../../x' leaves the runtime folder",
         {},
         "Extracting Playwright artifact: chromium0"},
        {"npm truncated",
         true,
         [](Scenario& s) { s.routes["/npm0.tgz"].body.pop_back(); },
         "SR_CHECKSUM_MISMATCH",
         "npm artifact 'playwright-core' checksum mismatch: expected ...",
         {},
         "Runtime archive downloaded"},
        {"npm not gzip",
         true,
         [&](Scenario& s) { garbage(s, "/npm0.tgz", s.manifest["entries"][0]["npmArtifacts"][0]); },
         "SR_ARCHIVE_INVALID",
         "failed to read npm tarball for 'playwright-core': ...",
         {},
         "Runtime archive downloaded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::error_code ec;
        // Clears what the row before left, so that finding no current folder later speaks for this
        // row alone. The error_code overload keeps a file system error from throwing.
        fs::remove_all(root(), ec);
        EnvGuard row_env;
        // Undoes what an earlier row may have changed in the environment. This must come before
        // row.change, which may set these variables again.
        env_.set("MORROWDESK_JS_RUNTIME_MANIFEST_URL", manifest_url);
        env_.unset("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL");
        Scenario s = row.vendor ? vendor(1, 1) : legacy();
        row.change(s);
        publish(s);
        ProgressLog log;
        auto r = sr::install_js_runtime(std::nullopt);
        // Restored before the assertions, because an ASSERT that fails leaves the test at once and
        // later rows need the normal limit.
        sr::set_runtime_download_time_limit_for_testing(45s);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, "failed");
        EXPECT_EQ(r->error_code, row.code);
        EXPECT_TRUE(matches(r->error_message.value_or(""), row.detail)) << *r->error_message;
        // A failed result names the version as soon as an entry was selected, so its absence shows
        // that the failure came earlier.
        EXPECT_EQ(r->runtime_version.has_value(), row.selected);
        const auto events = log.steps();
        ASSERT_FALSE(events.empty());
        const Step last = step_of(events.back());
        // Failures take one of two forms. Manifest and legacy archive errors, and a refused
        // Node.js request, end with a failed event at 100 percent. The other vendor errors are
        // told only by the returned result, and the last step stays the one that was running.
        if (row.event) {
            EXPECT_EQ(last, (Step{"failed", 100, *row.event, row.code}));
            EXPECT_EQ(events.back()["runtimeVersion"].is_null(), !row.selected);
        } else {
            EXPECT_EQ(last.message, *row.last);
            for (const auto& e : events) EXPECT_NE(e["phase"], "failed");
        }
        EXPECT_FALSE(fs::exists(root() / "current"));
        expect_idle();
    }
    // The feature switch is read before anything is created.
    env_.set("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL", "false");
    std::error_code ec;
    fs::remove_all(root(), ec);
    ProgressLog off;
    ASSERT_EQ(sr::install_js_runtime(std::nullopt)->error_code, "SR_FEATURE_DISABLED");
    EXPECT_EQ(off.events().size(), 2u);
    EXPECT_FALSE(fs::exists(root()));
    env_.unset("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL");

    // A refused request URL sends only the failed event.
    ProgressLog refused;
    // A blank URL is an error and does not fall back to the environment, which an absent one does.
    // No starting event is sent, because the request is refused before the operation begins its
    // steps.
    auto r =
        sr::install_js_runtime(morrowdesk::models::JsRuntimeInstallRequest{"   ", std::nullopt})
            .value();
    EXPECT_EQ(r.error_code, "SR_MANIFEST_INVALID");
    EXPECT_EQ(r.error_message, "manifestUrl must not be empty");
    ASSERT_EQ(refused.events().size(), 1u);
    EXPECT_EQ(step_of(refused.events()[0]),
              (Step{"failed", 100, "Invalid runtime manifest URL", "SR_MANIFEST_INVALID"}));
}

// A cancel request does not interrupt work in progress. The install notices it at fixed points,
// and each row ties the moment of the request to the last step that still appears.
TEST_F(RuntimeInstall, CancellationAtEachCheckpoint) {
    struct Row {
        const char* label;
        bool vendor;
        std::string cancel_on;    // the step (phase + message) during which the user cancels
        std::string last_before;  // the step just before the "cancelled" event
        bool staging_made = true;
    };
    // In "during a browser" the request comes when the download of chromium0 starts, yet that
    // browser is still verified and unpacked, and the install stops before chromium1. The npm
    // packages have such a point between them as well, so the second one is never started.
    const std::vector<Row> rows = {
        {"after starting", false, "starting Starting JS runtime installation",
         "starting Starting JS runtime installation", false},
        {"during the manifest download: noticed after the archive's size test", false,
         "downloading_manifest Runtime archive downloaded",
         "downloading_archive Runtime archive downloaded"},
        {"during the legacy archive download", false,
         "downloading_archive Downloading runtime archive",
         "downloading_archive Runtime archive downloaded"},
        {"before the first browser", true, "extracting Extracting Node.js runtime",
         "extracting Extracting Node.js runtime"},
        {"during a browser: it finishes first", true,
         "downloading_archive Downloading Playwright artifact: chromium0",
         "extracting Extracting Playwright artifact: chromium0"},
        {"before the npm packages", true, "extracting Extracting Playwright artifact: chromium1",
         "extracting Extracting Playwright artifact: chromium1"},
        {"between npm packages", true,
         "downloading_archive Downloading npm package: playwright-core",
         "downloading_archive Runtime archive downloaded"},
        {"at activation", false, "activating Activating runtime", "activating Activating runtime"},
    };
    // An installed runtime that no cancelled install may touch.
    publish(legacy("0.9.0", "old node"));
    ASSERT_EQ(sr::install_js_runtime(std::nullopt)->status, "success");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::this_thread::sleep_for(2ms);  // a fresh operation id
        publish(row.vendor ? vendor(2, 2) : legacy());
        ProgressLog log;
        std::optional<morrowdesk::models::JsRuntimeCancelResult> answer;
        // The callback runs while the install is under way, which places the request at an exact
        // step without threads or waiting. Testing answer first makes sure that one request is
        // sent per row.
        log.on_event = [&](const json& e) {
            if (!answer && e["phase"].get<std::string>() + " " + e["message"].get<std::string>() ==
                               row.cancel_on)
                answer = sr::cancel_js_runtime_install();
        };
        auto r = sr::install_js_runtime(std::nullopt);
        ASSERT_TRUE(r) << r.error();
        // Fails when no event matched cancel_on, for example after a message was reworded. Without
        // it the row could not tell a missed request from an ignored one.
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->accepted);
        EXPECT_EQ(answer->operation_id, r->operation_id);
        EXPECT_EQ(r->status, "cancelled");
        EXPECT_EQ(r->error_code, "SR_CANCELLED");
        EXPECT_EQ(r->error_message, "Runtime installation cancelled");
        // A cancelled install reports no version, even when the entry had long been selected, as
        // in the activation row. The final event leaves it out too.
        EXPECT_EQ(r->runtime_version, std::nullopt);
        const auto events = log.steps();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(step_of(events.back()), (Step{"cancelled", std::nullopt,
                                                "Runtime installation cancelled", "SR_CANCELLED"}));
        EXPECT_TRUE(events.back()["percent"].is_null());
        EXPECT_TRUE(events.back()["runtimeVersion"].is_null());
        // Safe to index because at least two events were asserted above. The last is the cancelled
        // event, so this is the step at which the install stopped.
        const auto before = step_of(events[events.size() - 2]);
        EXPECT_EQ(before.phase + " " + before.message, row.last_before);
        // The staging folder is removed and the runtime from before the loop is still in current.
        // The last row cancels at the activating step, so even there the request is seen before
        // the old runtime is moved.
        for (const auto& e : fs::directory_iterator(root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
        EXPECT_EQ(read_file(root() / "current/node-linux/bin/node"), "old node");
        EXPECT_FALSE(fs::exists(root() / ".previous"));
        expect_idle();
    }
    // With nothing running a cancel is refused and does not reach the next install.
    const auto idle = sr::cancel_js_runtime_install();
    EXPECT_FALSE(idle.accepted);
    EXPECT_EQ(idle.operation_id, std::nullopt);
    publish(legacy());
    EXPECT_EQ(sr::install_js_runtime(std::nullopt)->status, "success");
}

TEST_F(RuntimeInstall, ActivationPassesThroughPrevious) {
    publish(legacy("1.0.0", "first"));
    ASSERT_EQ(sr::install_js_runtime(std::nullopt)->status, "success");

    // Between the two renames the former runtime lies in .previous and current is absent.
    std::this_thread::sleep_for(2ms);
    publish(legacy("2.0.0", "second"));
    // The former runtime is renamed to .previous, and a rename onto a folder that is not empty
    // fails. The install therefore has to clear this leftover first.
    fs::create_directories(root() / ".previous/stale");  // left by an earlier failed activation
    std::optional<std::string> seen_previous;
    bool current_absent = false;
    // Called after current has become .previous and before the staging folder becomes current. The
    // results are stored and checked after the install, and seen_previous stays empty if the hook
    // is never called.
    sr::set_activation_hook_for_testing([&] {
        seen_previous = read_file(root() / ".previous/node-linux/bin/node");
        current_absent = !fs::exists(root() / "current");
    });
    ASSERT_EQ(sr::install_js_runtime(std::nullopt)->status, "success");
    EXPECT_EQ(seen_previous, "first");
    EXPECT_TRUE(current_absent);
    EXPECT_FALSE(fs::exists(root() / ".previous"));
    EXPECT_EQ(read_file(root() / "current/node-linux/bin/node"), "second");

    // When the final rename fails nothing is moved back: .previous keeps the former runtime.
    std::this_thread::sleep_for(2ms);
    publish(legacy("3.0.0", "third"));
    // Recreates current with a file in it at the moment it should be absent. Renaming a folder
    // onto one that is not empty fails, which breaks the second rename while the first has already
    // happened.
    sr::set_activation_hook_for_testing([&] { write_file(root() / "current/blocker", "x"); });
    auto r = sr::install_js_runtime(std::nullopt);
    // Unlike the rows of the failure table, this comes back as the outer error and not as a result
    // with status "failed".
    ASSERT_FALSE(r);
    // Checked in two pieces because the staging folder's name varies with the operation. The start
    // gives the source path and the later part the target.
    EXPECT_EQ(r.error().rfind("failed to activate runtime '" + (root() / ".staging-").string(), 0),
              0u)
        << r.error();
    EXPECT_NE(r.error().find("' -> '" + (root() / "current").string() + "': "), std::string::npos)
        << r.error();
    EXPECT_EQ(read_file(root() / ".previous/node-linux/bin/node"), "second");
    // The operation must be released on this error path as well, or no further install could start
    // in the process.
    expect_idle();
}

TEST_F(RuntimeInstall, OneOperationAtATime) {
    publish(legacy());
    std::vector<morrowdesk::models::JsRuntimeOperationResult> refused;
    std::size_t events_before = 0;
    // Starts the other operations from inside the running install's first event, so they overlap
    // with it for certain and no second thread is needed. The test for refused being empty stops
    // the callback from entering itself again.
    log_.on_event = [&](const json& e) {
        if (e["phase"] != "starting" || !refused.empty()) return;
        events_before = log_.events().size();
        refused.push_back(sr::install_js_runtime(std::nullopt).value());
        refused.push_back(sr::uninstall_js_runtime().value());
        EXPECT_EQ(log_.events().size(), events_before) << "a refused operation sends nothing";
        // A refused operation must leave the cancel flag alone, since it belongs to the install
        // that is running.
        EXPECT_FALSE(sr::js_runtime_cancel_flag().load());
    };
    auto r = sr::install_js_runtime(std::nullopt).value();
    log_.on_event = {};
    EXPECT_EQ(r.status, "success");
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& x : refused) {
        EXPECT_EQ(x.status, "failed");
        EXPECT_EQ(x.error_code, "SR_IN_USE");
        EXPECT_EQ(x.error_message, "Another JS runtime operation is already active");
        EXPECT_EQ(x.runtime_version, std::nullopt);
        // Even a refused operation gets an id of its own.
        EXPECT_TRUE(x.operation_id.starts_with("jsrt-"));
    }
    expect_idle();
}

TEST_F(RuntimeInstall, UninstallRemovesOnlyAUserDataRuntime) {
    // .previous alone is no installed runtime.
    fs::create_directories(root() / ".previous/node-linux/bin");
    EXPECT_EQ(sr::uninstall_js_runtime()->error_code, "SR_NOT_INSTALLED");
    EXPECT_TRUE(fs::exists(root() / ".previous"));

    // The environment names the executable: nothing is removed.
    write_file(root() / "current/node-linux/bin/node", "n");
    // With this variable set the node in use is not the one in the user's data folder, so
    // uninstall reports that nothing is installed although the files are there.
    env_.set("MORROWDESK_JS_SIDECAR_NODE", "/usr/bin/node");
    EXPECT_EQ(sr::uninstall_js_runtime()->error_code, "SR_NOT_INSTALLED");
    EXPECT_TRUE(fs::exists(root() / "current/node-linux/bin/node"));
    env_.unset("MORROWDESK_JS_SIDECAR_NODE");

    // Cancelled after "starting": nothing removed.
    log_.on_event = [](const json& e) {
        // Despite its name, the cancel function also reaches a running uninstall, as both kinds of
        // operation share one active slot and one flag.
        if (e["phase"] == "starting") sr::cancel_js_runtime_install();
    };
    auto c = sr::uninstall_js_runtime().value();
    EXPECT_EQ(c.status, "cancelled");
    EXPECT_EQ(c.error_message, "Runtime uninstallation cancelled");
    EXPECT_TRUE(fs::exists(root() / "current"));
    EXPECT_TRUE(fs::exists(root() / ".previous"));

    // Cancelled while current is removed: current goes, .previous stays.
    log_.on_event = [](const json& e) {
        // The request arrives while the current folder is being removed. That step is completed,
        // and the flag is looked at before the backup is touched.
        if (e["phase"] == "removing_runtime") sr::cancel_js_runtime_install();
    };
    c = sr::uninstall_js_runtime().value();
    log_.on_event = {};
    EXPECT_EQ(c.status, "cancelled");
    EXPECT_FALSE(fs::exists(root() / "current"));
    EXPECT_TRUE(fs::exists(root() / ".previous"));
    EXPECT_EQ(
        step_of(log_.events().back()),
        (Step{"cancelled", std::nullopt, "Runtime uninstallation cancelled", "SR_CANCELLED"}));
    expect_idle();
}

TEST_F(RuntimeInstall, DownloadPlanListsTheComponents) {
    Scenario s = vendor(2, 3);
    publish(s);
    env_.set("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL", "0");  // the plan ignores the switch
    ProgressLog quiet;
    // Fetches and verifies the manifest but downloads no component. The checks below confirm that
    // no event is sent and that the runtime folder is not created.
    auto plan = sr::get_js_runtime_download_plan(
        morrowdesk::models::JsRuntimeInstallRequest{std::nullopt, true});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->platform, "linux-x64");
    EXPECT_EQ(plan->runtime_version, "2.0.0");
    EXPECT_EQ(plan->manifest_source, "env:MORROWDESK_JS_RUNTIME_MANIFEST_URL");
    EXPECT_EQ(plan->manifest_url, server_.url("/manifest.json"));
    const auto entry = parsed_entry(s);
    // One Node component and two browsers. The three npm packages of this scenario are neither
    // listed nor counted in the total.
    ASSERT_EQ(plan->components.size(), 3u);
    EXPECT_EQ(plan->components[0].name, "Node.js runtime");
    EXPECT_EQ(plan->components[0].download_bytes, entry.node->download_bytes);
    EXPECT_EQ(plan->components[1].name, "Playwright chromium0");
    EXPECT_EQ(plan->components[2].name, "Playwright chromium1");
    EXPECT_EQ(plan->total_download_bytes, entry.node->download_bytes +
                                              entry.playwright_artifacts[0].download_bytes +
                                              entry.playwright_artifacts[1].download_bytes);
    EXPECT_TRUE(quiet.events().empty());
    EXPECT_FALSE(fs::exists(root()));

    // Rebuilds the entry of the other platform into a vendor entry with a huge Node size. The
    // legacy entry is erased last, because removing index 0 earlier would shift the entry being
    // edited.
    Scenario big = legacy();
    big.manifest["entries"][1]["platform"] = "linux-x64";
    big.manifest["entries"][1]["node"] = {{"url", "https://h/n.tar.xz"},
                                          {"sha256", std::string(64, '1')},
                                          {"downloadBytes", 18446744073709551615ull},
                                          {"extractedBinaryPath", "n"}};
    big.manifest["entries"][1]["playwrightArtifacts"] =
        json::array({{{"name", "c"},
                      {"revision", "1"},
                      {"url", "https://h/c.zip"},
                      {"sha256", std::string(64, '2')},
                      {"downloadBytes", 2},
                      {"installSubdir", "c"}}});
    big.manifest["entries"].erase(0);
    publish(big);
    // The node size is the largest 64-bit value and the browser adds 2, which would wrap around to
    // 1. The total must stay at the maximum instead.
    EXPECT_EQ(sr::get_js_runtime_download_plan(std::nullopt)->total_download_bytes,
              18446744073709551615ull);

    publish(legacy());
    auto legacy_plan =
        sr::get_js_runtime_download_plan(morrowdesk::models::JsRuntimeInstallRequest{}).value();
    ASSERT_EQ(legacy_plan.components.size(), 1u);
    EXPECT_EQ(legacy_plan.components[0].name, "Runtime archive");

    // A blank URL is refused as in the install, but the plan has no operation or event to report
    // it through and returns the plain message as its error.
    EXPECT_EQ(sr::get_js_runtime_download_plan(
                  morrowdesk::models::JsRuntimeInstallRequest{" ", std::nullopt})
                  .error(),
              "manifestUrl must not be empty");
    // The placeholder {platform} is replaced by linux-x64, as the address in the error shows. It
    // also shows that a URL in the request takes precedence over the one in the environment.
    auto by_request = sr::get_js_runtime_download_plan(
        morrowdesk::models::JsRuntimeInstallRequest{server_.url("/{platform}.json"), std::nullopt});
    EXPECT_EQ(by_request.error(),
              "HTTP 404 Not Found while downloading '" + server_.url("/linux-x64.json") + "'");

    Scenario none = legacy();
    none.manifest["entries"].erase(0);
    publish(none);
    EXPECT_EQ(sr::get_js_runtime_download_plan(std::nullopt).error(),
              "expected exactly one manifest entry for platform 'linux-x64', found 0");
    Ed25519Key stranger;
    // The plan checks the signature just as the install does, so sizes from a manifest signed by a
    // foreign key are never shown.
    Scenario foreign = legacy();
    foreign.signer = &stranger;
    publish(foreign);
    EXPECT_EQ(sr::get_js_runtime_download_plan(std::nullopt).error(),
              "manifest signature verification failed");
}

TEST_F(RuntimeInstall, DownloadEventsFollowTheThrottleRule) {
    // Has no manifest, since this test calls the download functions directly.
    Scenario s;
    std::string body(300 * 1024, '\0');
    // Fills the body with a changing pattern, so that chunks written in the wrong order or lost
    // would show up in the comparison. The cast keeps the low eight bits.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    s.serve("/big.bin", body);
    s.routes["/gone"] = FakeResponse{.status = 404, .body = "no"};
    // Sends 1000 of 5000 bytes, so the connection ends in the middle of the body.
    s.routes["/broken"] = FakeResponse{.body = std::string(5000, 'b'), .partial_body = 1000};
    s.routes["/silent"] = FakeResponse{.silent = true};
    publish(s);
    TempDir tmp;

    // The percent range is 40 to 52. The last value is an expected size of 1, which is wrong on
    // purpose: the events must show the length the server announced.
    const sr::DownloadProgress progress{"jsrt-7", "downloading_archive", 40.0, 52.0, "v1", 1};
    auto n = sr::download_file_with_progress(server_.url("/big.bin"), tmp.path() / "big", progress);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(read_file(tmp.path() / "big"), body);
    const auto events = log_.events();
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    // Goes over the chunk events and leaves out the last one, the closing step, which is checked
    // separately below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        const std::uint64_t t = e["transferredBytes"];
        EXPECT_EQ(e["totalBytes"], body.size())
            << "the response's length wins over the expected size";
        // The percent grows linearly with the bytes received: half of the body gives 40 + 12 * 0.5
        // = 46.
        EXPECT_DOUBLE_EQ(e["percent"].get<double>(),
                         40.0 + 12.0 * static_cast<double>(t) / static_cast<double>(body.size()));
        // The total is 300 * 1024 = 307200 bytes, which is 0.29 MB when a megabyte is 1048576
        // bytes.
        EXPECT_EQ(e["message"],
                  "Downloading runtime archive (" + sr::bytes_to_mb_label(t) + " / 0.29 MB)");
        EXPECT_EQ(e["runtimeVersion"], "v1");
        // Strictly greater, so no event may repeat a byte count. After the loop the last chunk
        // event must have reached the full size, however many events were held back before.
        EXPECT_GT(t, last);
        last = t;
    }
    EXPECT_EQ(last, body.size());
    EXPECT_EQ(step_of(events.back()),
              (Step{"downloading_archive", 52, "Runtime archive downloaded", {}}));

    ProgressLog none;
    // An empty progress value turns reporting off altogether, so the single event counted below
    // comes from the next call.
    EXPECT_EQ(sr::download_bytes_with_progress(server_.url("/big.bin"), {}).value(), body);
    const sr::DownloadProgress end_only{"jsrt-7", "downloading_manifest", std::nullopt, 24.0, {},
                                        {}};
    ASSERT_TRUE(sr::download_bytes_with_progress(server_.url("/big.bin"), end_only));
    ASSERT_EQ(none.events().size(), 1u) << "without a start percent only the final event";
    EXPECT_EQ(none.events()[0]["percent"], 24.0);

    auto gone = sr::download_bytes_with_progress(server_.url("/gone"), progress);
    // The kind separates an answer with a bad status from a broken transfer, so a caller can
    // report SR_HTTP_ERROR for the one and SR_NET_UNREACHABLE for the other.
    EXPECT_EQ(gone.error().kind, sr::RuntimeDownloadErrorKind::HttpStatus);
    EXPECT_EQ(gone.error().message,
              "HTTP 404 Not Found while downloading '" + server_.url("/gone") + "'");
    auto broken = sr::download_bytes_with_progress(server_.url("/broken"), {});
    EXPECT_EQ(broken.error().kind, sr::RuntimeDownloadErrorKind::Network);
    EXPECT_EQ(broken.error().message.rfind(
                  "failed to read response body for '" + server_.url("/broken") + "': ", 0),
              0u)
        << broken.error().message;
    sr::set_runtime_download_time_limit_for_testing(1s);
    auto silent = sr::download_bytes_with_progress(server_.url("/silent"), {});
    EXPECT_EQ(silent.error().message,
              "request timed out after 1s for '" + server_.url("/silent") + "'");
    // Still the one event from above. The download functions send nothing when they fail, not even
    // for /gone, which was given a progress value. Reporting the failure is left to their caller.
    EXPECT_EQ(none.events().size(), 1u);
}

TEST_F(RuntimeInstall, LegacyPayloadInsideSidecarRuntimeFolderIsMovedUp) {
    Scenario s = legacy();
    // The same payload as usual but one folder deeper. The install has to find node-linux there
    // and place it directly under current, or the node path would not be found afterwards.
    const std::string zip =
        make_zip({{"sidecar-runtime/node-linux/bin/node", NODE_BYTES, 8, 0100755}});
    s.serve("/runtime.zip", zip);
    s.manifest["entries"][0].update(Scenario::artifact("/runtime.zip", zip));
    publish(s);
    const auto r = sr::install_js_runtime(std::nullopt).value();
    ASSERT_EQ(r.status, "success") << r.error_message.value_or("");
    EXPECT_EQ(read_file(root() / "current/node-linux/bin/node"), NODE_BYTES);
    EXPECT_EQ(sr::get_js_runtime_status().source, "userData");
}

TEST_F(RuntimeInstall, OversizedArchiveStopsAtTheDeclaredSize) {
    Scenario s = legacy();
    // 2 << 20 is 2097152 bytes, about two thousand times the size declared below.
    const std::string big(2 << 20, 'z');
    s.serve("/runtime.zip", big);
    s.manifest["entries"][0]["downloadBytes"] = 1000;  // the server sends far more
    publish(s);
    const auto r = sr::install_js_runtime(std::nullopt).value();
    EXPECT_EQ(r.error_code, "SR_ARCHIVE_INVALID");
    ASSERT_TRUE(r.error_message);
    EXPECT_EQ(r.error_message->rfind("runtime archive size mismatch: expected 1000 bytes, got ", 0),
              0u);
    // Reads the number after the last "got ", skipping its four characters. How far the transfer
    // got depends on the size of the chunks, so the test requires just that it is less than the
    // whole body.
    const std::uint64_t got =
        std::stoull(r.error_message->substr(r.error_message->rfind("got ") + 4));
    EXPECT_LT(got, big.size()) << "the transfer ended early";
    // The partly downloaded file must be removed after the failure as well.
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
}
