/*
 * Points the Drive code at a local fake by setting environment variables and process-wide hooks,
 * then undoes both when a test ends. A test calls collection() to make the folders and publish()
 * to add revisions to them, then drives the code under test and reads the outcome from
 * event_lines() or from the fake Drive. The credential store, the event sink and the session are
 * globals, so two of these fixtures cannot be alive at the same time.
 */
#pragma once
// A signed-in Drive account against the fake Drive, a temporary home, the events the code
// broadcasts, and helpers that publish managed collections the way the upload side lays them
// out (application folder, collection folder, "snapshots", one manifest per revision).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "support/fake_drive.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

inline constexpr const char* FOLDER_MIME = "application/vnd.google-apps.folder";

class DriveAccountTest : public ::testing::Test {
protected:
    // The guards read drive_ and home_ while being built. That works because members are
    // constructed in declaration order, where those two come first; the order of this list has no
    // effect.
    DriveAccountTest()
        : endpoint_("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", drive_.files_endpoint()),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          data_("XDG_DATA_HOME", (home_.path() / "data").string()) {
        drive_sync::set_credential_store(std::make_shared<FakeCredentialStore>());
        EXPECT_TRUE(drive_sync::store_active_subject("sub-1"));
        sign_in("sub-1");
        // The sink captures this, so it must be cleared before the fixture dies. It locks because
        // events may be raised on a thread other than the one calling events(). Events with other
        // names are dropped.
        platform::set_event_sink(
            [this](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(events_mutex_);
                if (name == drive_sync::DRIVE_TRANSFER_PROGRESS_EVENT) events_.push_back(payload);
            });
    }
    // This body runs before any member is destroyed, so the sink is detached while events_ and its
    // mutex still exist. The session is reset under its own mutex so the next test does not
    // inherit it.
    ~DriveAccountTest() override {
        platform::set_event_sink({});
        drive_sync::set_credential_store(nullptr);
        std::lock_guard lock(drive_sync::DRIVE_SESSION_MUTEX);
        drive_sync::DRIVE_SESSION.reset();
    }

    // Replaces the global session, so a test can call it again to switch accounts. The access
    // token must equal the one drive_ is constructed with, and the expiry lies an hour ahead of
    // the code's own clock.
    static void sign_in(const std::string& subject) {
        std::lock_guard lock(drive_sync::DRIVE_SESSION_MUTEX);
        drive_sync::DRIVE_SESSION =
            drive_sync::DriveSession{.subject = subject,
                                     .email = std::nullopt,
                                     .access_token = "tok",
                                     .expires_at = drive_sync::drive_now() + std::chrono::hours(1)};
    }

    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<nlohmann::ordered_json> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    // "phase transferred/total" of each event, e.g. "snapshot 0/100".
    std::vector<std::string> event_lines() {
        std::vector<std::string> out;
        // Each event must carry the three keys, since nlohmann's operator[] on a const object is
        // undefined for a missing one. A null total prints as "snapshot 0/null".
        for (const auto& e : events())
            out.push_back(e["phase"].get<std::string>() + " " +
                          std::to_string(e["transferredBytes"].get<std::uint64_t>()) + "/" +
                          (e["totalBytes"].is_null()
                               ? std::string("null")
                               : std::to_string(e["totalBytes"].get<std::uint64_t>())));
        return out;
    }

    std::filesystem::path data_root() const {
        return home_.path() / "data" / "app.morrowdesk.desktop";
    }

    // The bytes of a valid, empty portfolio database.
    static const std::string& portfolio_bytes() {
        // Built on first use and then shared by the tests of this binary, so the database is
        // created once.
        static const std::string bytes = [] {
            TempDir dir;
            const auto p = dir.path() / "seed.mwdb";
            {
                auto conn = db_store::open_and_init_db_at_path(p);
                EXPECT_TRUE(conn) << (conn ? "" : conn.error());
                if (conn) {
                    // In WAL mode recent pages can sit in a side file. Switching to DELETE folds
                    // them into the main file, and the inner scope closes the connection before
                    // that single file is read.
                    EXPECT_TRUE(conn->exec("PRAGMA journal_mode=DELETE"));
                }
            }
            return read_file(p);
        }();
        return bytes;
    }

    // ---- managed collections ------------------------------------------------------------------

    struct Collection {
        std::string folder;
        std::string snapshots;
    };

    // Creates the application folder on the first call and returns the remembered id afterwards.
    // Until something calls this, the fake Drive has no such folder.
    std::string app_folder() {
        if (app_folder_.empty())
            app_folder_ =
                drive_.add({.name = "Morrowdesk", .mime_type = FOLDER_MIME, .parents = {"root"}});
        return app_folder_;
    }

    Collection collection(const std::string& name,
                          std::optional<std::string> parent = std::nullopt) {
        Collection c;
        // The argument of value_or is evaluated even when a parent is given, so the application
        // folder comes into being either way. No existing folder is looked up: a second call with
        // the same name adds a second folder.
        c.folder = drive_.add(
            {.name = name, .mime_type = FOLDER_MIME, .parents = {parent.value_or(app_folder())}});
        c.snapshots =
            drive_.add({.name = "snapshots", .mime_type = FOLDER_MIME, .parents = {c.folder}});
        return c;
    }

    struct Published {
        std::string manifest_id;
        std::string snapshot_id;
        nlohmann::ordered_json manifest;
    };

    // One revision: its snapshot in "snapshots" and its manifest in the collection folder.
    Published publish(const Collection& c, std::uint64_t revision, std::vector<std::string> parents,
                      const std::function<void(nlohmann::ordered_json&)>& change = {},
                      const std::string& content = portfolio_bytes()) {
        // The id is chosen here, not by drive_.add, because the snapshot's name and the manifest's
        // own text need it before the manifest file exists.
        const std::string manifest_id = "m" + std::to_string(++published_);
        const std::string snapshot_file =
            "database-" + std::to_string(revision) + "-" + manifest_id + ".mwdb";
        // The day stays a single digit: the first publish gets day 2, the eighth day 9, and the
        // ninth wraps to day 1. From there on, creation times no longer follow publishing order.
        const std::string snapshot_id = drive_.add(
            {.name = snapshot_file,
             .parents = {c.snapshots},
             .content = content,
             .created_time = "2026-01-0" + std::to_string(1 + published_ % 9) + "T00:00:00.000Z"});
        // Revisions count from 1, as the unsigned subtraction would wrap for 0. Hash and size are
        // taken from the content actually stored.
        nlohmann::ordered_json m = {
            {"schemaVersion", 1},
            {"portfolioId", "pf-1"},
            {"revision", revision},
            {"parentRevision", revision == 1 ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(revision - 1)},
            {"manifestFileId", manifest_id},
            {"snapshotId", snapshot_id},
            {"fileId", snapshot_id},
            {"file", snapshot_file},
            {"originalFilename", "Depot.mwdb"},
            {"sourceOperatingSystem", "Linux"},
            {"sourceComputerName", "desk"},
            {"sha256", sha256_hex(content)},
            {"size", content.size()},
            {"deviceId", "dev-1"},
            {"createdAt", "2026-01-02T03:04:05Z"}};
        // With no parents the key is left out altogether, not written as an empty array.
        if (!parents.empty()) m["parentManifestFileIds"] = parents;
        // Runs after the fields are filled in, so a test can spoil or remove any one of them. The
        // file's id, name and folder still come from the arguments, whatever the edit does.
        if (change) change(m);
        // Publishing revision 1 twice in one collection therefore gives two files with the same
        // name but different ids.
        const std::string name = revision == 1
                                     ? "database-current.json"
                                     : drive_sync::drive_manifest_file_name(revision, manifest_id);
        drive_.add({.id = manifest_id,
                    .name = name,
                    .mime_type = "application/json",
                    .parents = {c.folder},
                    .content = m.dump(2)});
        return {manifest_id, snapshot_id, m};
    }

    static std::string sha256_hex(const std::string& s) {
        return drive_sync::encode_hex(sha256_bytes(s));
    }
    static std::string sha256_bytes(const std::string& s) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
        // The digest is 32 raw bytes that may include zeros, so the length is passed explicitly.
        return std::string(reinterpret_cast<const char*>(d), n);
    }

    // Keep home_ and drive_ above the guards. Destruction runs in reverse, so the environment is
    // restored before the fake server and the temporary folder go away.
    TempDir home_;
    FakeDrive drive_{"tok"};
    EnvGuard endpoint_;
    EnvGuard config_;
    EnvGuard data_;
    std::mutex events_mutex_;
    std::vector<nlohmann::ordered_json> events_;
    std::string app_folder_;
    int published_ = 0;
};

}  // namespace morrowdesk::test
