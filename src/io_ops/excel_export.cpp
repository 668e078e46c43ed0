/*
 * Turns an export payload into an .xlsx workbook and puts it in place of the chosen file.
 * export_excel asks for the path, write_excel_to_path builds the workbook inside the callback of
 * replace_file_with, and write_excel_sheet fills one sheet at a time through add_sheet and
 * write_cell. Errors travel up as text, and the first one stops the export. The workbook has to be
 * closed before the callback returns, since the finished sibling is renamed over the target right
 * after.
 */
#include <xlsxwriter.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "io_ops/io_ops.hpp"
#include "models/payloads.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::io_ops {
namespace {

std::string lxw_text(lxw_error e) { return lxw_strerror(e); }

// A sheet that cannot take its title gets the workbook's positional name; that one may itself
// be taken by an earlier sheet's title, so count on until one is free.
lxw_worksheet* add_sheet(lxw_workbook* workbook, const std::optional<std::string>& title) {
    // The validation also refuses a name already in the workbook, so two sheets with the same
    // title do not collide: the second gets a positional name.
    if (title && workbook_validate_sheet_name(workbook, title->c_str()) == LXW_NO_ERROR) {
        if (lxw_worksheet* ws = workbook_add_worksheet(workbook, title->c_str())) return ws;
    }
    // Suppose the only sheet so far is titled "Sheet2" and the next has no title: counting starts
    // at 1 + 1 = 2, finds that name taken and settles on "Sheet3".
    for (unsigned n = workbook->num_sheets + 1;; ++n) {
        const std::string name = "Sheet" + std::to_string(n);
        if (workbook_validate_sheet_name(workbook, name.c_str()) == LXW_NO_ERROR)
            return workbook_add_worksheet(workbook, name.c_str());
    }
}

std::expected<void, std::string> write_cell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col,
                                            const nlohmann::json& value) {
    const auto check = [](lxw_error e, const char* what) -> std::expected<void, std::string> {
        if (e == LXW_NO_ERROR) return {};
        return std::unexpected(std::string(what) + lxw_text(e));
    };
    // Chooses the cell type from the JSON type, so the text "12" remains text and the number 12
    // can be summed in Excel. Null writes nothing and leaves the cell blank.
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return {};
        case nlohmann::json::value_t::boolean:
            return check(worksheet_write_boolean(ws, row, col, value.get<bool>(), nullptr),
                         "failed to write Excel boolean value: ");
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            // Excel cells hold doubles, so integers beyond 2^53 are rounded to the nearest one
            // that fits.
            return check(worksheet_write_number(ws, row, col, value.get<double>(), nullptr),
                         "failed to write Excel number value: ");
        case nlohmann::json::value_t::string:
            // Written as a string and not as a formula: a value such as "=1+1" shows up as those
            // characters.
            return check(worksheet_write_string(
                             ws, row, col, value.get_ref<const std::string&>().c_str(), nullptr),
                         "failed to write Excel string value: ");
        // Arrays and objects have no cell type of their own and go in as their JSON text.
        default:
            return check(worksheet_write_string(ws, row, col, value.dump().c_str(), nullptr),
                         "failed to write Excel value: ");
    }
}

// Frees a workbook without saving it, for the paths that give up before workbook_close. After
// release() it no longer applies, which prevents a second free.
struct WorkbookDeleter {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

}  // namespace

std::expected<void, std::string> write_excel_sheet(lxw_workbook* workbook,
                                                   lxw_format* header_format,
                                                   const std::optional<std::string>& title,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<nlohmann::json>& rows) {
    // The sheet is added before the check for columns, so a payload without columns still yields
    // an empty sheet with its title.
    lxw_worksheet* ws = add_sheet(workbook, title);
    if (columns.empty()) return {};

    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Past the format's last column the index no longer fits; the workbook refuses it.
        const auto col = static_cast<lxw_col_t>(std::min<std::size_t>(i, LXW_COL_MAX));
        // Row 0 holds the headers. LXW_NO_ERROR is zero, so the condition is true only for a
        // failure.
        if (lxw_error e = worksheet_write_string(ws, 0, col, columns[i].c_str(), header_format))
            return std::unexpected("failed to write Excel header: " + lxw_text(e));
        // The width follows the header alone, not the data: "Name" gives max(4, 10) + 2 = 12, a
        // header of 20 bytes gives 22.
        const double width = static_cast<double>(std::max<std::size_t>(columns[i].size(), 10) + 2);
        (void)worksheet_set_column(ws, col, col, width, nullptr);
    }

    // Data starts in row 1 under the header, so the last row's index equals the number of rows:
    // three rows end at index 3. LXW_ROW_MAX is one past the last valid index, so a count that
    // reaches it makes the autofilter call fail instead of cutting rows off silently.
    const auto last_row = static_cast<lxw_row_t>(std::min<std::size_t>(rows.size(), LXW_ROW_MAX));
    // `columns` is not empty here, so the subtraction cannot wrap.
    const auto last_col = static_cast<lxw_col_t>(columns.size() - 1);
    if (lxw_error e = worksheet_autofilter(ws, 0, 0, last_row, last_col))
        return std::unexpected("failed to set Excel autofilter: " + lxw_text(e));

    for (std::size_t r = 0; r < rows.size(); ++r) {
        const nlohmann::json& row = rows[r];
        // A row that is no object keeps its place as a blank line, because the sheet row is
        // derived from `r` and not from a count of rows written.
        if (!row.is_object()) continue;
        const auto sheet_row = static_cast<lxw_row_t>(std::min<std::size_t>(r + 1, LXW_ROW_MAX));
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Cells are matched by column name: a key outside `columns` is left out, and a missing
            // key leaves its cell blank.
            const auto found = row.find(columns[c]);
            if (found == row.end()) continue;
            if (auto w = write_cell(ws, sheet_row, static_cast<lxw_col_t>(c), *found); !w) return w;
        }
    }
    return {};
}

std::expected<void, std::string> write_excel_to_path(const models::ExportPayload& payload,
                                                     const std::filesystem::path& path) {
    // The workbook is built in full before the target is touched; it names the file it will
    // be saved to, which is the temporary sibling that replaces `path` once complete.
    auto written = replace_file_with(
        path, [&](const std::filesystem::path& sibling) -> std::expected<void, std::string> {
            // Owned inside the callback, so a failed sheet frees the workbook before
            // replace_file_with removes the sibling.
            std::unique_ptr<lxw_workbook, WorkbookDeleter> workbook(workbook_new(sibling.c_str()));
            if (!workbook)
                return std::unexpected("failed to write Excel export: " +
                                       lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
            // The format belongs to the workbook, is shared by its sheets and is freed along with
            // it.
            lxw_format* header = workbook_add_format(workbook.get());
            format_set_bold(header);
            format_set_font_color(header, 0xFFFFFF);
            format_set_bg_color(header, 0x1976D2);

            // Without a `sheets` list the payload's own title, columns and rows make up the single
            // sheet.
            if (!payload.sheets) {
                if (auto w = write_excel_sheet(workbook.get(), header, payload.title,
                                               payload.columns, payload.rows);
                    !w)
                    return w;
            } else {
                for (const auto& sheet : *payload.sheets) {
                    if (auto w = write_excel_sheet(workbook.get(), header, sheet.title,
                                                   sheet.columns, sheet.rows);
                        !w)
                        return w;
                }
            }
            // workbook_close frees the workbook whatever it answers.
            const lxw_error closed = workbook_close(workbook.release());
            // libxlsxwriter writes the file only on closing, so a full disk, for one, shows up
            // here. The error makes replace_file_with drop the sibling and leave the target as it
            // was.
            if (closed != LXW_NO_ERROR)
                return std::unexpected("failed to write Excel export: " + lxw_text(closed));
            return {};
        });
    if (written) return {};
    // Filling failures carry their own text; the file system's failures get the write text.
    if (written.error().starts_with("failed to")) return written;
    return std::unexpected("failed to write Excel export: " + written.error());
}

std::expected<std::optional<std::string>, std::string> export_excel(
    const models::ExportPayload& payload, const std::string& suggested_name) {
    const auto path = native_utils::select_save_path("Export Excel", suggested_name, "xlsx");
    // No path chosen is not an error: the caller gets a success that holds no path.
    if (!path) return std::nullopt;
    MD_TRY(write_excel_to_path(payload, *path));
    return path_text(*path);
}

}  // namespace morrowdesk::io_ops
