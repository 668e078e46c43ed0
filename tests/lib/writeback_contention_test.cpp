// Bookings saved by several clients at once while the timed write-back copies the working copy
// over and over: our own write-back must never make a save fail, nor leave the derived series
// (the Clearing Account's balance) behind the bookings.

#include <atomic>
#include <mutex>
#include <thread>

#include "running_app.hpp"

namespace morrowdesk {
namespace {

using WriteBackContention = test::RunningApp;

TEST_F(WriteBackContention, SavesWhileTheWriteBackRunsAreNeverRefused) {
    flush_delay_ms = 300;
    auto p = start({"--file", document.string()});

    constexpr int CLIENTS = 4;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::atomic<int> saved{0};
    std::mutex mutex;
    std::vector<std::string> refused;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                // A credit of 1 on a day of its own: the balance series gets a point per save.
                const int day = 1 + (i * CLIENTS + c) % 3000;
                char date[32];
                std::snprintf(date, sizeof date, "%04d-%02d-%02dT12:00:00Z", 2000 + day / 336,
                              1 + day / 28 % 12, 1 + day % 28);
                auto r = command("save_transaction",
                                 std::string(R"({"tx":{"id":"","item_id":"1","type":"credit",)") +
                                     R"("date":")" + date + R"(","amount":1}})");
                if (r && r->status == 200) {
                    ++saved;
                    continue;
                }
                std::lock_guard lock(mutex);
                refused.push_back(r ? r->body : r.error());
            }
        });
    }
    for (auto& t : clients) t.join();
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(std::chrono::seconds(60)), 0) << p->err();

    EXPECT_GT(saved.load(), 20);
    EXPECT_TRUE(refused.empty()) << refused.size()
                                 << " saves refused, the first: " << refused.front();
    EXPECT_EQ(p->err().find("database is locked"), std::string::npos) << p->err();
    // What reached the document: every booking, and a balance series that counts them all.
    EXPECT_EQ(document_bookings(), saved.load());
    EXPECT_EQ(on_document("SELECT price FROM quote_history WHERE item_id = 1 "
                          "ORDER BY timestamp DESC LIMIT 1"),
              static_cast<double>(saved.load()));
}

}  // namespace
}  // namespace morrowdesk
