#pragma once
// Export files and the file helpers behind the import, export and log commands.
//
//   auto path = io_ops::export_excel(payload, "portfolio.xlsx");  // save dialog, then the file
//   if (!path) show(path.error()); else if (!*path) { /* the user cancelled */ }
//   auto pick = io_ops::pick_csv_file("Import Quotes CSV");       // decoded text of a CSV file

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/fwd.hpp"

typedef struct lxw_workbook lxw_workbook;
typedef struct lxw_format lxw_format;

namespace morrowdesk::io_ops {

inline constexpr std::string_view TARGET = "app_lib::io_ops";

// ---- writing files -------------------------------------------------------------------------

// Writes the payload's columns and rows as CSV (header line, CR LF between lines, UTF-8 without
// a byte-order mark) to `path`, creating missing parent folders. Errors:
// "failed to create export directory: " / "failed to write CSV export: " + the system's text.
std::expected<void, std::string> write_csv_to_path(const models::ExportPayload& payload,
                                                   const std::string& path);

// Replaces the whole content of `path` with `bytes`: written to a new, uniquely named sibling,
// synced, renamed over `path`, then the folder synced. On failure the sibling is removed and
// whatever `path` held before stays as it was. The error is the system's text
// ("<message> (os error N)").
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes);

// The same replacement for writers that only write to a named file: `fill` writes the whole
// new content to the sibling it is given; its error is passed on unchanged.
using SiblingWriter =
    std::function<std::expected<void, std::string>(const std::filesystem::path& sibling)>;
std::expected<void, std::string> replace_file_with(const std::filesystem::path& path,
                                                   const SiblingWriter& fill);

// ---- the export commands -------------------------------------------------------------------

// Save dialog "Export CSV" (filter "CSV"), then write_csv_to_path. Nullopt when cancelled.
std::expected<std::optional<std::string>, std::string> export_csv(
    const models::ExportPayload& payload, const std::string& suggested_name);

// Save dialog "Export Excel" (filter "XLSX"), then one workbook: a worksheet per element of
// `sheets`, or one from the payload itself when `sheets` is null. Nothing is written when a
// worksheet cannot be filled. Nullopt when cancelled.
std::expected<std::optional<std::string>, std::string> export_excel(
    const models::ExportPayload& payload, const std::string& suggested_name);

// Writes the workbook of `payload` to `path` (no dialog), replacing it whole. Missing parent
// folders are not created. Errors as export_excel's.
std::expected<void, std::string> write_excel_to_path(const models::ExportPayload& payload,
                                                     const std::filesystem::path& path);

// Fills a new worksheet of `workbook`: the title as its name when the workbook accepts it,
// a bold white-on-blue header row with widths max(bytes, 10) + 2, an autofilter over header
// and data, then one row per element of `rows`.
std::expected<void, std::string> write_excel_sheet(lxw_workbook* workbook,
                                                   lxw_format* header_format,
                                                   const std::optional<std::string>& title,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<nlohmann::json>& rows);

// ---- the CSV picker ------------------------------------------------------------------------

struct DecodedText {
    std::string text;      // UTF-8, without a leading byte-order mark
    std::string encoding;  // "utf8", "lossy", "utf16le" or "utf16be"
};

// By byte-order mark FF FE / FE FF as UTF-16, else as UTF-8 (each invalid sequence replaced
// by U+FFFD: "lossy"). A leading U+FEFF is removed.
DecodedText decode_text_file(std::string_view bytes);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Open dialog titled `title` with the filters "CSV" and "Text"; reads and decodes the chosen
// file. Nullopt when cancelled. Error: "failed to read selected file: " + the system's text.
std::expected<std::optional<models::CsvFilePick>, std::string> pick_csv_file(
    const std::string& title);

// ---- log file, URLs and previews -----------------------------------------------------------

std::expected<std::string, std::string> get_log_path();
// "" when the log file does not exist; "failed to read log file: …" otherwise.
std::expected<std::string, std::string> read_log_content();
// "failed to open log file: …".
std::expected<void, std::string> show_log_file();
// Only absolute http and https URLs (any letter case) are handed to the default browser;
// everything else fails with "failed to open URL: …".
std::expected<void, std::string> open_url(const std::string& url);

// The private folder that holds preview files (0700, this user's only).
std::expected<std::filesystem::path, std::string> preview_folder();
// Writes `body` to a new private file "morrowdesk-preview-XXXXXX.json" (hint exactly "json")
// or ".html" (any other hint) in preview_folder(), removing earlier previews of that
// extension, and opens it with the default program. Errors: "failed to write preview file: …",
// "failed to open preview file: …".
std::expected<void, std::string> open_body(const std::string& body, const std::string& mime_hint);

}  // namespace morrowdesk::io_ops
