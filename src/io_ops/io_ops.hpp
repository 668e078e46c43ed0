#pragma once
// Export files and the file helpers behind them.
//
//   models::ExportPayload payload{.columns = {"symbol", "price"}, .rows = {{{"symbol", "A"}}}};
//   if (auto r = io_ops::write_csv_to_path(payload, "/home/me/out.csv"); !r) fail(r.error());
//   // the old file stays in place until the new one is complete (one rename)

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/models.hpp"

namespace morrowdesk::io_ops {

inline constexpr std::string_view TARGET = "app_lib::io_ops";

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

}  // namespace morrowdesk::io_ops
