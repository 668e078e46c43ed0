#pragma once
// The application settings record, stored under "settings" in the configuration file and
// exchanged whole with the front end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morrowdesk::models {

// Member initialisers are the values a decoded record keeps when a key is missing: the
// required members always arrive, and a missing optional reads as null. The defaults of a
// fresh configuration are app_settings_defaults().
struct AppSettings {
    bool proxy_use_system = true;
    bool proxy_enabled = false;
    std::string proxy_url;
    std::string proxy_bypass = "localhost,127.0.0.1";
    bool disable_intraday_quote_storage = true;
    bool auto_mirror_clearing_transaction = true;
    std::string locale;
    std::optional<std::string> last_portfolio_path;
    std::optional<std::vector<std::string>> recent_portfolios;
    std::optional<std::string> bundled_servers_version;
    std::optional<std::string> last_historical_import_server_name;
    std::optional<std::string> last_server_name;
    std::optional<std::vector<std::string>> portfolio_column_order;
    std::optional<std::map<std::string, double>> portfolio_column_widths_pct;
    std::optional<std::string> portfolio_sort_column;
    std::optional<std::string> portfolio_sort_direction;
    std::optional<double> portfolio_panel_split_pct;
    std::optional<std::uint32_t> portfolio_zoom_pct;
    std::optional<std::string> portfolio_chart_default_range;
    std::optional<std::string> portfolio_statistic_key;
    std::optional<std::uint32_t> app_window_width;
    std::optional<std::uint32_t> app_window_height;
    std::optional<bool> mac_installer_license_accepted;
    std::optional<bool> mac_release_notes_shown;
    std::optional<std::string> release_notes_shown_version;
    bool operator==(const AppSettings&) const = default;
};

// The settings of a user who never saved any: an empty recent list and a one-year chart.
inline AppSettings app_settings_defaults() {
    AppSettings s;
    s.recent_portfolios = std::vector<std::string>{};
    s.portfolio_chart_default_range = "1Y";
    return s;
}

}  // namespace morrowdesk::models
