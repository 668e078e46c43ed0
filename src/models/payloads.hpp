#pragma once
// Menu, dialog and export payloads.

#include <nlohmann/json_fwd.hpp>  // the export rows; users of those include the library
#include <optional>
#include <string>
#include <vector>

namespace morrowdesk::models {

struct AboutMenuPayload {
    std::string app_name;
    std::string version;
    std::string build_number;
    std::string icon_data_url;  // "data:image/png;base64,..."
};

struct HelpMenuPayload {
    std::string content;
};

struct PortfolioActionErrorMenuPayload {
    std::string action;  // "open", "save" or "flush"
    std::string message;
    bool retryable = false;
};

struct CsvFilePick {
    std::string file_path;
    std::string file_name;
    std::string content;
};

struct ExportSheetPayload {
    std::optional<std::string> title;
    std::vector<std::string> columns;
    std::vector<nlohmann::json> rows;  // each a JSON object
    bool operator==(const ExportSheetPayload&) const = default;
};

struct ExportPayload {
    std::vector<std::string> columns;
    std::vector<nlohmann::json> rows;  // each a JSON object
    std::optional<std::string> title;
    std::optional<std::vector<ExportSheetPayload>> sheets;
    bool operator==(const ExportPayload&) const = default;
};

}  // namespace morrowdesk::models
