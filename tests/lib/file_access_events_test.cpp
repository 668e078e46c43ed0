// Blocked-file waits reach the front end as broadcasts once start-up installed the observer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "file_io/file_io.hpp"
#include "lib/host_internal.hpp"

namespace morrowdesk::lib {
namespace {

// Sends blocked and cleared reports through the installed observer into a sink that records each
// event's name and payload. Two waits and one clear go in, and three events must come out in that
// order. The sink and the observer are both set before the first report, and the sink is removed
// before the recorded events are checked.
TEST(FileAccessEvents, WaitsAreBroadcastWithTheirFields) {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> seen;
    platform::set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
        seen.emplace_back(std::string(name), payload);
    });
    seams::install_file_access_observer();
    file_io::report_blocked("open portfolio", "/d/a.mwdb", 1, 6, 500);
    file_io::report_blocked("open portfolio", "/d/a.mwdb", 2, 6, 1000);
    file_io::report_cleared("open portfolio", "/d/a.mwdb");
    platform::set_event_sink(nullptr);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "file-access-blocked");
    // ordered_json compares objects in key order, so the payload must also list its keys in this
    // sequence.
    EXPECT_EQ(seen[1].second, (nlohmann::ordered_json{{"attempt", 2},
                                                      {"maxAttempts", 6},
                                                      {"nextRetryMs", 1000},
                                                      {"operation", "open portfolio"},
                                                      {"path", "/d/a.mwdb"}}));
    EXPECT_EQ(seen[2].first, "file-access-cleared");
    EXPECT_EQ(seen[2].second,
              (nlohmann::ordered_json{{"operation", "open portfolio"}, {"path", "/d/a.mwdb"}}));
}

}  // namespace
}  // namespace morrowdesk::lib
