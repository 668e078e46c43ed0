/*
 * Exports and imports the server lists through scripted file dialogs, with real files and a
 * configuration folder inside a temporary directory. A test stores its lists, queues one answer
 * for each dialog it expects, calls the operation, and then checks the file, the stored lists, the
 * error text and the broadcast events. Answers are taken from the front of the queue, so they must
 * be there before the dialog is asked. The last test enters through the menu handler, where the
 * import runs on another thread and its outcome has to be polled for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_menu/app_menu.hpp"
#include "app_menu/support.hpp"
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"
#include "support/temp_dir.hpp"

namespace am = morrowdesk::app_menu;
namespace scs = morrowdesk::server_config_store;
namespace models = morrowdesk::models;
namespace platform = morrowdesk::platform;
namespace fs = std::filesystem;
using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

// The stamp is fixed, so whole records can be compared with ==, and an import that set a new stamp
// would show up as a difference.
models::QuoteServer quote(std::string name, std::string url = "https://q.example/{symbol}") {
    return {.name = std::move(name),
            .url = std::move(url),
            .number_format = "en-US",
            .updated_at = "2024-05-01T10:00:00.000Z"};
}
models::ImportServer import_server(std::string name) {
    return {.name = std::move(name),
            .number_format = "en-US",
            .url = "https://i.example/{symbol}",
            .format = "csv",
            .interval = "1d",
            .time_field = "Date",
            .price_field = "Close"};
}
models::StatisticsServer statistics(std::string name) {
    return {.name = std::move(name), .url = "https://s.example/{symbol}", .number_format = "de-DE"};
}

// Keeps order and duplicates, since the merge tests check both.
template <class R>
std::vector<std::string> names(const std::vector<R>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.name);
    return out;
}

// A configuration folder of its own and scripted file dialogs.
class ServerListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MORROWDESK_DIALOG_SCRIPT");
        // The stores then work below the temporary directory instead of the user's own
        // configuration; the 1 replaces a value that is already set.
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        morrowdesk::logging::init({.log_dir = dir.path() / "logs", .to_stderr = false});
        platform::set_dialogs(dialogs);
    }
    // Runs before the fixture's members are destroyed, so the dialogs are unregistered and logging
    // has left the temporary folder before `dir` goes away.
    void TearDown() override {
        platform::set_dialogs(nullptr);
        morrowdesk::logging::init({.to_stderr = false});
        unsetenv("XDG_CONFIG_HOME");
    }
    // Writes all three lists each time; an omitted argument is stored as an empty list. A failing
    // ASSERT returns only from this helper: the test is marked as failed but carries on.
    void store(std::vector<models::QuoteServer> q, std::vector<models::ImportServer> i = {},
               std::vector<models::StatisticsServer> s = {}) {
        ASSERT_TRUE(scs::write_servers(q));
        ASSERT_TRUE(scs::write_import_servers(i));
        ASSERT_TRUE(scs::write_statistics_servers(s));
    }
    // Waits up to five seconds for the menu's import on the blocking pool.
    bool wait_for_messages(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block releases the mutex before the sleep. Held through it, the lock
                // would keep the import's own dialog calls waiting.
                std::lock_guard lock(dialogs->mutex);
                if (dialogs->messages.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Same limit as above, 500 rounds of 10 ms. No lock is taken here because the recorder hands
    // out a copy made under its own mutex.
    bool wait_for_reload() {
        for (int i = 0; i < 500; ++i) {
            for (const auto& name : events.names())
                if (name == "menu:servers-reload") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Imports `text` through the dialogs; answers the import's result.
    am::Result import_text(const std::string& text) {
        write_file(file, text);
        // Queued before the call, because ScriptedDialogs throws when it is asked with an empty
        // queue.
        dialogs->answers.push_back(file);
        return am::import_servers_from_file();
    }

    // Declared before `file`, whose initializer uses it; members are initialized in the order of
    // declaration.
    morrowdesk::test::TempDir dir;
    fs::path file = dir.path() / "servers.json";
    std::shared_ptr<am::test::ScriptedDialogs> dialogs =
        std::make_shared<am::test::ScriptedDialogs>();
    // Listens from the construction of the fixture, so it also sees what store() does. Tests that
    // expect no event at all rely on plain list writes sending none.
    am::test::EventRecorder events;
};

}  // namespace

TEST_F(ServerListFileTest, ExportWritesThePrettyFileAndImportGivesItBackUnchanged) {
    store({quote("A"), quote("B")}, {import_server("I")}, {statistics("S")});
    dialogs->answers.push_back(file);
    ASSERT_TRUE(am::export_servers_to_file());

    const auto& request = dialogs->file_requests.at(0);
    EXPECT_EQ(request.title, "Export Server Config");
    EXPECT_EQ(request.default_name, "servers.json");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "JSON");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"json"});

    const std::string text = read_file(file);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The prefix fixes the two-space indent and the key order.
    EXPECT_EQ(text.rfind("{\n  \"quoteServers\": [\n    {\n      \"name\": \"A\",", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    auto parsed = models::parse_server_config_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->quote_servers, scs::read_servers());

    // Exported and imported on the same installation: every record replaces itself.
    dialogs->answers.push_back(file);
    ASSERT_TRUE(am::import_servers_from_file());
    // Requests accumulate over the test: 0 was the export, 1 is the import.
    EXPECT_EQ(dialogs->file_requests.at(1).title, "Import Server Config");
    EXPECT_EQ(scs::read_servers(), (std::vector{quote("A"), quote("B")}));
    EXPECT_EQ(scs::read_import_servers(), std::vector{import_server("I")});
    EXPECT_EQ(scs::read_statistics_servers(), std::vector{statistics("S")});
    // One event for two operations: the import announces a reload, the export does not.
    EXPECT_EQ(events.names(), std::vector<std::string>{"menu:servers-reload"});
}

TEST_F(ServerListFileTest, ExportOfEmptyListsAndAFailedWriteKeepTheOldFile) {
    store({}, {}, {});
    dialogs->answers.push_back(file);
    ASSERT_TRUE(am::export_servers_to_file());
    auto parsed = models::parse_server_config_json(read_file(file));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, models::ServerConfigFile{});

    // The parent folder does not exist, so the write must fail and its error must come back to the
    // caller.
    dialogs->answers.push_back(dir.path() / "missing-folder" / "servers.json");
    auto failed = am::export_servers_to_file();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("failed to write server config: ", 0), 0u) << failed.error();
    // No temporary sibling is left behind anywhere.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    // "missing-folder" is not in the list either: a failed export does not create the folder it
    // lacks.
    EXPECT_EQ(left, (std::vector<std::string>{"config", "logs", "servers.json"}));
}

TEST_F(ServerListFileTest, ImportMergesEachListByExactName) {
    // A stored list may hold a name twice (the record checks nothing across elements): the
    // import replaces the first of them.
    store({quote("A"), quote("B"), quote("C"), quote("example"), quote("C", "https://twin/")},
          {import_server("I")}, {statistics("S")});
    // Traced through the merge: "C" replaces the record at index 2, "D" is new and appended at 5,
    // "Example" differs from "example" by case and is appended at 6, and the second "D" then
    // replaces the one just appended at 5.
    models::ServerConfigFile incoming{
        .quote_servers = {quote("C", "https://new.example/{symbol}"), quote("D"), quote("Example"),
                          quote("D", "https://second.example/{symbol}")}};
    // Older than the stored stamp of 2024, so the test also shows that the file's record wins
    // without any comparison of dates.
    incoming.quote_servers[0].updated_at = "2020-01-01T00:00:00.000Z";
    ASSERT_TRUE(import_text(models::write_server_config_file(incoming)));

    const auto quotes = scs::read_servers();
    EXPECT_EQ(names(quotes),
              (std::vector<std::string>{"A", "B", "C", "example", "C", "D", "Example"}));
    EXPECT_EQ(quotes[2].url, "https://new.example/{symbol}");
    EXPECT_EQ(quotes[2].updated_at, "2020-01-01T00:00:00.000Z");  // kept as the file gives it
    // The second stored "C" stays as it was.
    EXPECT_EQ(quotes[4].url, "https://twin/");
    EXPECT_EQ(quotes[5].url, "https://second.example/{symbol}");  // the second "D" wins
    // The lists the file left out are written back as they were.
    EXPECT_EQ(scs::read_import_servers(), std::vector{import_server("I")});
    EXPECT_EQ(scs::read_statistics_servers(), std::vector{statistics("S")});
    EXPECT_EQ(events.names(), std::vector<std::string>{"menu:servers-reload"});
}

TEST_F(ServerListFileTest, BadFilesChangeNothingAndSendNothing) {
    store({quote("A")});
    // The raw text is kept, so that even a rewrite with equal content but another layout would be
    // noticed.
    const auto before =
        read_file(dir.path() / "config" / "app.morrowdesk.desktop" / "morrowdesk-config.json");
    struct Case {
        std::string text;
        std::string prefix;
    };
    // The first three are readable text that fails as JSON, for a missing field or for a wrong
    // type. The last holds the byte 0xff, which is never valid UTF-8, so it already fails as a
    // read and gets the other prefix.
    const std::vector<Case> cases = {
        {"not json", "invalid server config JSON: "},
        {R"({"quoteServers": [{"name": "X"}]})", "invalid server config JSON: "},
        {R"({"quoteServers": 5})", "invalid server config JSON: "},
        {"{\"quoteServers\": [], \"x\": \"\xff\"}", "failed to read server config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = import_text(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        // Some detail must follow the prefix; the bare prefix would tell the user nothing.
        EXPECT_GT(r.error().size(), c.prefix.size());
    }
    // A file that is not there at all.
    dialogs->answers.push_back(dir.path() / "gone.json");
    auto missing = am::import_servers_from_file();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("failed to read server config: ", 0), 0u) << missing.error();

    EXPECT_EQ(
        read_file(dir.path() / "config" / "app.morrowdesk.desktop" / "morrowdesk-config.json"),
        before);
    EXPECT_TRUE(events.names().empty());
}

// What the file dialog may hand over that is no file to read: a FIFO would block the opening
// until a writer came, a folder is no list. Both are refused at once.
TEST_F(ServerListFileTest, OnlyARegularFileIsRead) {
    store({quote("A")});
    const fs::path fifo = dir.path() / "servers.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "servers.d";
    fs::create_directories(folder);
    for (const auto& path : {fifo, folder}) {
        SCOPED_TRACE(path.filename().string());
        dialogs->answers.push_back(path);
        auto import = std::async(std::launch::async, [] { return am::import_servers_from_file(); });
        // The import runs on its own thread so that a blocked open shows up as a timeout here
        // instead of hanging the whole test run.
        if (import.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A writer that comes and goes lets a blocked opening return, so the test can end.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // With no reader waiting, a non-blocking open of a FIFO for writing fails, and there
            // is nothing to close.
            if (writer >= 0) ::close(writer);
            import.wait();
            ADD_FAILURE() << "the import still waited on the file after 10 s";
            continue;
        }
        auto r = import.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "failed to read server config: not a regular file");
    }
    EXPECT_EQ(names(scs::read_servers()), std::vector<std::string>{"A"});
    EXPECT_TRUE(events.names().empty());
}

TEST_F(ServerListFileTest, CancelledDialogsSucceedWithoutChange) {
    store({quote("A")});
    // One cancelled dialog for each of the two calls. An empty optional means cancelled, whereas
    // an empty queue would throw.
    dialogs->answers = {std::nullopt, std::nullopt};
    EXPECT_TRUE(am::export_servers_to_file());
    EXPECT_TRUE(am::import_servers_from_file());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(names(scs::read_servers()), std::vector<std::string>{"A"});
    EXPECT_TRUE(events.names().empty());
}

TEST_F(ServerListFileTest, MenuShowsAFailedImportOrExportToTheUser) {
    // The import leaves the command thread to the commands behind it: the click returns before
    // the import has asked for its file.
    store({quote("A")});
    write_file(file, "[1, 2");
    // While this is held, the import's file dialog cannot even record its request. The handler
    // must therefore return without waiting for the import, or the test would hang.
    std::unique_lock<std::mutex> dialogs_held(dialogs->mutex);
    // Filled under the lock: the first answer is for the import, the second for the export.
    dialogs->answers = {file, dir.path() / "no-such-folder" / "out.json"};
    am::handle_menu_event("menu_server_import");
    EXPECT_EQ(dialogs->file_requests.size(), 0u);
    dialogs_held.unlock();
    // The import must be finished before the export starts; this fixes both who takes which answer
    // and the order of the messages checked below.
    ASSERT_TRUE(wait_for_messages(1));
    am::handle_menu_event("menu_server_export");
    // Checked without waiting, because the export has shown its message by the time the handler
    // returns.
    ASSERT_EQ(dialogs->messages.size(), 2u);
    EXPECT_EQ(dialogs->messages[0].title, "Import Server Config");
    EXPECT_EQ(dialogs->messages[0].message.rfind("invalid server config JSON: ", 0), 0u);
    EXPECT_EQ(dialogs->messages[0].kind, platform::MessageKind::Error);
    EXPECT_EQ(dialogs->messages[1].title, "Export Server Config");
    EXPECT_EQ(dialogs->messages[1].message.rfind("failed to write server config: ", 0), 0u);

    // A successful import shows nothing.
    write_file(file, R"({"quoteServers": []})");
    dialogs->answers = {file};
    am::handle_menu_event("menu_server_import");
    // Success shows no message, so the reload event is the sign that the import is done; only then
    // does an unchanged message count prove anything.
    ASSERT_TRUE(wait_for_reload());
    EXPECT_EQ(dialogs->messages.size(), 2u);
}
