/*
 * Checks two export helpers: asking for a save path and turning an export request into CSV text.
 * The first test installs a fake dialog through set_dialogs, sets its answer beforehand and
 * afterwards reads the requests that select_save_path made. The second compares the whole document
 * text, so separators and line ends count too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/payloads.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"

namespace nu = morrowdesk::native_utils;
namespace platform = morrowdesk::platform;

namespace {

class RecordingDialogs final : public platform::Dialogs {
public:
    std::optional<std::filesystem::path> answer;
    std::vector<platform::FileDialogRequest> saves;

    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest&) override {
        // Marks the test failed but lets it run on, hence the return value below.
        ADD_FAILURE() << "unexpected open dialog";
        return {};
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        saves.push_back(r);
        return answer;
    }
    std::string message(const platform::MessageRequest&) override {
        ADD_FAILURE() << "unexpected message box";
        return "Cancel";
    }
};

TEST(SaveDialog, OneFilterNamedByTheExtension) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    platform::set_dialogs(dialogs);
    dialogs->answer = "/home/u/export.xlsx";
    EXPECT_EQ(nu::select_save_path("Export Excel", "portfolio.xlsx", "xlsx"),
              std::optional<std::filesystem::path>("/home/u/export.xlsx"));
    // An empty answer acts as a cancelled dialog; the request is still recorded, so saves ends up
    // with two.
    dialogs->answer.reset();
    EXPECT_EQ(nu::select_save_path("Export CSV", "portfolio.csv", "csv"), std::nullopt);

    ASSERT_EQ(dialogs->saves.size(), 2u);
    const auto& csv = dialogs->saves[1];
    EXPECT_EQ(csv.title, "Export CSV");
    EXPECT_EQ(csv.default_name, "portfolio.csv");
    EXPECT_TRUE(csv.default_folder.empty());
    ASSERT_EQ(csv.filters.size(), 1u);
    EXPECT_EQ(csv.filters[0].name, "CSV");
    EXPECT_EQ(csv.filters[0].extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(dialogs->saves[0].filters[0].name, "XLSX");
    platform::set_dialogs(nullptr);
}

TEST(CsvDocument, FromAnExportRequest) {
    morrowdesk::models::ExportPayload payload;
    payload.columns = {"a", "b;c"};
    payload.rows = {nlohmann::json{{"b;c", 1.5}, {"ignored", 1}}, nlohmann::json{{"a", "x\"y"}}};
    // Cells follow the column order, not the row's keys: the first row has no "a", so its line
    // starts with a comma, and "ignored" is dropped. A semicolon also forces quotes, an inner
    // quote is doubled, and no line break follows the last row.
    EXPECT_EQ(nu::build_csv_content(payload), "a,\"b;c\"\r\n,1.5\r\n\"x\"\"y\",");
    payload.rows.clear();
    EXPECT_EQ(nu::build_csv_content(payload), "a,\"b;c\"");
}

}  // namespace
