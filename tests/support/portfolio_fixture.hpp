#pragma once
// A fresh portfolio in a temporary folder, reached through a fake application handle, with the
// item/booking services replaced by recorders.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

using PortfolioApp = FakeApp;

// Records what the operations asked of the services.
struct ServiceLog {
    std::vector<std::string> flushes;
    std::vector<std::string> cache_marks;
    int derived_refreshes = 0;
    int snapshot_refreshes = 0;
    item_ops::OpsSettings settings;
};

class PortfolioTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.root = dir.path();
        item_ops::install_services({
            .read_settings = [this] { return log.settings; },
            .schedule_flush = [this](db_store::AppHandle&,
                                     std::string_view reason) { log.flushes.emplace_back(reason); },
            .refresh_derived_snapshots =
                [this](const db_store::Connection&, const item_ops::OpsSettings&,
                       const native_utils::CashSeriesChange&) { ++log.derived_refreshes; },
            .ensure_cash_quote_history_initialized = {},
            .upsert_total_investment_snapshot = {},
            .clear_quote_metrics_cache =
                [this](std::string_view reason) { log.cache_marks.emplace_back(reason); },
            .refresh_server_config_snapshot =
                [this](db_store::AppHandle&) { ++log.snapshot_refreshes; },
        });
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(conn->db()));
    }
    void TearDown() override { item_ops::install_services({}); }

    // Runs one statement on the portfolio (fixture set-up and checks).
    void exec(const std::string& sql) {
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        auto r = conn->db().exec(sql);
        ASSERT_TRUE(r) << r.error().message << " in " << sql;
    }
    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto conn = db_store::open_portfolio_db(app);
        EXPECT_TRUE(conn) << conn.error();
        if (!conn) return out;
        auto stmt = conn->db().prepare(sql);
        EXPECT_TRUE(stmt) << stmt.error().message;
        if (!stmt) return out;
        while (stmt->step().value_or(false)) {
            sqlite3_stmt* raw = stmt->get();
            if (sqlite3_column_type(raw, 0) == SQLITE_NULL) {
                out.emplace_back("NULL");
            } else {
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
            }
        }
        return out;
    }
    std::string one(const std::string& sql) {
        auto c = column(sql);
        return c.empty() ? "<none>" : c.front();
    }

    TempDir dir;
    PortfolioApp app;
    ServiceLog log;
};

// Pins TZ for the test's lifetime.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace morrowdesk::test
