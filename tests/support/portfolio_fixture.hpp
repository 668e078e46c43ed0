#pragma once
// A fresh portfolio in a temporary folder, reached through a fake application handle, with
// settings in a private home and the write-back requests and metrics-cache marks recorded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "models/app_settings.hpp"
#include "portfolio_ops/writeback.hpp"
#include "settings_store/settings_store.hpp"
#include "support/fake_app.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

using PortfolioApp = FakeApp;

// What the writes asked: the write-back requests and the metrics-cache marks, by reason.
struct ServiceLog {
    std::vector<std::string> flushes;
    std::vector<std::string> cache_marks;
};

class PortfolioTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.root = dir.path();
        reset_settings_cache();
        portfolio_ops::set_flush_scheduler_for_testing(
            [this](db_store::AppHandle&, std::string_view reason) {
                log.flushes.emplace_back(reason);
            });
        item_ops::install_item_edges({.clear_quote_metrics_cache = [this](std::string_view reason) {
            log.cache_marks.emplace_back(reason);
        }});
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(conn->db()));
    }
    void TearDown() override {
        item_ops::install_item_edges({});
        portfolio_ops::set_flush_scheduler_for_testing({});
        reset_settings_cache();
    }

    // The two switches the writes read, stored in the private home's settings.
    void set_auto_mirror(bool on) {
        models::AppSettings s = settings_store::read_settings();
        s.auto_mirror_clearing_transaction = on;
        ASSERT_TRUE(settings_store::write_settings(s));
    }
    void set_one_quote_per_day(bool on) {
        models::AppSettings s = settings_store::read_settings();
        s.disable_intraday_quote_storage = on;
        ASSERT_TRUE(settings_store::write_settings(s));
    }
    static bool one_quote_per_day() {
        return item_ops::read_ops_settings().disable_intraday_quote_storage;
    }
    static void reset_settings_cache() {
        auto& cache = settings_store::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
    }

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

    PrivateHome home;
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

// A fixed-offset zone in which it is now between 12:00 and 13:00, so the last hour lies on
// today's local date whenever the test runs.
inline std::string midday_zone() {
    const auto utc_hour = std::time(nullptr) % 86400 / 3600;
    const auto offset = 12 - utc_hour;  // hours east of UTC; the zone's name counts westwards
    if (offset == 0) return "Etc/GMT";
    return "Etc/GMT" + std::string(offset > 0 ? "-" : "+") +
           std::to_string(offset > 0 ? offset : -offset);
}

// The Total's rows from `day_start` on, each as "<seconds after now> <price>", in time order.
inline std::string totals_since_query(std::int64_t now, std::int64_t day_start) {
    return "SELECT (timestamp - " + std::to_string(now) +
           ") || ' ' || price FROM quote_history WHERE item_id = 2 AND timestamp >= " +
           std::to_string(day_start) + " ORDER BY timestamp, row_id";
}

}  // namespace morrowdesk::test
