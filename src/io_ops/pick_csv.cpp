/*
 * Lets the user choose a CSV or text file and returns its decoded text with its path and name.
 * Control runs straight through: dialog, whole-file read, decoding, log lines, result. A cancelled
 * dialog ends it early as an empty success, a failed read as an error.
 */
#include "io_ops/io_ops.hpp"
#include "io_ops/read_file.hpp"
#include "logging/logging.hpp"
#include "models/payloads.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::io_ops {
namespace {

// Folds only A to Z, so other bytes must match exactly; the length check keeps b[i] in range.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::expected<std::optional<models::CsvFilePick>, std::string> pick_csv_file(
    const std::string& title) {
    logging::info(TARGET, "pick_csv_file: opening picker for '{}'", title);
    const auto chosen = platform::dialogs().pick_file(
        {.title = title, .filters = {{"CSV", {"csv"}}, {"Text", {"txt"}}}});
    if (!chosen) {
        logging::info(TARGET, "pick_csv_file: cancelled for '{}'", title);
        return std::nullopt;
    }
    const std::string path = path_text(*chosen);

    auto bytes = read_whole_file(*chosen);
    if (!bytes) return std::unexpected("failed to read selected file: " + bytes.error().text);

    DecodedText decoded = decode_text_file(*bytes);
    // A lossy decoding is only warned about; the text with its U+FFFD marks is still returned.
    if (decoded.encoding == "lossy") {
        logging::warn(TARGET,
                      "pick_csv_file: selected file '{}' is not valid UTF-8; decoding with "
                      "replacement",
                      path);
    }

    const std::string file_name = path_text(chosen->filename());
    // The size is that of the raw file, before decoding: 1536 bytes give "1.5 KB".
    const std::string size = fmt::format("{:.1f} KB", static_cast<double>(bytes->size()) / 1024.0);
    // The title picks the log wording only, not the result.
    if (equals_ascii_ci(title, "Import Quotes CSV")) {
        logging::info(TARGET, "import quotes csv: importing quotes from {} ({})...", file_name,
                      size);
    } else if (equals_ascii_ci(title, "Import Transactions CSV")) {
        logging::info(TARGET, "import transactions csv: importing transactions from {} ({})",
                      file_name, size);
    } else {
        logging::info(TARGET, "pick_csv_file: selected {} ({}) for '{}'", file_name, size, title);
    }
    if (decoded.encoding != "utf8") {
        logging::info(TARGET, "pick_csv_file: decoded '{}' using {}", file_name, decoded.encoding);
    }
    return models::CsvFilePick{
        .file_path = path, .file_name = file_name, .content = std::move(decoded.text)};
}

}  // namespace morrowdesk::io_ops
