/*
 * Sends commands through the real dispatcher and checks name matching, argument error texts and
 * the log lines that the logging commands write. The tests go through one helper, which turns the
 * callback-style answer into a value the test can wait for. Its result has two layers: an empty
 * optional means that the name was not handled, and inside it an expected holds either the JSON
 * answer or the error text. The log test also changes the process-wide logging set-up and sets it
 * again before it ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "command_ops/command_ops.hpp"
#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace co = morrowdesk::command_ops;

namespace {

// Dispatches and waits for the answer; nullopt when the name was not handled.
std::optional<co::ValueResult> dispatch_call(std::string_view name, nlohmann::json args,
                                             bool raw = false) {
    // The callback shares ownership of the promise, so an answer that arrives after the 60-second
    // limit still finds a live object to write to.
    auto promise = std::make_shared<std::promise<co::CommandResult>>();
    auto future = promise->get_future();
    const bool handled = co::dispatch_command(
        {.name = name,
         .args = std::move(args),
         .raw_bytes = raw,
         .respond = [promise](co::CommandResult r) { promise->set_value(std::move(r)); }});
    // An unhandled name has to leave before the wait, since nobody will fulfil the promise.
    if (!handled) return std::nullopt;
    // A command that never answers fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return co::ValueResult(std::unexpected(std::string("no answer within 60 s")));
    return co::answer_value(future.get());
}

}  // namespace

TEST(Dispatch, RoutesOnlyExactNames) {
    // Near misses of real names: one character short, wrong case, a trailing space, a bare prefix,
    // the empty name and a long unknown one.
    for (const char* name : {"health_statu", "HEALTH_STATUS", "health_status ", "health", "",
                             "log_inf", "x123456789012345678901234567890123456"}) {
        EXPECT_FALSE(dispatch_call(name, nlohmann::json::object())) << name;
    }
    auto r = dispatch_call("health_status", nlohmann::json::object());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r).dump(), R"x({"runtime":"Morrowdesk shell (WebKitGTK)","appVersion":"5.1.2"})x");
}

TEST(Dispatch, ArgumentFailuresAreWrappedAndStopBeforeTheOperation) {
    struct Case {
        const char* command;
        nlohmann::json args;
        bool raw;
        const char* error;
    };
    // A JSON array as the body has no keys, so it reports message as missing, just as an empty
    // object does. With raw set, the same key fails because of the bytes payload instead.
    const Case cases[] = {
        {"log_info", nlohmann::json::object(), false,
         "invalid args `message` for command `log_info`: command log_info missing required key "
         "message"},
        {"log_info",
         {{"message", nullptr}},
         false,
         "invalid args `message` for command `log_info`: invalid type: null, expected a string"},
        {"log_info",
         {{"message", 7}},
         false,
         "invalid args `message` for command `log_info`: invalid type: integer `7`, expected a "
         "string"},
        {"log_frontend_error",
         {{"message", {1}}},
         false,
         "invalid args `message` for command `log_frontend_error`: invalid type: sequence, "
         "expected a string"},
        {"log_info", nlohmann::json::array(), false,
         "invalid args `message` for command `log_info`: command log_info missing required key "
         "message"},
        {"log_info", nlohmann::json::object(), true,
         "invalid args `message` for command `log_info`: command log_info expected a value for key "
         "message but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto r = dispatch_call(c.command, c.args, c.raw);
        ASSERT_TRUE(r) << c.command;
        // The name was handled but the call failed, so the outer optional is set while the inner
        // expected holds the error.
        ASSERT_FALSE(*r) << c.command;
        EXPECT_EQ(r->error(), c.error);
    }
}

TEST(Dispatch, LogCommandsWriteTheirLines) {
    morrowdesk::test::TempDir dir;
    morrowdesk::logging::init({.log_dir = dir.path(), .to_stderr = false});
    // 2047 ASCII characters, then multi-byte ones: the cut falls after the 2048th character.
    std::string message(2047, 'a');
    // é is character 2048 and is kept; € is character 2049 and is dropped. In bytes, é takes
    // positions 2048 and 2049, so a cut at 2048 bytes would split it.
    message += "\xC3\xA9\xE2\x82\xAC";  // é€
    auto r = dispatch_call("log_frontend_error", {{"message", message}, {"extra", 1}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    r = dispatch_call("log_info", {{"message", ""}});
    ASSERT_TRUE(r && *r);

    std::ifstream in(dir.path() / "Morrowdesk.log");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    // The newline straight after é is what shows that the euro sign was cut off.
    EXPECT_NE(log.find("[app_lib::command_ops][ERROR] [renderer] " + std::string(2047, 'a') +
                       "\xC3\xA9\n"),
              std::string::npos);
    // An empty message still writes a line, with the space after the level and nothing behind it.
    EXPECT_NE(log.find("[app_lib::command_ops][INFO] \n"), std::string::npos);
    // Sets logging up again without the temporary directory while dir still exists.
    morrowdesk::logging::init({.to_stderr = false});
}
