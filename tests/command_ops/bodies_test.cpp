// Thread kinds, blocking jobs and result encoding over test tables, and the bodies kept in the
// command module: the Drive trace, the Drive destination dialog and quit.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>

#include "app_info_ops/app_info_ops.hpp"
#include "command_ops/rows.hpp"
#include "logging/logging.hpp"
#include "models/holding_codec.hpp"
#include "models/item_codec.hpp"
#include "models/quote_codec.hpp"
#include "models/retrieval_codec.hpp"
#include "models/sidecar_codec.hpp"
#include "models/statistics_codec.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace co = morrowdesk::command_ops;
namespace models = morrowdesk::models;
namespace platform = morrowdesk::platform;
using morrowdesk::test::call;
using morrowdesk::test::call_in;
using nlohmann::json;

using morrowdesk::test::read_file;

namespace {

using namespace co::rows;
// The handlers in the tables are template arguments and can't capture anything, so the running
// test reaches them through these globals. The latch belongs to the test, which must set this
// pointer before it dispatches test_task.
std::latch* g_release = nullptr;
// Atomic because overlapping calls may raise it from different threads.
std::atomic<int> g_started{0};

bool on_pool() { return platform::blocking_pool().get_executor().running_in_this_thread(); }

constexpr auto BLOCKING = co::ThreadKind::TaskBlocking;
// The last argument of a blocking row is the text put in front of the message when its job ends
// with an exception.
constexpr std::array THREAD_TABLE{
    cmd<[](const std::string& symbol) {
        ++g_started;
        // Holds the call until the test lets go, which keeps it unfinished while the dispatcher
        // returns.
        g_release->wait();
        models::TestServerResultOut out;
        out.body_length = symbol.size();
        out.raw_body = symbol;
        return out;
    },
        Req<"symbol", co::Text>>("test_task", co::ThreadKind::Task),
    cmd<[]() -> co::Expected<std::string> {
        // Turns the wrong thread into a failed answer, which the test sees without having to look
        // into the pool.
        if (!on_pool()) return std::unexpected("not on the blocking pool");
        return "needsSaveAs";
    }>("test_blocking", BLOCKING, "save task failed: "),
    cmd<[]() -> co::Status { throw std::runtime_error("boom"); }>("test_blocking_throws", BLOCKING,
                                                                  "resolve task failed: "),
    cmd<[](const std::optional<models::JsRuntimeInstallRequest>& r) { return r.has_value(); },
        Opt<"request", models::JsRuntimeInstallRequest>>("test_optional_request", BLOCKING,
                                                         "install task failed: "),
};

// One row per answer shape.
constexpr std::array ENCODING_TABLE{
    cmd<[] { return models::QtyAndCost{.quantity = 2.5, .cost_basis = 10}; }>("test_record"),
    cmd<[] {
        // The key is the item's id as text, and it becomes the key of the JSON object.
        co::ByItem<std::vector<models::QuoteHistoryRow>> m;
        m["5"].push_back(
            {.id = "9", .item_id = "5", .timestamp = "2024-01-02T00:00:00.000Z", .price = 1.5});
        return co::Expected<decltype(m)>(m);
    }>("test_by_item"),
    cmd<[] { return co::ByItem<models::ItemStatistics>{}; }>("test_empty_by_item"),
    cmd<[](const co::Text& p) -> co::Expected<co::OptText> {
        if (p == "none") return std::nullopt;
        return p;
    },
        Req<"filePath", co::Text>>("test_optional_text"),
    cmd<[](const co::OptText& id) { return !id.has_value(); }, Opt<"requestId", co::Text>>(
        "test_flag_answer"),
    cmd<[]() -> co::Status { return std::unexpected("Transactions are not allowed for Total"); }>(
        "test_failure"),
    cmd<[] {
        // The optional fields left out here must still appear in the answer, as null.
        return std::vector<models::InvestmentItem>{{.id = "1",
                                                    .symbol = "CASH",
                                                    .name = "Clearing Account",
                                                    .category = "currency",
                                                    .is_system = true}};
    }>("test_list"),
    cmd<[] { return std::optional<std::uint64_t>{}; }>("test_no_length"),
};

}  // namespace

// Both handlers wait on a latch that is released only after the second dispatch. If a task ran on
// the dispatching thread, the first dispatch would not return and the test would hang.
TEST(Threads, ATaskAnswersAfterTheDispatcherReturnedAndCallsOverlap) {
    std::latch release(1);
    g_release = &release;
    g_started = 0;
    std::promise<co::CommandResult> first, second;
    ASSERT_TRUE(co::dispatch_command(
        THREAD_TABLE, {.name = "test_task",
                       .args = {{"symbol", "AB"}},
                       .respond = [&](co::CommandResult r) { first.set_value(std::move(r)); }}));
    ASSERT_TRUE(co::dispatch_command(
        THREAD_TABLE, {.name = "test_task",
                       .args = {{"symbol", "ABC"}},
                       .respond = [&](co::CommandResult r) { second.set_value(std::move(r)); }}));
    // Both dispatches returned while the work is still held.
    release.count_down();
    // Waits for the answer, which arrives through respond and not as the return value of the
    // dispatch.
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((**a)["bodyLength"], 2);
    EXPECT_EQ((**b)["rawBody"], "ABC");
    EXPECT_EQ(g_started.load(), 2);
    // Both answers are in by now, so no handler is still waiting. The latch is a local, and the
    // pointer must not outlive it.
    g_release = nullptr;
}

TEST(Threads, BlockingRowsRunOnTheBlockingPoolAndNameThemselvesWhenTheJobFails) {
    auto r = call_in(THREAD_TABLE, "test_blocking", json::object());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "needsSaveAs");
    auto f = call_in(THREAD_TABLE, "test_blocking_throws", json::object());
    // The exception must not leave the pool thread: the command is still answered, with a failure.
    // Its text is the row's prefix, a fixed middle part and the exception's own "boom".
    ASSERT_TRUE(f && !*f);
    EXPECT_EQ(f->error(), "resolve task failed: the job ended abnormally: boom");
}

TEST(Threads, AMissingArgumentObjectGivesNoneForAnOptionalKey) {
    // json() is null, which differs from the empty object used elsewhere. An optional key has to
    // come out as none for it, without a decoding error.
    auto r = call_in(THREAD_TABLE, "test_optional_request", json());  // no argument object at all
    ASSERT_TRUE(r && *r) << r->error();
    EXPECT_EQ(**r, false);
    r = call_in(THREAD_TABLE, "test_optional_request", {{"request", {{"forceReinstall", true}}}});
    ASSERT_TRUE(r && *r) << r->error();
    EXPECT_EQ(**r, true);
}

// Answers are compared as dumped text, so key order, key spelling and number format all count. The
// keys must come out in the listed order, which plain nlohmann::json would sort by name. A
// cost_basis of 10 is a floating-point value and so prints as 10.0. Unset optionals print as null,
// and an empty map as {}.
TEST(Encoding, ValuesNothingNoneAndFailuresAnswerAsPublished) {
    struct Case {
        const char* command;
        json args;
        std::string answer;  // dump of the result, or "!" + the failure
    };
    const Case cases[] = {
        {"test_record", json::object(), R"({"quantity":2.5,"costBasis":10.0})"},
        {"test_by_item", json::object(),
         R"({"5":[{"id":"9","item_id":"5","timestamp":"2024-01-02T00:00:00.000Z","price":1.5,"open":null,"low":null,"high":null,"volume":null}]})"},
        {"test_empty_by_item", json::object(), "{}"},
        {"test_optional_text", {{"filePath", "none"}}, "null"},
        {"test_optional_text", {{"filePath", "/p/a.mwdb"}}, R"("/p/a.mwdb")"},
        {"test_flag_answer", json::object(), "true"},
        {"test_flag_answer", {{"requestId", nullptr}}, "true"},
        {"test_flag_answer", {{"requestId", "r1"}}, "false"},
        {"test_failure", json::object(), "!Transactions are not allowed for Total"},
        {"test_list", json::object(),
         R"([{"id":"1","symbol":"CASH","name":"Clearing Account","category":"currency","color":null,"note":null,"serverId":null,"importServerId":null,"importSymbol":null,"statisticsServerId":null,"statisticsSymbol":null,"currencyConversionEnabled":false,"currencyConversionItemId":null,"isSystem":true}])"},
        {"test_no_length", json::object(), "null"},
    };
    for (const auto& c : cases) {
        auto r = call_in(ENCODING_TABLE, c.command, c.args);
        ASSERT_TRUE(r) << c.command;
        // No JSON text begins with "!", so a failure can't be mistaken for a command that answered
        // with the same words as a string.
        const std::string got = *r ? (**r).dump() : "!" + r->error();
        EXPECT_EQ(got, c.answer) << c.command;
    }
    // From here on the commands come from the program's own table and not from the test tables.
    auto r = call("get_build_number", json::object());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, morrowdesk::app_info_ops::build_number());
    // The folder does not exist, yet the command must still answer with an object that has a path.
    r = call("get_portfolio_repair_target", {{"filePath", "/nonexistent-dir/a.mwdb"}});
    ASSERT_TRUE(r && *r) << r->error();
    EXPECT_TRUE((**r).contains("path")) << (**r).dump();
}

TEST(Bodies, DriveTraceLogsTheOutcomeAndPassesItOn) {
    morrowdesk::test::TempDir dir;
    morrowdesk::logging::init({.log_dir = dir.path(), .to_stderr = false});
    // The trace stands between a Drive command and its caller: it logs how the command ended and
    // hands the result on unchanged, whether that is an error or a value.
    auto failed =
        co::trace_drive_command("connect", std::unexpected(std::string("sign-in was cancelled")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "sign-in was cancelled");
    auto done = co::trace_drive_command("sync", nlohmann::ordered_json{{"manifestFileId", "m"}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)->dump(), R"({"manifestFileId":"m"})");

    const std::string text = read_file(dir.path() / "Morrowdesk.log");
    // Starts logging again without a folder, before dir goes out of scope, so that later tests
    // don't log into this one's directory. It comes ahead of the assertions, which may return
    // early.
    morrowdesk::logging::init({.to_stderr = false});
    const char* lines[] = {
        "[drive_access][ERROR] Google Drive connect failed: sign-in was cancelled\n",
        "[drive_access][INFO] Google Drive sync completed\n",
    };
    std::size_t at = 0;
    for (const char* line : lines) {
        auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        // The next search starts from this match, so the lines must also appear in the order in
        // which the commands ended.
        at = found;
    }
}

namespace {
// Stands in for the system's dialogs. Both file dialogs return answer and keep the request, so a
// test can check what the user would have been shown. An unset answer plays a cancelled dialog.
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
    // The byte FF can occur in a Linux file name but is not valid UTF-8, which JSON text requires.
    // The answer therefore carries EF BF BD, the replacement character, in its place.
    dialogs->answer = std::filesystem::path("/home/u/Depot \xFF.mwdb");
    auto r = call("choose_drive_portfolio_destination", {{"filename", "Depot.mwdb"}});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "/home/u/Depot \xEF\xBF\xBD.mwdb");
    ASSERT_EQ(dialogs->requests.size(), 1u);
    // Refers into the requests vector, where the next dialog call may move the elements. Use it
    // before that call.
    const auto& req = dialogs->requests[0];
    EXPECT_EQ(req.title, "Save Google Drive Portfolio As");
    EXPECT_EQ(req.default_name, "Depot.mwdb");
    EXPECT_TRUE(req.default_folder.empty());
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].name, "Morrowdesk Portfolio");
    EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"mwdb"});

    dialogs->answer.reset();
    // A cancelled dialog is a successful command with a null answer, not a failure.
    r = call("choose_drive_portfolio_destination", {{"filename", "Depot.mwdb"}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());

    r = call("choose_drive_portfolio_destination", json::object());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(dialogs->requests.size(), 2u);  // a decoding failure shows no dialog
    // Takes the fake out again so that later tests don't get its answers.
    platform::set_dialogs(nullptr);
}

TEST(Bodies, QuitAsksForExitCodeZeroAndAnswersNull) {
    std::vector<int> codes;
    // The handler takes the place of a real exit and notes the code, so the test process carries
    // on.
    morrowdesk::app_info_ops::set_quit_handler([&](int code) { codes.push_back(code); });
    auto r = call("quit_app", json::object());
    // The handler refers to the local codes, so it is removed before any assertion that could end
    // the test early.
    morrowdesk::app_info_ops::set_quit_handler({});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    EXPECT_EQ(codes, std::vector<int>{0});
}
