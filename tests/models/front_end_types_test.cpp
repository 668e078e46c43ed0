// The committed front-end declarations must match the record tables. Run the gen_ts_records
// target (or this test with MORROWDESK_WRITE_TS=1) to rewrite the file after a table change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/holding_codec.hpp"
#include "models/models.hpp"
#include "models/transaction_codec.hpp"

namespace m = morrowdesk::models;
namespace fs = std::filesystem;

// Guards against a table change that leaves the checked-in TypeScript behind. Without
// MORROWDESK_SOURCE_DIR there is no path to compare, so the test skips.
TEST(FrontEndTypes, CommittedDeclarationsMatchTheTables) {
    const char* source_dir = std::getenv("MORROWDESK_SOURCE_DIR");
    if (!source_dir) GTEST_SKIP() << "MORROWDESK_SOURCE_DIR is not set";
    fs::path file = fs::path(source_dir) / "renderer" / "src" / "app" / "core" / "records" /
                    "records.generated.ts";
    std::string generated = m::front_end_declarations();
    // Only the exact value 1 turns writing on. The write comes before the read, so the same run
    // then compares the fresh file.
    if (const char* w = std::getenv("MORROWDESK_WRITE_TS"); w && std::string(w) == "1") {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, which flushes the text before
        // it is read back.
        std::ofstream(file, std::ios::binary) << generated;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing: build the gen_ts_records target";
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), generated) << file << " is out of date: build the gen_ts_records target";
}

TEST(FrontEndTypes, DeclarationForm) {
    EXPECT_EQ(m::codec::ts_declaration<m::QtyAndCost>(),
              "export type QtyAndCost = { quantity: number, costBasis: number, };\n");
    // The 78 characters are the doc comment, 72 with its line breaks, plus the word export.
    EXPECT_EQ(m::codec::ts_declaration<m::GeneratedRecurringInstance>().substr(0, 78),
              "/**\n * Info about a newly generated recurring transaction instance.\n */\nexport");
}
