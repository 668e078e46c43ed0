#pragma once
// The real executable in browser-host mode on a fixed port and token, with a portfolio document
// of its own, and commands sent to it through the bridge as the page sends them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "db_store/db_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

namespace fs = std::filesystem;

inline std::string running_app_exe() {
    const char* e = std::getenv("MORROWDESK_EXE");
    return e ? fs::absolute(e).string() : "";
}

inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline constexpr const char* BRIDGE_TOKEN =
    "5f0c1d2e3a4b59687766554433221100ffeeddccbbaa99887766554433221100";

class RunningApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(running_app_exe().empty()) << "MORROWDESK_EXE is not set";
        fs::create_directories(docs);
        auto conn = db_store::open_and_init_db_at_path(document);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(*conn));
    }
    std::vector<std::string> env() const {
        const std::string h = home.path().string();
        return {"HOME=" + h,
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_RUNTIME_DIR=" + h + "/run",
                "TZ=UTC",
                "MORROWDESK_HOST=browser",
                "MORROWDESK_BRIDGE_PORT=" + std::to_string(port),
                std::string("MORROWDESK_BRIDGE_TOKEN=") + BRIDGE_TOKEN,
                "MORROWDESK_FLUSH_DELAY_MS=" + std::to_string(flush_delay_ms)};
    }
    // One command through the bridge, as the page would send it (with the Bearer token).
    std::expected<sidecar_runtime::HttpResponse, std::string> command(const std::string& name,
                                                                      const std::string& args) {
        sidecar_runtime::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + name;
        request.headers = {{"Authorization", std::string("Bearer ") + BRIDGE_TOKEN},
                           {"Content-Type", "application/json"}};
        request.body = args;
        request.timeout = std::chrono::seconds(60);
        return client.send(request);
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
        auto p = std::make_unique<ChildProcess>(running_app_exe(), args, env());
        EXPECT_TRUE(p->started());
        EXPECT_TRUE(p->wait_for_output("Morrowdesk is running at")) << p->out() << p->err();
        return p;
    }
    // The first column of the first row of `sql` on the document file itself; -1 when none.
    double on_document(const std::string& sql) const {
        sqlite3* db = nullptr;
        double value = -1;
        if (sqlite3_open_v2(document.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                value = sqlite3_column_double(st, 0);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return value;
    }
    int document_bookings() const {
        return static_cast<int>(on_document("SELECT count(*) FROM tx"));
    }

    TempDir home;
    fs::path docs = home.path() / "docs";
    fs::path document = docs / "Book.mwdb";
    int port = free_loopback_port();
    // Only the close writes back unless a test wants the timed write-back.
    int flush_delay_ms = 600000;
    sidecar_runtime::HttpClient client{sidecar_runtime::HttpClientConfig{}};
};

}  // namespace morrowdesk::test
