// The committed front-end contract must match the command and event tables. Build the
// gen_ts_commands target (or run this test with MORROWDESK_WRITE_TS=1) after a table change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_ops/command_ops.hpp"

namespace co = morrowdesk::command_ops;
namespace fs = std::filesystem;

TEST(FrontEndContract, CommittedFileMatchesTheTables) {
    const char* source_dir = std::getenv("MORROWDESK_SOURCE_DIR");
    // Without the source directory there is no path to compare with, so the test is skipped
    // instead of failed.
    if (!source_dir) GTEST_SKIP() << "MORROWDESK_SOURCE_DIR is not set";
    const fs::path file = fs::path(source_dir) / "renderer" / "src" / "app" / "core" / "backend" /
                          "commands.generated.ts";
    const std::string generated = co::front_end_contract();
    // Just the exact value "1" rewrites the file. The comparison below still runs afterwards, so
    // it also checks that the write reached the disk.
    if (const char* w = std::getenv("MORROWDESK_WRITE_TS"); w && std::string(w) == "1") {
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, which flushes the text
        // before the file is opened for reading.
        std::ofstream(file, std::ios::binary) << generated;
    }
    // Binary mode on both sides keeps line endings untouched, so the comparison is byte for byte.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing: build the gen_ts_commands target";
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), generated) << file << " is out of date: build the gen_ts_commands target";
}

TEST(FrontEndContract, EveryCommandAndEventWithItsKeysAndAnswer) {
    const std::string ts = co::front_end_contract();
    // Sample lines that pin the output format. An optional argument gets both a question mark and
    // "| null", as requestId shows, and a command without a value answers null.
    const char* expected[] = {
        "  list_items: { args: {}; result: Array<InvestmentItem> };\n",
        "  delete_item: { args: { id: string, }; result: null };\n",
        "  get_portfolio_dirty: { args: {}; result: boolean };\n",
        "  list_all_quotes_grouped: { args: {}; result: Record<string, Array<QuoteHistoryRow>> "
        "};\n",
        "  open_recent_portfolio: { args: { filePath: string, }; result: string | null };\n",
        "  get_portfolio_repair_target: { args: { filePath: string, }; result: RepairTarget };\n",
        "  fetch_quotes: { args: { items: Array<InvestmentItem>, servers: Array<QuoteServer>, "
        "requestId?: string | null, }; result: Array<QuoteResultOut> };\n",
        "  get_url_content_length_head: { args: { url: string, }; result: number | null };\n",
        "  install_js_runtime: { args: { request?: JsRuntimeInstallRequest | null, }; result: "
        "JsRuntimeOperationResult };\n",
        "  'portfolio:dirty-changed': { dirty: boolean, };\n",
        "  'quotes:progress': QuoteProgressOut;\n",
        "export type RepairTarget = { path: string, };\n",
    };
    for (const char* line : expected) EXPECT_NE(ts.find(line), std::string::npos) << line;
    // Goes over the whole table but checks just the name and the start of the args part; the full
    // types are pinned by the sample lines above.
    for (const auto& row : co::command_table()) {
        EXPECT_NE(ts.find("  " + std::string(row.name) + ": { args:"), std::string::npos)
            << row.name;
    }
    // Stops the test on a size mismatch, because the loop below indexes both sequences with the
    // same i.
    ASSERT_EQ(co::event_table().size(), co::events::ALL.size());
    for (std::size_t i = 0; i < co::events::ALL.size(); ++i) {
        // The order matters too: the event at position i has to carry the name at position i in
        // ALL.
        EXPECT_EQ(co::event_table()[i].name, co::events::ALL[i]);
    }
}
