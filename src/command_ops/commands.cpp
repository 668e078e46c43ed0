// The command table. Each row names its thread kind and a wrapper that decodes the arguments
// in key order, calls the owning module's operation and encodes its answer.

#include <array>

#include "command_ops/command_ops.hpp"
#include "app_info_ops/app_info_ops.hpp"
#include "app_state_ops/app_state_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "models/models.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::command_ops {
namespace {

CommandResult health_status(const ArgReader&) {
    return nlohmann::ordered_json{{"runtime", std::string(platform::PLATFORM_LAYER_NAME)},
                                  {"appVersion", app_info_ops::app_version()}};
}

CommandResult log_info(const ArgReader& args) {
    auto message = args.text("message");
    if (!message) return std::unexpected(message.error());
    app_info_ops::log_info(*message);
    return nullptr;
}

CommandResult log_frontend_error(const ArgReader& args) {
    auto message = args.text("message");
    if (!message) return std::unexpected(message.error());
    app_info_ops::log_frontend_error(*message);
    return nullptr;
}

template <std::string (*F)()>
CommandResult text_of(const ArgReader&) {
    return F();
}

CommandResult open_about(const ArgReader&) {
    app_menu::show_about_dialog_from_menu();
    return nullptr;
}

CommandResult quit_app(const ArgReader&) {
    app_info_ops::quit_app();
    return nullptr;
}

// A record as a result: all its keys, in record order.
template <class T>
nlohmann::ordered_json record_result(const T& record) {
    return nlohmann::ordered_json::parse(models::write_record(record));
}

CommandResult get_settings(const ArgReader&) { return record_result(app_state_ops::get_settings()); }

CommandResult save_settings(const ArgReader& args) {
    auto value = args.value("settings");
    if (!value) return std::unexpected(value.error());
    auto settings = models::read_record<models::AppSettings>(**value);
    if (!settings) return std::unexpected(args.wrap("settings", settings.error()));
    auto saved = app_state_ops::save_settings(*settings);
    if (!saved) return std::unexpected(saved.error());
    return record_result(*saved);
}

constexpr std::array COMMANDS{
    CommandRow{"health_status", ThreadKind::Main, &health_status},
    CommandRow{"log_info", ThreadKind::Main, &log_info},
    CommandRow{"log_frontend_error", ThreadKind::Main, &log_frontend_error},
    CommandRow{"get_app_version", ThreadKind::Main, &text_of<&app_info_ops::app_version>},
    CommandRow{"get_build_number", ThreadKind::Main, &text_of<&app_info_ops::build_number>},
    CommandRow{"get_runtime_platform", ThreadKind::Main, &text_of<&app_info_ops::runtime_platform>},
    CommandRow{"get_help_text", ThreadKind::Main, &text_of<&app_info_ops::help_text>},
    CommandRow{"get_release_notes_text", ThreadKind::Main, &text_of<&app_info_ops::release_notes_text>},
    CommandRow{"get_oss_licenses_text", ThreadKind::Main, &text_of<&app_info_ops::oss_licenses_text>},
    CommandRow{"get_installer_license_text", ThreadKind::Main,
               &text_of<&app_info_ops::installer_license_text>},
    CommandRow{"open_about", ThreadKind::Main, &open_about},
    CommandRow{"quit_app", ThreadKind::Main, &quit_app},
    CommandRow{"get_settings", ThreadKind::Main, &get_settings},
    CommandRow{"save_settings", ThreadKind::Main, &save_settings},
};

}  // namespace

std::span<const CommandRow> command_table() { return COMMANDS; }

}  // namespace morrowdesk::command_ops
