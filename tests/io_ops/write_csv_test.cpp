// Writing export files: the CSV text, missing folders, and a replacement that never leaves a
// partial file or a stray temporary file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "io_ops/io_ops.hpp"
#include "models/payloads.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;

using test::read_file;

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

models::ExportPayload payload() {
    models::ExportPayload p;
    p.title = "Quotes";
    p.columns = {"symbol", "price", "note"};
    p.rows = {nlohmann::json{{"symbol", "A"}, {"price", 100.0}, {"note", "x;y"}},
              nlohmann::json{{"symbol", "B"}, {"other", 1}}};
    return p;
}

TEST(WriteCsvToPath, ReplacesTheWholeFileAndCreatesFolders) {
    test::TempDir dir;
    const fs::path target = dir.path() / "a/b/out.csv";
    ASSERT_TRUE(io_ops::write_csv_to_path(payload(), target.string()));
    EXPECT_EQ(read_file(target), "symbol,price,note\r\nA,100.0,\"x;y\"\r\nB,,");

    // A longer old content leaves nothing behind, and no temporary file stays in the folder.
    test::write_file(target, std::string(1000, 'z'));
    models::ExportPayload header_only;
    header_only.columns = {"symbol"};
    ASSERT_TRUE(io_ops::write_csv_to_path(header_only, target.string()));
    EXPECT_EQ(read_file(target), "symbol");
    EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string>{"out.csv"});
}

TEST(WriteCsvToPath, FailuresLeaveTheFolderAsItWas) {
    test::TempDir dir;
    // The target is a folder: the rename fails and the temporary file is removed.
    fs::create_directories(dir.path() / "taken/inner");
    auto r = io_ops::write_csv_to_path(payload(), (dir.path() / "taken").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write CSV export: ")) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(files_in(dir.path() / "taken"), std::vector<std::string>{"inner"});

    // A parent that is a file cannot become a folder.
    test::write_file(dir.path() / "file.txt", "keep");
    r = io_ops::write_csv_to_path(payload(), (dir.path() / "file.txt/out.csv").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to create export directory: ")) << r.error();
    EXPECT_EQ(read_file(dir.path() / "file.txt"), "keep");
}

}  // namespace
}  // namespace morrowdesk
