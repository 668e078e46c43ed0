// The quote commands as the front end calls them: decoded by the dispatcher and run by what
// start-up wires in, with the application's own HTTP client against a local quote server.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using json = nlohmann::json;

// Runs one command through the dispatcher and waits for its answer.
command_ops::CommandResult call(std::string_view name, json args) {
    auto answer = std::make_shared<std::promise<command_ops::CommandResult>>();
    auto future = answer->get_future();
    if (!command_ops::dispatch_command({.name = name,
                                        .args = std::move(args),
                                        .respond = [answer](command_ops::CommandResult r) {
                                            answer->set_value(std::move(r));
                                        }})) {
        return std::unexpected("Command " + std::string(name) + " not found");
    }
    return future.get();
}

// Points the user's folders at a private place for one test, then restores them.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& home) {
        const std::string h = home.string();
        set("HOME", h);
        set("XDG_CONFIG_HOME", h + "/config");
        set("XDG_DATA_HOME", h + "/data");
        set("XDG_RUNTIME_DIR", h + "/run");
    }
    ~ScopedUserFolders() {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

template <class T>
json as_json(const T& record) {
    return json::parse(models::write_record(record));
}

TEST(QuoteCommands, FetchTestAndCancelThroughTheDispatcher) {
    test::TempDir home;
    ScopedUserFolders folders(home.path());

    // "/q/HOLD" is answered only once the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_arrived = false, released = false;
    test::FakeHttpServer server([&](const test::FakeRequest& req) {
        if (req.target == "/q/HOLD") {
            std::unique_lock lock(mutex);
            hold_arrived = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        if (req.target == "/q/ACME" || req.target == "/q/HOLD")
            return test::FakeResponse{.body = R"({"p": 12.5})"};
        if (req.target == "/q/BROKEN")
            return test::FakeResponse{.body = std::string(100, ' '), .partial_body = 10};
        return test::FakeResponse{.status = 404};
    });
    std::mutex events_mutex;
    std::vector<nlohmann::ordered_json> events;
    platform::set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
        std::lock_guard lock(events_mutex);
        if (name == "quotes:progress") events.push_back(payload);
    });
    install_operations();

    models::QuoteServer quote_server;
    quote_server.name = "local";
    quote_server.url = server.url("/q/{symbol}");
    quote_server.selector_mode = models::QuoteSelectorMode::json_path;
    quote_server.json_path = models::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    models::InvestmentItem item;
    item.symbol = "ACME";
    item.name = "Acme";
    item.category = "stock";
    item.server_id = "local";
    auto saved = call("save_item", {{"item", as_json(item)}});
    ASSERT_TRUE(saved) << saved.error();
    item.id = (*saved)["id"].get<std::string>();

    models::InvestmentItem broken = item;
    broken.id = "999";
    broken.symbol = "BROKEN";
    auto fetched = call("fetch_quotes", {{"items", json::array({as_json(item), as_json(broken)})},
                                         {"servers", json::array({as_json(quote_server)})},
                                         {"requestId", "ui-1"}});
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 2u);
    EXPECT_EQ((*fetched)[0]["price"], 12.5);
    EXPECT_TRUE((*fetched)[0]["error"].is_null());
    // The client keeps what a broken body delivered, so the text can name it.
    EXPECT_TRUE((*fetched)[1]["error"].get<std::string>().ends_with(
        " (partial body; 10 bytes received; content-length: 100 bytes; content-type: "
        "unavailable; content-encoding: unavailable)"))
        << (*fetched)[1]["error"];
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(events.size(), 2u);
        for (const auto& e : events) {
            EXPECT_EQ(e["requestId"], "ui-1");
            EXPECT_EQ(e["result"], (*fetched)[e["itemId"] == item.id ? 0 : 1]);
        }
    }
    auto latest = call("get_latest_prices", json::object());
    ASSERT_TRUE(latest) << latest.error();
    bool found = false;
    for (const auto& row : *latest)
        if (row["item_id"] == item.id) found = row["price"] == 12.5;
    EXPECT_TRUE(found) << latest->dump();

    auto tested = call("test_server", {{"server", as_json(quote_server)}, {"symbol", "ACME"}});
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ((*tested)["price"], 12.5);
    auto missing = call("test_server", {{"server", as_json(quote_server)}, {"symbol", "NOPE"}});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ((*missing)["error"], "HTTP response error 404 Not Found");

    // While a run waits for its page, the command thread still answers: the cancel gets
    // through and the held item ends as cancelled.
    item.symbol = "HOLD";
    auto running = std::async(std::launch::async, [&] {
        return call("fetch_quotes", {{"items", json::array({as_json(item)})},
                                     {"servers", json::array({as_json(quote_server)})},
                                     {"requestId", "ui-2"}});
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hold_arrived; });
    }
    auto other = call("cancel_fetch_quotes", {{"requestId", "ui-1"}});
    auto cancelled = call("cancel_fetch_quotes", {{"requestId", "ui-2"}});
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    auto held = running.get();
    ASSERT_TRUE(other && cancelled && held);
    EXPECT_EQ(*other, false);
    EXPECT_EQ(*cancelled, true);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0]["error"], "Cancelled");
    EXPECT_EQ(*call("cancel_fetch_quotes", json::object()), false);

    platform::set_event_sink(nullptr);
}

}  // namespace
}  // namespace morrowdesk::lib
