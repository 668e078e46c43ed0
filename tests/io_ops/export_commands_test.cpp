// The export commands: dialog, cancel, the CSV text, and the workbook read back from its zip.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "io_ops/fake_dialogs.hpp"
#include "io_ops/io_ops.hpp"
#include "models/payloads.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every entry of a zip file by name.
std::map<std::string, std::string> unzip(const fs::path& file) {
    std::map<std::string, std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // A file that cannot be opened gives an empty map, so the caller's contains() check reports
    // it. The handle has to be freed on this path too.
    if (archive_read_open_filename(a, file.c_str(), 16384) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* entry = nullptr;
    // Any status other than ARCHIVE_OK ends the loop, the normal end of the archive as well as an
    // error, so a damaged zip gives the entries read up to that point.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string bytes;
        char buf[8192];
        la_ssize_t n;
        // Zero marks the end of the entry and a negative value an error; both stop here and keep
        // the bytes gathered so far.
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        out[archive_entry_pathname(entry)] = bytes;
    }
    archive_read_free(a);
    return out;
}

// The path answered, or "<error: …>" for a failure.
std::optional<std::string> answered(
    const std::expected<std::optional<std::string>, std::string>& r) {
    // Turning a failure into text lets one EXPECT_EQ tell a path, a cancel (empty optional) and an
    // error apart, and prints the reason when they differ.
    if (!r) return "<error: " + r.error() + ">";
    return *r;
}

bool has(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared.
    std::ranges::sort(out);
    return out;
}

TEST(ExportCsv, AsksForTheTargetAndWritesTheText) {
    test::TempDir dir;
    // Has to exist before the export is called, because its constructor installs the fake dialogs
    // that the command will ask.
    test::DialogsScope scope;
    auto& d = *scope.dialogs;
    // The folder "new" does not exist yet; the CSV export creates it.
    const fs::path target = dir.path() / "new/quotes.csv";

    models::ExportPayload payload;
    payload.columns = {"a", "b"};
    // The row has no "a", so that cell stays empty, and the comma inside "x,y" forces quotes. The
    // result is the header, CRLF, then an empty cell and the quoted one, with no line break at the
    // end. The title does not appear.
    payload.rows = {json{{"b", "x,y"}}};
    payload.title = "ignored";
    // Answers are taken from the front: the first export gets the target, the second is cancelled.
    // A third dialog would throw.
    d.answers = {target, std::nullopt};
    EXPECT_EQ(answered(io_ops::export_csv(payload, "quotes.csv")),
              std::optional<std::string>(target.string()));
    EXPECT_EQ(test::read_file(target), "a,b\r\n,\"x,y\"");
    ASSERT_EQ(d.saves.size(), 1u);
    EXPECT_EQ(d.saves[0].title, "Export CSV");
    EXPECT_EQ(d.saves[0].default_name, "quotes.csv");

    // Cancelled: nothing is written, the answer is null.
    EXPECT_EQ(answered(io_ops::export_csv(models::ExportPayload{}, "quotes.csv")),
              std::optional<std::string>());
    EXPECT_EQ(test::read_file(target), "a,b\r\n,\"x,y\"");
}

TEST(ExportExcel, OneSheetFromThePayload) {
    test::TempDir dir;
    test::DialogsScope scope;
    const fs::path target = dir.path() / "portfolio.xlsx";
    // The export has to replace this file, which is not a zip, or unzip below would find no sheet.
    test::write_file(target, "an older export");

    models::ExportPayload payload;
    payload.title = "Holdings";
    // The second name is exactly 20 bytes long, which the width check below relies on.
    payload.columns = {"Symbol", "A column of twenty b", "Flag", "Extra", "Missing"};
    // One value of each kind (text, number, boolean, object, null), a key without a column, and
    // then a row with no values at all.
    payload.rows = {json{{"Symbol", "1000"},
                         {"A column of twenty b", 1e3},
                         {"Flag", true},
                         {"Extra", json{{"k", 1}}},
                         {"Missing", nullptr},
                         {"unused", "zz"}},
                    json::object()};
    scope.dialogs->answers = {target};
    ASSERT_EQ(answered(io_ops::export_excel(payload, "portfolio.xlsx")),
              std::optional<std::string>(target.string()));
    EXPECT_EQ(scope.dialogs->saves.at(0).title, "Export Excel");
    EXPECT_EQ(scope.dialogs->saves.at(0).filters.at(0).name, "XLSX");
    // The target is the sole file left, so no temporary file stays beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"portfolio.xlsx"});

    auto zip = unzip(target);
    ASSERT_TRUE(zip.contains("xl/worksheets/sheet1.xml"));
    EXPECT_FALSE(zip.contains("xl/worksheets/sheet2.xml"));
    EXPECT_TRUE(has(zip["xl/workbook.xml"], "name=\"Holdings\""));
    const std::string& sheet = zip["xl/worksheets/sheet1.xml"];
    const std::string& strings = zip["xl/sharedStrings.xml"];
    for (const auto& c : payload.columns) EXPECT_TRUE(has(strings, ">" + c + "<")) << c;
    // An object has no cell type of its own and is written as its compact JSON text.
    EXPECT_TRUE(has(strings, "<t>{\"k\":1}</t>")) << strings;
    EXPECT_FALSE(has(strings, "zz"));
    // Header row styled, widths max(bytes, 10) + 2, autofilter over header and both data rows.
    EXPECT_TRUE(has(sheet, "<autoFilter ref=\"A1:E3\"/>")) << sheet;
    // "Symbol" has 6 bytes, raised to 10, plus 2 is 12; the second name has 20, plus 2 is 22. The
    // stored widths carry a further 0.7109375.
    EXPECT_TRUE(has(sheet, "<col min=\"1\" max=\"1\" width=\"12.7109375\"")) << sheet;
    EXPECT_TRUE(has(sheet, "<col min=\"2\" max=\"2\" width=\"22.7109375\"")) << sheet;
    // t="s" means that the cell holds an index into sharedStrings.xml, which is why the texts
    // themselves are looked for there.
    EXPECT_TRUE(has(sheet, "<c r=\"A1\" s=\"1\" t=\"s\">")) << sheet;
    // The text "1000" stays text, the number 1e3 is the number 1000, true a boolean cell.
    EXPECT_TRUE(has(sheet, "<c r=\"A2\" t=\"s\">")) << sheet;
    EXPECT_TRUE(has(sheet, "<c r=\"B2\"><v>1000</v></c>")) << sheet;
    EXPECT_TRUE(has(sheet, "<c r=\"C2\" t=\"b\"><v>1</v></c>")) << sheet;
    // Null writes no cell and the empty object no row element, yet the filter range above still
    // counts that row as row 3.
    EXPECT_FALSE(has(sheet, "r=\"E2\"")) << sheet;
    EXPECT_FALSE(has(sheet, "<row r=\"3\"")) << sheet;
    const std::string& styles = zip["xl/styles.xml"];
    EXPECT_TRUE(has(styles, "<b/>")) << styles;
    EXPECT_TRUE(has(styles, "FFFFFFFF")) << styles;
    EXPECT_TRUE(has(styles, "FF1976D2")) << styles;
}

TEST(ExportExcel, SheetsTitlesAndEmptyLists) {
    test::TempDir dir;
    const fs::path target = dir.path() / "two.xlsx";
    models::ExportPayload payload;
    payload.title = "unused";
    payload.columns = {"unused"};
    // Once sheets has a value, the payload's own title and columns are not used. A sheet name may
    // have at most 31 characters and no colon or slash; a title that breaks this leaves the sheet
    // its default name, numbered by position, so the third one is "Sheet3".
    payload.sheets = std::vector<models::ExportSheetPayload>{
        {"Portfolio", {"x"}, {}},
        {std::string(40, 'T'), {"y"}, {json{{"y", 2}}}},  // too long: keeps "Sheet2"
        {"a:b/c", {}, {json{{"z", 1}}}},                  // forbidden characters, no columns
    };
    ASSERT_TRUE(io_ops::write_excel_to_path(payload, target));
    auto zip = unzip(target);
    const std::string& book = zip["xl/workbook.xml"];
    EXPECT_TRUE(has(book, "name=\"Portfolio\" sheetId=\"1\"")) << book;
    EXPECT_TRUE(has(book, "name=\"Sheet2\" sheetId=\"2\"")) << book;
    EXPECT_TRUE(has(book, "name=\"Sheet3\" sheetId=\"3\"")) << book;
    EXPECT_FALSE(has(zip["xl/sharedStrings.xml"], "unused"));
    // One column and no rows: the filter covers the header cell alone.
    EXPECT_TRUE(has(zip["xl/worksheets/sheet1.xml"], "<autoFilter ref=\"A1\"/>"));
    // With no columns there is neither a header nor a place for the value of "z", so the sheet has
    // no row.
    EXPECT_FALSE(has(zip["xl/worksheets/sheet3.xml"], "<row")) << zip["xl/worksheets/sheet3.xml"];

    // An empty list of sheets: the writer's own single default sheet.
    payload.sheets.emplace();
    // An empty list is still a value and differs from no list at all, which would bring title and
    // columns back into use.
    ASSERT_TRUE(io_ops::write_excel_to_path(payload, target));
    zip = unzip(target);
    EXPECT_TRUE(zip.contains("xl/worksheets/sheet1.xml"));
    EXPECT_FALSE(zip.contains("xl/worksheets/sheet2.xml"));
}

TEST(ExportExcel, FailuresKeepTheOldFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "out.xlsx";
    test::write_file(target, "previous");

    // Past the last spreadsheet column: the header cannot be written.
    models::ExportPayload wide;
    // The loop includes 16384 and so makes 16385 columns, one more than a worksheet can hold.
    for (int i = 0; i <= 16384; ++i) wide.columns.push_back("c" + std::to_string(i));
    auto r = io_ops::write_excel_to_path(wide, target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write Excel header: ")) << r.error();

    models::ExportPayload long_text;
    long_text.columns = {"t"};
    // A cell holds at most 32767 characters, so 40000 are refused and not cut short.
    long_text.rows = {json{{"t", std::string(40000, 'x')}}};
    r = io_ops::write_excel_to_path(long_text, target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write Excel string value: ")) << r.error();

    // Checked after both failures: a new workbook may take the target's name only once it is
    // complete, and what was begun is cleaned up.
    EXPECT_EQ(test::read_file(target), "previous");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.xlsx"});

    // Missing folders are not created.
    r = io_ops::write_excel_to_path(long_text, dir.path() / "no/such.xlsx");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write Excel export: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(ExportExcel, CancelWritesNothing) {
    test::TempDir dir;
    test::DialogsScope scope;
    // An empty answer stands for a dialog closed without a choice; the command then succeeds with
    // an empty value.
    scope.dialogs->answers = {std::nullopt};
    EXPECT_EQ(answered(io_ops::export_excel(models::ExportPayload{}, "p.xlsx")),
              std::optional<std::string>());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace morrowdesk
