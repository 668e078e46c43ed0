// The historical quote commands as the front end calls them: decoded by the dispatcher and run
// with the application's own HTTP client against a local CSV/JSON service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "command_ops/command_ops.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using json = nlohmann::ordered_json;

using cmdtest::call;

using cmdtest::ScopedUserFolders;

// Runs the download and the test command against one local server and compares how each reports
// success, parse errors and failed requests. The helpers build the server record and the call
// arguments, and the handler picks a CSV, JSON, cut-off or 404 reply by request path. The services
// are installed before the first call, and the rows from the download are kept as the expected
// value for the test command.
json import_server(const std::string& url, const std::string& format) {
    return {{"name", "local"},         {"info", nullptr},     {"symbolSearchUrl", nullptr},
            {"numberFormat", "en-US"}, {"url", url},          {"format", format},
            {"interval", "1d"},        {"timeField", "Date"}, {"priceField", "Close"},
            {"openField", "Open"},     {"lowField", nullptr}, {"highField", nullptr},
            {"volumeField", nullptr},  {"updatedAt", nullptr}};
}

// The space in the symbol is deliberate: it must reach the server as %20. The default range covers
// two whole days, 1 and 2 March 2024.
json args(json server, const char* from = "2024-03-01", const char* to = "2024-03-02") {
    return {{"server", std::move(server)}, {"symbol", "AC ME"}, {"fromDate", from}, {"toDate", to}};
}

TEST(HistoricalCommands, DownloadAndTestThroughTheDispatcher) {
    // The expected epoch seconds below are UTC day limits, so another zone could shift them. An
    // unset TZ fails here too.
    ASSERT_STREQ(std::getenv("TZ"), "UTC");
    test::TempDir home;
    ScopedUserFolders folders(home.path());
    // Latin-1 body: the "é" of the note arrives as one byte 0xE9.
    const std::string csv =
        "Date,Close,Open,Note\n"
        "2024-03-02,11,10.5,caf\xE9\n"
        "2024-03-01T10:00:00Z,10,,x\n"
        "2024-03-02T20:00:00+00:00,99,,later duplicate\n";
    // The second price is 0, which is what makes the JSON download fail further down.
    const std::string json_body = R"({"t":[1709251200,1709337600],"p":[5,0]})";
    // The handler holds both bodies by reference, so they are declared before the server and
    // outlive it.
    test::FakeHttpServer server([&](const test::FakeRequest& req) {
        if (req.target.starts_with("/csv/"))
            return test::FakeResponse{.headers = {{"Content-Type", "text/csv; charset=ISO-8859-1"}},
                                      .body = csv};
        if (req.target == "/json") return test::FakeResponse{.body = json_body};
        if (req.target == "/broken") return test::FakeResponse{.body = csv, .partial_body = 20};
        return test::FakeResponse{.status = 404};
    });
    install_operations();
    // The d parameter joins separate date parts and shows their zero padding: 2024, 03 and 01,
    // then a dash and 02, give 20240301-02.
    const std::string csv_url = server.url(
        "/csv/{symbol}?from={fromEpochSec}&to={toEpochSec}&d={fromYear}{fromMonth}"
        "{fromDay}-{toDay}&i={interval}");

    // itemName is optional: the later calls leave it out and still get past decoding.
    auto rows = call("download_historical_quotes", [&] {
        json a = args(import_server(csv_url, "csv"));
        a["itemName"] = "Acme";
        return a;
    }());
    ASSERT_TRUE(rows) << rows.error();
    // The range runs from the first second of fromDate to the last second of toDate: 1709251200 +
    // 2 * 86400 - 1 = 1709423999.
    EXPECT_EQ(server.requests().at(0).target,
              "/csv/AC%20ME?from=1709251200&to=1709423999&d=20240301-02&i=1d");
    // The file lists the newest day first, but rows come back oldest first. The date-only row is
    // stamped 20:00, which collides with the third row; the earlier line wins, so the price is 11
    // and not 99. The empty Open cell becomes null.
    EXPECT_EQ(
        rows->dump(),
        R"([{"timestamp":"2024-03-01T10:00:00Z","price":10.0,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
        R"({"timestamp":"2024-03-02T20:00:00+00:00","price":11.0,"open":10.5,"low":null,"high":null,"volume":null,"error":null}])");

    auto tested = call("test_historical_import_config", args(import_server(csv_url, "csv")));
    ASSERT_TRUE(tested) << tested.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : tested->items()) keys.push_back(key);
    // The keys are read in stored order, so this pins the order of the reply's fields as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"resolvedUrl", "bodyLength", "rawBody",
                                              "extractedRows", "error"}));
    EXPECT_EQ((*tested)["resolvedUrl"],
              server.url("/csv/AC%20ME?from=1709251200&to=1709423999&d=20240301-02&i=1d"));
    // The charset in the Content-Type header decides the decoding: byte E9 becomes C3 A9.
    EXPECT_NE((*tested)["rawBody"].get<std::string>().find("caf\xC3\xA9"), std::string::npos);
    EXPECT_EQ((*tested)["bodyLength"], csv.size() + 1);  // "é" takes two bytes in UTF-8
    EXPECT_EQ((*tested)["extractedRows"], *rows);
    EXPECT_TRUE((*tested)["error"].is_null());

    // A parse failure is the test's record but the download's failure.
    auto unparsed =
        call("test_historical_import_config", args(import_server(server.url("/json"), "xml")));
    ASSERT_TRUE(unparsed) << unparsed.error();
    EXPECT_EQ((*unparsed)["error"], "Unsupported historical format: xml");
    EXPECT_EQ((*unparsed)["extractedRows"], json::array());
    // The body is fetched before the format is refused, so its length is still reported beside the
    // error.
    EXPECT_EQ((*unparsed)["bodyLength"], json_body.size());
    json json_server = import_server(server.url("/json"), "json");
    json_server["timeField"] = "t";
    json_server["priceField"] = "p";
    auto zero = call("download_historical_quotes", args(json_server));
    ASSERT_FALSE(zero);
    // One bad row fails the whole download; the valid price of 5 is not returned on its own.
    EXPECT_EQ(zero.error(),
              "Historical quote download/extraction error: price must be greater than 0");

    // Download failures reject both commands.
    for (const char* command : {"download_historical_quotes", "test_historical_import_config"}) {
        auto missing = call(command, args(import_server(server.url("/missing"), "csv")));
        ASSERT_FALSE(missing) << command;
        EXPECT_EQ(missing.error(), "Historical request failed: HTTP 404 Not Found");
        auto broken = call(command, args(import_server(server.url("/broken"), "csv")));
        ASSERT_FALSE(broken) << command;
        EXPECT_TRUE(broken.error().starts_with("Historical response body error: "))
            << broken.error();
        // A URL of only blanks counts as missing.
        auto blank = call(command, args(import_server(" \t", "csv")));
        ASSERT_FALSE(blank) << command;
        EXPECT_EQ(blank.error(), "Import server URL is missing");
        auto backwards =
            call(command, args(import_server(csv_url, "csv"), "2024-03-02", "2024-03-01"));
        ASSERT_FALSE(backwards) << command;
        EXPECT_EQ(backwards.error(), "toDate must be on or after fromDate");
    }
    // Without toDate the call must fail before any download, so the server's request count may not
    // move.
    const std::size_t requests_before = server.requests().size();
    json no_to = args(import_server(csv_url, "csv"));
    no_to.erase("toDate");
    EXPECT_FALSE(call("test_historical_import_config", no_to));
    EXPECT_EQ(server.requests().size(), requests_before);
}

}  // namespace
}  // namespace morrowdesk::lib
