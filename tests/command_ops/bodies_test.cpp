// Thread kinds, blocking jobs, result encoding and the bodies kept in the command module:
// conflict resolution, the write-back retry, the Drive trace and the Drive destination dialog.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>

#include "app_info_ops/app_info_ops.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace co = morrowdesk::command_ops;
namespace models = morrowdesk::models;
namespace platform = morrowdesk::platform;
using morrowdesk::test::call;
using morrowdesk::test::Recorder;
using nlohmann::json;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

// Captures broadcast events for the life of the fixture.
class EventLog {
public:
    EventLog() {
        platform::set_event_sink(
            [this](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(mutex_);
                events_.emplace_back(std::string(name), payload.dump());
            });
    }
    ~EventLog() { platform::set_event_sink({}); }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace

TEST(Threads, ATaskAnswersAfterTheDispatcherReturnedAndCallsOverlap) {
    Recorder rec;
    std::latch release(1);
    std::atomic<int> started{0};
    co::operations().test_server =
        [&](const models::QuoteServer&,
            const std::string& symbol) -> co::Expected<models::TestServerResultOut> {
        ++started;
        release.wait();
        return models::TestServerResultOut{.body_length = symbol.size(), .raw_body = symbol};
    };
    const json server = {
        {"name", "q"}, {"url", "http://x"}, {"numberFormat", "en"}, {"jsRendered", false}};
    std::promise<co::CommandResult> first, second;
    ASSERT_TRUE(co::dispatch_command(
        {.name = "test_server",
         .args = {{"server", server}, {"symbol", "AB"}},
         .respond = [&](co::CommandResult r) { first.set_value(std::move(r)); }}));
    ASSERT_TRUE(co::dispatch_command(
        {.name = "test_server",
         .args = {{"server", server}, {"symbol", "ABC"}},
         .respond = [&](co::CommandResult r) { second.set_value(std::move(r)); }}));
    // Both dispatches returned while the operations are still held.
    release.count_down();
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["bodyLength"], 2);
    EXPECT_EQ((*b)["rawBody"], "ABC");
    EXPECT_EQ(started.load(), 2);
}

TEST(Threads, BlockingRowsRunOnTheBlockingPoolAndNameThemselvesWhenTheJobFails) {
    Recorder rec;
    auto on_pool = [] { return platform::blocking_pool().get_executor().running_in_this_thread(); };
    co::operations().save_portfolio = [&]() -> co::Expected<std::string> {
        if (!on_pool()) return std::unexpected("not on the blocking pool");
        return "needsSaveAs";
    };
    auto r = call("save_portfolio", json::object());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "needsSaveAs");

    auto boom = [](auto&&...) -> co::Status { throw std::runtime_error("boom"); };
    co::operations().save_portfolio = [&]() -> co::Expected<std::string> {
        throw std::runtime_error("boom");
    };
    co::operations().resolve_document_conflict = boom;
    co::operations().get_js_runtime_download_plan =
        [](const auto&) -> co::Expected<nlohmann::ordered_json> {
        throw std::runtime_error("boom");
    };
    co::operations().install_js_runtime =
        [](const auto&) -> co::Expected<models::JsRuntimeOperationResult> {
        throw std::runtime_error("boom");
    };
    co::operations().uninstall_js_runtime = []() -> co::Expected<models::JsRuntimeOperationResult> {
        throw std::runtime_error("boom");
    };
    const std::pair<const char*, json> cases[] = {
        {"save_portfolio", json::object()},
        {"resolve_document_conflict", {{"keepMine", true}}},
        {"get_js_runtime_download_plan", json::object()},
        {"install_js_runtime", {{"request", nullptr}}},
        {"uninstall_js_runtime", json::object()},
    };
    const char* prefixes[] = {
        "save task failed: ", "resolve task failed: ",
        "get_js_runtime_download_plan task join error: ", "install_js_runtime task join error: ",
        "uninstall_js_runtime task join error: "};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto f = call(cases[i].first, cases[i].second);
        ASSERT_TRUE(f && !*f) << cases[i].first;
        EXPECT_EQ(f->error(), std::string(prefixes[i]) + "the job ended abnormally: boom");
    }
}

TEST(Threads, InstallWithoutAnArgumentObjectIsInstallWithoutARequest) {
    Recorder rec;
    auto r = call("install_js_runtime", json());  // no argument object at all
    ASSERT_TRUE(r && *r) << r->error();
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, json::array({nullptr}));
}

TEST(Encoding, ValuesNothingNoneAndFailuresAnswerAsPublished) {
    Recorder rec;
    auto& ops = co::operations();
    ops.get_qty_and_cost = [](const std::string&) {
        return models::QtyAndCost{.quantity = 2.5, .cost_basis = 10};
    };
    ops.list_all_quotes_grouped = [] {
        co::ByItem<std::vector<models::QuoteHistoryRow>> m;
        m["5"].push_back(
            {.id = "9", .item_id = "5", .timestamp = "2024-01-02T00:00:00.000Z", .price = 1.5});
        return co::Expected<decltype(m)>(m);
    };
    ops.open_recent_portfolio = [](const std::string& p) -> co::Expected<co::OptText> {
        if (p == "none") return std::nullopt;
        return p;
    };
    ops.get_portfolio_repair_target = [](const std::string& p) -> co::Expected<std::string> {
        return p + "-recovered.mwdb";
    };
    ops.cancel_fetch_quotes = [](const co::OptText& id) { return !id.has_value(); };
    ops.save_bulk_transactions = [](const auto&) -> co::Status {
        return std::unexpected("Transactions are not allowed for Total");
    };
    ops.list_items = [] {
        return std::vector<models::InvestmentItem>{{.id = "1",
                                                    .symbol = "CASH",
                                                    .name = "Clearing Account",
                                                    .category = "currency",
                                                    .is_system = true}};
    };
    struct Case {
        const char* command;
        json args;
        std::string answer;  // dump of the result, or "!" + the failure
    };
    const Case cases[] = {
        {"get_qty_and_cost", {{"itemId", "5"}}, R"({"quantity":2.5,"costBasis":10.0})"},
        {"list_all_quotes_grouped", json::object(),
         R"({"5":[{"id":"9","item_id":"5","timestamp":"2024-01-02T00:00:00.000Z","price":1.5,"open":null,"low":null,"high":null,"volume":null}]})"},
        {"list_all_transactions_grouped", json::object(), "{}"},
        {"open_recent_portfolio", {{"filePath", "none"}}, "null"},
        {"open_recent_portfolio", {{"filePath", "/p/a.mwdb"}}, R"("/p/a.mwdb")"},
        {"get_portfolio_repair_target",
         {{"filePath", "/p/a"}},
         R"({"path":"/p/a-recovered.mwdb"})"},
        {"cancel_fetch_quotes", json::object(), "true"},
        {"cancel_fetch_quotes", {{"requestId", nullptr}}, "true"},
        {"cancel_fetch_quotes", {{"requestId", "r1"}}, "false"},
        {"save_transaction",
         {{"tx", {{"id", ""}, {"item_id", "2"}, {"type", "buy"}, {"date", "d"}}}},
         "null"},
        {"save_bulk_transactions",
         {{"txs", json::array()}},
         "!Transactions are not allowed for Total"},
        {"list_items", json::object(),
         R"([{"id":"1","symbol":"CASH","name":"Clearing Account","category":"currency","color":null,"note":null,"serverId":null,"importServerId":null,"importSymbol":null,"statisticsServerId":null,"statisticsSymbol":null,"currencyConversionEnabled":false,"currencyConversionItemId":null,"isSystem":true}])"},
        {"get_portfolio_dirty", json::object(), "false"},
        {"drive_connection_status", json::object(), "null"},
        {"list_all_item_statistics", json::object(), "{}"},
        {"get_build_number", json::object(),
         "\"" + morrowdesk::app_info_ops::build_number() + "\""},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_TRUE(r) << c.command;
        const std::string got = *r ? (**r).dump() : "!" + r->error();
        EXPECT_EQ(got, c.answer) << c.command;
    }
}

TEST(Bodies, ConflictResolutionReloadsOnlyAfterLoadingTheOutsideVersion) {
    Recorder rec;
    EventLog log;
    bool fail = false;
    co::operations().resolve_document_conflict = [&](bool) -> co::Status {
        if (fail) return std::unexpected("PORTFOLIO_FILE_BUSY: held");
        return {};
    };
    auto r = call("resolve_document_conflict", {{"keepMine", true}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    EXPECT_TRUE(log.events().empty());

    r = call("resolve_document_conflict", {{"keepMine", false}});
    ASSERT_TRUE(r && *r);
    const std::vector<std::pair<std::string, std::string>> once = {
        {"menu:portfolio-changed", "null"}};
    EXPECT_EQ(log.events(), once);

    fail = true;
    r = call("resolve_document_conflict", {{"keepMine", false}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "PORTFOLIO_FILE_BUSY: held");
    EXPECT_EQ(log.events(), once);
}

TEST(Bodies, RetryCancelsThePendingTimerThenFlushes) {
    Recorder rec;
    auto r = call("retry_portfolio_flush", json::object());
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, "cancel_pending_portfolio_flush_timer");
    EXPECT_EQ(calls[0].args, json::array({"manual retry after flush failure"}));
    EXPECT_EQ(calls[1].slot, "flush_active_portfolio_to_disk");

    co::operations().flush_active_portfolio_to_disk = []() -> co::Status {
        return std::unexpected("disk full");
    };
    r = call("retry_portfolio_flush", json::object());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "disk full");
}

TEST(Bodies, DriveCommandsWriteTheirTraceAndPassTheOutcomeOn) {
    morrowdesk::test::TempDir dir;
    morrowdesk::logging::init({.log_dir = dir.path(), .to_stdout = false});
    Recorder rec;
    co::operations().connect_google_drive = []() -> co::Expected<nlohmann::ordered_json> {
        return std::unexpected("sign-in was cancelled");
    };
    co::operations().open_drive_managed_portfolio =
        [](const std::string&, const std::string&, bool,
           const co::OptText&) -> co::Expected<nlohmann::ordered_json> {
        return nlohmann::ordered_json{{"manifestFileId", "m"}};
    };
    auto r = call("connect_google_drive", json::object());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "sign-in was cancelled");
    r = call("open_drive_managed_portfolio",
             {{"manifestFileId", "m"}, {"operationId", "op1"}, {"replaceLinkedLocal", true}});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r).dump(), R"({"manifestFileId":"m"})");
    r = call("sync_drive_portfolio", {{"operationId", "op2"}});
    ASSERT_TRUE(r && *r);
    r = call("drive_connection_status", json::object());
    ASSERT_TRUE(r && *r);

    const std::string text = read_file(dir.path() / "Morrowdesk.log");
    morrowdesk::logging::init({.to_stdout = false});
    const char* lines[] = {
        "[drive_access][ERROR] Google Drive connect failed: sign-in was cancelled\n",
        "[drive_access][INFO] Google Drive discard local and open cloud revision started\n",
        "[drive_access][INFO] Google Drive discard local and open cloud revision completed\n",
        "[drive_access][INFO] Google Drive sync completed\n",
        "[drive_access][INFO] Google Drive connection status completed\n",
    };
    std::size_t at = 0;
    for (const char* line : lines) {
        auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

namespace {
class FakeDialogs : public platform::Dialogs {
public:
    std::optional<std::filesystem::path> answer;
    std::vector<platform::FileDialogRequest> requests;
    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest& r) override {
        requests.push_back(r);
        return answer;
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        requests.push_back(r);
        return answer;
    }
    std::string message(const platform::MessageRequest&) override { return "OK"; }
};
}  // namespace

TEST(Bodies, DriveDestinationDialogAnswersThePathOrNull) {
    auto dialogs = std::make_shared<FakeDialogs>();
    platform::set_dialogs(dialogs);
    dialogs->answer = std::filesystem::path("/home/u/Depot \xFF.mwdb");
    auto r = call("choose_drive_portfolio_destination", {{"filename", "Depot.mwdb"}});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "/home/u/Depot \xEF\xBF\xBD.mwdb");
    ASSERT_EQ(dialogs->requests.size(), 1u);
    const auto& req = dialogs->requests[0];
    EXPECT_EQ(req.title, "Save Google Drive Portfolio As");
    EXPECT_EQ(req.default_name, "Depot.mwdb");
    EXPECT_TRUE(req.default_folder.empty());
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].name, "Morrowdesk Portfolio");
    EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"mwdb"});

    dialogs->answer.reset();
    r = call("choose_drive_portfolio_destination", {{"filename", "Depot.mwdb"}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());

    r = call("choose_drive_portfolio_destination", json::object());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(dialogs->requests.size(), 2u);  // a decoding failure shows no dialog
    platform::set_dialogs(nullptr);
}

TEST(Bodies, QuitAsksForExitCodeZeroAndAnswersNull) {
    std::vector<int> codes;
    morrowdesk::app_info_ops::set_quit_handler([&](int code) { codes.push_back(code); });
    auto r = call("quit_app", json::object());
    morrowdesk::app_info_ops::set_quit_handler({});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    EXPECT_EQ(codes, std::vector<int>{0});
}
