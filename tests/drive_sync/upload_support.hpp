/*
 * Gives upload tests a base fixture that routes the Drive code to an in-process fake and records
 * what it does. The constructor sets the environment and installs two process-wide hooks, one for
 * events and one for waits; the code under test then fills the recorded lists through them, and
 * the destructor takes the hooks out again. A mutex guards those lists, and tests read them as
 * copies. Tests build the client with api() once the environment is set, and can replace single
 * answers of the fake to provoke failures.
 */
#pragma once
// A fake Drive for the publishing code: both endpoints pointed at it, a private configuration
// folder for journals and the device file, the broadcast events and the Drive code's waits
// recorded instead of slept.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "platform/platform.hpp"
#include "support/fake_drive.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

namespace up = drive_sync::upload;

struct ProgressEvent {
    std::string phase;
    std::uint64_t transferred = 0;
    std::optional<std::uint64_t> total;
    std::string message;
    std::string operation_id;
    std::string text;  // the whole payload as sent
};

class DriveUploadTest : public ::testing::Test {
protected:
    // The guards take their values from drive and home, so those two must stay declared before
    // them: members are initialised in declaration order, whatever this list says.
    DriveUploadTest()
        : files_("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", drive.files_endpoint()),
          uploads_("MORROWDESK_GOOGLE_DRIVE_UPLOAD_ENDPOINT", drive.upload_endpoint()),
          config_("XDG_CONFIG_HOME", (home.path() / "config").string()),
          data_("XDG_DATA_HOME", (home.path() / "data").string()) {
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json& p) {
            // The sink receives events by name, and any other kind would lack the fields read
            // below, where at() throws on a missing key.
            if (name != "drive:transfer-progress") return;
            std::lock_guard lock(mutex_);
            progress_.push_back({p.at("phase"), p.at("transferredBytes"),
                                 p.at("totalBytes").is_null()
                                     ? std::nullopt
                                     : std::optional<std::uint64_t>(p.at("totalBytes")),
                                 p.at("message"), p.at("operationId"), p.dump()});
        });
        drive_sync::set_drive_sleeper_for_testing([this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d.count());
        });
    }
    ~DriveUploadTest() override {
        // Both hooks capture this, so they have to go before the members they write to are
        // destroyed.
        platform::set_event_sink(nullptr);
        drive_sync::set_drive_sleeper_for_testing({});
    }

    up::DriveUploadApi api() {
        auto a = up::make_drive_upload_api("tok");
        EXPECT_TRUE(a);
        return std::move(*a);
    }
    std::vector<ProgressEvent> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<long> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // The requests whose target starts with `prefix` (method "" = any).
    std::vector<FakeRequest> requests(const std::string& prefix, const std::string& method = "") {
        std::vector<FakeRequest> out;
        for (auto& r : drive.requests())
            if (r.target.starts_with(prefix) && (method.empty() || r.method == method))
                out.push_back(r);
        return out;
    }
    // Answers the next folder listing or app-folder query with `response`.
    void fail_listing(FakeResponse response) {
        drive.fail_next_request(
            [](const FakeRequest& r) {
                // The question mark keeps this to queries on the collection; a read of one file
                // continues with a slash and its id.
                return r.method == "GET" && r.target.starts_with("/drive/v3/files?");
            },
            std::move(response));
    }
    std::string add_folder(std::string id, std::string name, std::vector<std::string> parents,
                           std::string created = "2026-01-01T00:00:00.000Z") {
        return drive.add({.id = std::move(id),
                          .name = std::move(name),
                          .mime_type = std::string(drive_sync::DRIVE_FOLDER_MIME_TYPE),
                          .parents = std::move(parents),
                          .created_time = std::move(created)});
    }

    FakeDrive drive{"tok"};
    TempDir home;
    LogCapture log;

private:
    EnvGuard files_, uploads_, config_, data_;
    std::mutex mutex_;
    std::vector<ProgressEvent> progress_;
    std::vector<long> sleeps_;
};

// Deterministic bytes of a given length.
inline std::string pattern_bytes(std::size_t n) {
    // The i / 7 term stops the bytes from repeating every 256 positions; they repeat every 1792. A
    // chunk of 1,048,576 bytes is no multiple of that, so a chunk stored at the wrong place
    // changes the content. A shorter result is a prefix of a longer one.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

}  // namespace morrowdesk::test
