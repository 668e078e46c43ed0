/*
 * Redirects process-wide state, namely the configuration home, settings cache, log target, event
 * sink and flush scheduler, to a temporary folder and in-memory recorders for the length of a
 * test. Tests prepare the configuration file or the portfolio, run a command, and then read back
 * files, events, flushes or log text. Since this state is global, two tests using the fixture
 * cannot run at the same time in one process.
 */
#pragma once
// A configuration folder, a portfolio file, a recorded event stream and the log of one test,
// for the server-list commands, the built-in merge and the portfolio snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app_state_ops/app_state_ops.hpp"
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/writeback.hpp"
#include "settings_store/settings_store.hpp"
#include "support/fake_app.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened gives an empty
// string, not an error.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps list order and duplicates, so comparing the result also checks positions.
template <class R>
std::vector<std::string> names(const std::vector<R>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.name);
    return out;
}

using PortfolioApp = morrowdesk::test::FakeApp;

class ServerStateTest : public ::testing::Test {
protected:
    morrowdesk::test::ScopedEnv env_;
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir.path().c_str());
        // Settings cached by an earlier test in the same process would otherwise carry over into
        // this one's new folder.
        reset_settings_cache();
        logging::init({.log_dir = dir.path() / "logs",
                       .to_stderr = false,
                       .max_level = logging::Level::Trace});
        app.root = dir.path() / "data";
        fs::create_directories(app.root);
        // Keeps the event name and drops the payload. The lock covers events sent from another
        // thread while a test reads the list.
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex);
            events.emplace_back(name);
        });
        portfolio_ops::set_flush_scheduler_for_testing(
            [this](db_store::AppHandle&, std::string_view reason) {
                flushes.emplace_back(reason);
            });
    }
    // Both callbacks capture this, so they must be replaced before the fixture is destroyed.
    // Logging is started again without the folder that belongs to this test.
    void TearDown() override {
        portfolio_ops::set_flush_scheduler_for_testing({});
        platform::set_event_sink({});
        logging::init({.to_stderr = false});
        reset_settings_cache();
    }
    static void reset_settings_cache() {
        auto& cache = settings_store::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
    }

    // Writes the text unparsed, so tests can store malformed JSON. The temporary stream closes at
    // the end of the statement, which puts the content on disk before a command reads it.
    void put_config(const std::string& text) {
        fs::create_directories(config.parent_path());
        std::ofstream(config, std::ios::binary) << text;
    }
    nlohmann::json stored() { return nlohmann::json::parse(read_text(config)); }
    std::string log_text() { return read_text(dir.path() / "logs" / "Morrowdesk.log"); }
    bool logged(std::string_view needle) { return log_text().find(needle) != std::string::npos; }
    // Hands over the recorded events and leaves the list empty, so a second call returns only what
    // arrived since the first.
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    // Runs statements on the portfolio (created with its schema on first use).
    void exec(const std::string& sql) {
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        auto r = conn->db().exec(sql);
        ASSERT_TRUE(r) << r.error().message << " in " << sql;
    }
    // For example, add_item(10, "Q1", "I1", nullptr) inserts the values 10, 'S10', 'Item',
    // 'stock', 'Q1', 'I1', NULL.
    void add_item(int id, const char* quote, const char* import, const char* statistics) {
        auto text = [](const char* v) {
            return v ? "'" + std::string(v) + "'" : std::string("NULL");
        };
        exec(
            "INSERT INTO items (id, symbol, name, category, server_id, import_server_id, "
            "statistics_server_id) VALUES (" +
            std::to_string(id) + ", 'S" + std::to_string(id) + "', 'Item', 'stock', " +
            text(quote) + ", " + text(import) + ", " + text(statistics) + ")");
    }
    models::ServerConfigFile snapshot() {
        auto conn = db_store::open_portfolio_db(app);
        // ASSERT_TRUE needs a function returning void, so a failed open is recorded with EXPECT
        // and answered with an empty record.
        EXPECT_TRUE(conn) << conn.error();
        if (!conn) return {};
        return db_store::read_server_config_snapshot(conn->db());
    }
    void put_snapshot(const models::ServerConfigFile& s) {
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::write_server_config_snapshot(conn->db(), s.quote_servers,
                                                           s.import_servers, s.statistics_servers));
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in declaration
    // order.
    fs::path config = dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json";
    PortfolioApp app;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> flushes;
};

// The url parameter lets a test tell two versions of one name apart. As in the other two
// factories, updated_at stays unset.
inline models::QuoteServer quote_server(std::string name, std::string url = "https://q/{symbol}") {
    models::QuoteServer q;
    q.name = std::move(name);
    q.url = std::move(url);
    q.number_format = "en-US";
    q.html_rules = {{"price", "#p", std::nullopt}};
    return q;
}

inline models::ImportServer import_server(std::string name) {
    models::ImportServer i;
    i.name = std::move(name);
    i.url = "https://i/{symbol}";
    i.number_format = "en-US";
    i.format = "json";
    i.interval = "1d";
    i.time_field = "t[]";
    i.price_field = "p[]";
    return i;
}

inline models::StatisticsServer statistics_server(std::string name) {
    models::StatisticsServer s;
    s.name = std::move(name);
    s.url = "https://s/{symbol}";
    s.number_format = "en-US";
    return s;
}

}  // namespace morrowdesk::test
