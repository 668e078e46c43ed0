#pragma once
// Application state behind the front end's commands: the settings record, read and saved whole.
//
//   models::AppSettings s = app_state_ops::get_settings();
//   s.locale = "de-CH";
//   auto saved = app_state_ops::save_settings(s);  // the record echoed back, or the error text

#include <expected>
#include <string>
#include <string_view>

#include "models/models.hpp"

namespace morrowdesk::app_state_ops {

inline constexpr std::string_view LOG_TARGET = "app_lib::app_state_ops";

// The `get_settings` command: the cached settings record.
models::AppSettings get_settings();

// The `save_settings` command: stores the record (skipped when unchanged) and echoes it back.
std::expected<models::AppSettings, std::string> save_settings(const models::AppSettings& settings);

}  // namespace morrowdesk::app_state_ops
