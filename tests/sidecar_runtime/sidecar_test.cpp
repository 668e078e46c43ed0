// The sidecar call against stand-in sidecars: /bin/sh plays node and runs a small shell script,
// so each case controls exactly what the child reads, writes and how it ends.

#include "models/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "runtime_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::sidecar_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the sidecar call at a shell script in a temporary folder for the length of one test.
// script() has to be called before the first run, since the constructor chooses the interpreter
// but no script. It may be called again to replace the script between runs.
class SidecarStub {
public:
    SidecarStub() {
        env.set("MORROWDESK_JS_SIDECAR_NODE", "/bin/sh");
        // Bounds a stub that hangs by accident. The limit outlives the object, so the destructor
        // puts the normal one back for later tests.
        set_js_sidecar_time_limit_for_testing(20s);
    }
    ~SidecarStub() { set_js_sidecar_time_limit_for_testing(JS_SIDECAR_TIME_LIMIT); }

    // Makes `body` the sidecar script.
    void script(const std::string& body) {
        const fs::path p = dir.path() / "stub.sh";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before a child can read it.
        std::ofstream(p, std::ios::binary) << body;
        env.set("MORROWDESK_JS_SIDECAR_SCRIPT", p.string());
    }
    fs::path file(const std::string& name) const { return dir.path() / name; }

    // Declared before env so that it is destroyed after it: the variables are restored first, and
    // then the folder they pointed into goes away.
    test::TempDir dir;
    test::EnvGuard env;
};

// The values are picked to show encoding mistakes: the regex holds a backslash and double quotes
// that JSON must escape, and the selector is set in every mode, so a request without it proves
// that the mode decided.
models::QuoteServer server(models::QuoteSelectorMode mode) {
    models::QuoteServer s;
    s.name = "Local Render";
    s.url = "http://127.0.0.1:9/q/{symbol}?x=1";
    s.selector_mode = mode;
    s.html_selector = "#price > span";
    s.regex = R"r(([\d.,]+)\s*"EUR")r";
    s.number_format = "de-DE";
    s.js_rendered = true;
    return s;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gone, or a zombie that only its new parent can still reap.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", and the name may itself contain spaces or brackets,
    // so the search is for the last closing bracket. In "123 (sleep) Z 1" it is at index 10 and
    // the state letter at 12.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(JsSidecar, WritesTheExactRequestAndReadsTheResponse) {
    SidecarStub stub;
    // cat copies standard input to a file until the pipe is closed, so the response is printed
    // only after the whole request has arrived.
    stub.script("cat > '" + stub.file("request.bin").string() +
                "'\nprintf '{\"bodyLength\":3,\"rawBody\":\"abc\",\"min\":1.5,\"max\":2,"
                "\"price\":1234.5,\"other\":{\"a\":[1,null]},\"error\":null}\\n'\n");

    // Only the url field is used here, so the selector mode given to server() does not matter. The
    // test checks just the start of the address and then reuses the built string in the expected
    // requests.
    const std::string url = native_utils::build_quote_url(server({}).url, "A B");
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:9/q/A%20B?x=1")) << url;

    auto json_path = run_js_sidecar(server(models::QuoteSelectorMode::json_path), "A B");
    ASSERT_TRUE(json_path) << json_path.error();
    // The whole file is compared, so the order of the keys, the explicit booleans and the absence
    // of a trailing newline all count. The regex's \d must arrive as \\d and its quotes as \".
    EXPECT_EQ(
        read_file(stub.file("request.bin")),
        R"({"url":")" + url +
            R"j(","bodyOnly":false,"htmlSelector":"#price > span","regex":"([\\d.,]+)\\s*\"EUR\"","numberFormat":"de-DE"})j");
    EXPECT_EQ(json_path->raw_body, "abc");
    EXPECT_EQ(json_path->body_length, 3u);
    // The response calls these values min and max; the result exposes them as low and high.
    EXPECT_EQ(json_path->low, 1.5);
    EXPECT_EQ(json_path->high, 2.0);
    EXPECT_EQ(json_path->price, 1234.5);

    // html and table: the backend extracts, so no selector goes out even when one is set.
    for (auto mode : {models::QuoteSelectorMode::html, models::QuoteSelectorMode::table}) {
        // Each run truncates request.bin through the shell's redirection, so the comparison sees
        // this mode's request and not the previous one.
        ASSERT_TRUE(run_js_sidecar(server(mode), "A B"));
        EXPECT_EQ(
            read_file(stub.file("request.bin")),
            R"({"url":")" + url +
                R"j(","bodyOnly":true,"htmlSelector":null,"regex":"([\\d.,]+)\\s*\"EUR\"","numberFormat":"de-DE"})j");
    }
}

TEST(JsSidecar, ReadsLargeOutputsWhileTheChildRuns) {
    SidecarStub stub;
    // 1 MiB of body and 256 KiB of diagnostics: both far beyond a pipe's buffer, so the call
    // only returns if it reads while the child writes.
    stub.script(
        "cat > /dev/null\n"
        "head -c 262144 /dev/zero | tr '\\0' e >&2\n"
        "printf '{\"bodyLength\":1048576,\"rawBody\":\"'\n"
        "head -c 1048576 /dev/zero | tr '\\0' a\n"
        "printf '\"}'\n");
    auto response = run_js_sidecar(server(models::QuoteSelectorMode::html), "X");
    // The text is cut to 300 characters because an error can carry the child's long diagnostics.
    ASSERT_TRUE(response) << response.error().substr(0, 300);
    EXPECT_EQ(response->raw_body.size(), 1048576u);
    // The body is made of "a" and the diagnostics of "e", so any other character would show that
    // the two streams were mixed.
    EXPECT_EQ(response->raw_body.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(response->body_length, 1048576u);
}

TEST(JsSidecar, FailureTexts) {
    SidecarStub stub;
    const auto html = server(models::QuoteSelectorMode::html);
    struct Case {
        std::string script;
        std::string expected;  // whole text, or its start when `prefix`
        // Set where the tail of the message comes from the JSON parser, whose wording the test
        // does not pin down.
        bool prefix = false;
    };
    // The pairs mark the borders between outcomes. Diagnostics are trimmed, and the stderr part
    // vanishes when there are none. A child killed by a signal has no exit code, hence "unknown".
    // No output at all counts as empty, but a lone newline is a parse failure. An error field
    // fails the call even when it is an empty string or a price is present.
    const std::vector<Case> cases = {
        {"printf '  oops \\n' >&2\nexit 3\n",
         "jsRendered sidecar exited with code 3 for Local Render SYM | stderr: oops"},
        {"exit 3\n", "jsRendered sidecar exited with code 3 for Local Render SYM"},
        {"kill -9 $$\n", "jsRendered sidecar exited with code unknown for Local Render SYM"},
        {"exit 0\n", "jsRendered sidecar returned empty output"},
        {"printf '\\n'\n", "failed to parse jsRendered sidecar response: ", true},
        {"printf 'not json'\n", "failed to parse jsRendered sidecar response: ", true},
        {"printf '{\"rawBody\":\"x\"}'\n",
         "failed to parse jsRendered sidecar response: missing field `bodyLength`", true},
        {"printf '{\"bodyLength\":1.5,\"rawBody\":\"x\"}'\n",
         "failed to parse jsRendered sidecar response: ", true},
        {"printf '{\"bodyLength\":1,\"rawBody\":\"x\"} {}'\n",
         "failed to parse jsRendered sidecar response: ", true},
        {"printf '{\"bodyLength\":1,\"rawBody\":\"x\",\"price\":2,\"error\":\"no price\"}'\n",
         "jsRendered extraction failed: no price"},
        {"printf '{\"bodyLength\":1,\"rawBody\":\"x\",\"error\":\"\"}'\n",
         "jsRendered extraction failed: "},
    };
    for (const auto& c : cases) {
        // Draining the request first keeps the child from ending while the parent is still
        // writing, so a case shows its own failure and not a broken pipe.
        stub.script("cat > /dev/null\n" + c.script);
        auto r = run_js_sidecar(html, "SYM");
        ASSERT_FALSE(r) << c.script;
        if (c.prefix)
            EXPECT_TRUE(r.error().starts_with(c.expected)) << c.script << " -> " << r.error();
        else
            EXPECT_EQ(r.error(), c.expected) << c.script;
    }

    // The array form reads in declaration order.
    stub.script(
        "cat > /dev/null\nprintf '[12,\"text\",null,null,null,1.5,null,null,null,null,null]'\n");
    auto array = run_js_sidecar(html, "SYM");
    ASSERT_TRUE(array) << array.error();
    // The first two elements are the length and the body, and the sixth is the price. The length
    // 12 beside the four-character "text" shows that the number is taken from the response and not
    // counted from the body.
    EXPECT_EQ(array->body_length, 12u);
    EXPECT_EQ(array->raw_body, "text");
    EXPECT_EQ(array->price, 1.5);
}

TEST(JsSidecar, StartFailuresAndScriptSearch) {
    SidecarStub stub;
    stub.script("exit 0\n");
    // The script exists at this point, so the missing interpreter is what makes the start fail.
    stub.env.set("MORROWDESK_JS_SIDECAR_NODE", (stub.dir.path() / "no-node").string());
    auto r = run_js_sidecar(server(models::QuoteSelectorMode::html), "SYM");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to start jsRendered sidecar with node=\"" +
                                      (stub.dir.path() / "no-node").string() + "\" script=\""))
        << r.error();

    // A script named by the variable but missing: the resource folder's copy is used instead.
    const fs::path resources = stub.dir.path() / "res";
    fs::create_directories(resources / "resources" / "scraper-sidecar");
    // An empty file is enough, because the path is only resolved and the script is not run.
    std::ofstream(resources / "resources" / "scraper-sidecar" / "index.mjs") << "";
    stub.env.set("MORROWDESK_JS_SIDECAR_SCRIPT", (stub.dir.path() / "missing.mjs").string());
    set_resource_dir_for_testing(resources);
    auto found = resolve_js_sidecar_script_path();
    // Reset before the assertion, since a failing ASSERT leaves the test at once and would leave
    // the override in place for later tests.
    set_resource_dir_for_testing(std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, resources / "resources" / "scraper-sidecar" / "index.mjs");
}

TEST(JsSidecar, RuntimeFoldersBesideNodeReachTheChildOnly) {
    SidecarStub stub;
    const fs::path runtime = stub.dir.path() / "rt";
    fs::create_directories(runtime / "chromium");
    fs::create_directories(runtime / "node_modules");
    // The link's target lies in another folder, so the result also shows that the neighbours are
    // looked up beside the configured path and not beside the real /bin/sh.
    fs::create_symlink("/bin/sh", runtime / "node");
    stub.env.set("MORROWDESK_JS_SIDECAR_NODE", (runtime / "node").string());
    // Without this an inherited value could reach the child, and the check at the end that the
    // parent has none would depend on the machine.
    stub.env.unset("PLAYWRIGHT_BROWSERS_PATH");
    stub.script(
        "cat > /dev/null\nprintf '{\"bodyLength\":0,\"rawBody\":\"%s|%s\"}' "
        "\"$PLAYWRIGHT_BROWSERS_PATH\" \"$NODE_PATH\"\n");
    auto r = run_js_sidecar(server(models::QuoteSelectorMode::html), "SYM");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->raw_body,
              (runtime / "chromium").string() + "|" + (runtime / "node_modules").string());
    // The variable was passed to the child without being set in this process.
    EXPECT_EQ(std::getenv("PLAYWRIGHT_BROWSERS_PATH"), nullptr);
}

TEST(JsSidecar, HangingOrCancelledChildIsKilledWithItsGroup) {
    SidecarStub stub;
    // The stub starts a helper (as node starts Chromium) and both hang.
    stub.script("sleep 120 &\necho $! > '" + stub.file("helper.pid").string() +
                "'\nwhile :; do sleep 1; done\n");
    // Reads the pid the stub wrote, so a run must have got as far as starting its helper. Signals
    // take effect asynchronously and the orphan may wait to be reaped, so the check polls for up
    // to 10 seconds before giving its verdict.
    const auto helper_gone = [&] {
        const pid_t helper = std::stoi(read_file(stub.file("helper.pid")));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!process_gone(helper) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return process_gone(helper);
    };

    // Short enough for a quick test, yet long enough for the shell to start the helper and write
    // its pid, which helper_gone needs.
    set_js_sidecar_time_limit_for_testing(2000ms);
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = run_js_sidecar(server(models::QuoteSelectorMode::html), "SYM");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(
        timed_out.error(),
        "jsRendered sidecar timed out after 2000 ms for Local Render SYM; the process was killed");
    // Far below the helper's 120 seconds of sleep, so the call cannot have waited for the child to
    // end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(helper_gone());

    // Raised again so that the second run ends by cancellation and not by the time limit.
    set_js_sidecar_time_limit_for_testing(20s);
    // The callback below takes this file as the sign that the helper is running. A leftover from
    // the first run would trigger it too early and make helper_gone look at the old pid.
    fs::remove(stub.file("helper.pid"));
    const auto asked = std::chrono::steady_clock::now();
    auto cancelled = run_js_sidecar(server(models::QuoteSelectorMode::html), "SYM", [&] {
        return fs::exists(stub.file("helper.pid")) &&
               std::chrono::steady_clock::now() - asked > 300ms;
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "jsRendered sidecar cancelled for Local Render SYM");
    // Half of the 20-second limit, which separates a prompt cancellation from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(helper_gone());
}

}  // namespace
}  // namespace morrowdesk::sidecar_runtime
