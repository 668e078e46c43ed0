#pragma once
// The codec's field tables of the application settings. Include this where these records are read
// or written as JSON; their entry points are compiled once, in app_settings_codec.cpp. A new member
// gets its line here as well.

#include "models/app_settings.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

MD_RECORD(AppSettings, "Application-wide preferences and remembered state.",
          req("proxyUseSystem", &R::proxy_use_system), req("proxyEnabled", &R::proxy_enabled),
          req("proxyUrl", &R::proxy_url), req("proxyBypass", &R::proxy_bypass),
          req("disableIntradayQuoteStorage", &R::disable_intraday_quote_storage),
          req("autoMirrorClearingTransaction", &R::auto_mirror_clearing_transaction),
          req("locale", &R::locale), opt("lastPortfolioPath", &R::last_portfolio_path),
          opt("recentPortfolios", &R::recent_portfolios),
          opt("bundledServersVersion", &R::bundled_servers_version),
          opt("lastHistoricalImportServerName", &R::last_historical_import_server_name),
          opt("lastServerName", &R::last_server_name),
          opt("portfolioColumnOrder", &R::portfolio_column_order),
          opt("portfolioColumnWidthsPct", &R::portfolio_column_widths_pct),
          opt("portfolioSortColumn", &R::portfolio_sort_column),
          opt("portfolioSortDirection", &R::portfolio_sort_direction),
          opt("portfolioPanelSplitPct", &R::portfolio_panel_split_pct),
          opt("portfolioZoomPct", &R::portfolio_zoom_pct),
          opt("portfolioChartDefaultRange", &R::portfolio_chart_default_range),
          opt("portfolioStatisticKey", &R::portfolio_statistic_key),
          opt("appWindowWidth", &R::app_window_width),
          opt("appWindowHeight", &R::app_window_height),
          opt("macInstallerLicenseAccepted", &R::mac_installer_license_accepted),
          opt("macReleaseNotesShown", &R::mac_release_notes_shown),
          opt("releaseNotesShownVersion", &R::release_notes_shown_version));

// clang-format off
#define MD_APP_SETTINGS_RECORDS(X) X(AppSettings)
// clang-format on
MD_APP_SETTINGS_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
