/*
 * Sends the page what it needs to show the About and Help dialogs. Both functions build a JSON
 * payload, emit it to the current page and turn an exception into an error text, so the caller
 * sees a Result and no standard exception. The icon travels inside the About payload as a data
 * URL.
 */
#include <openssl/evp.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "platform/page.hpp"

extern "C" const unsigned char morrowdesk_app_icon_png[];
extern "C" const unsigned char morrowdesk_app_icon_png_end[];

namespace morrowdesk::app_menu {

std::string icon_data_url() {
    const auto size = static_cast<int>(morrowdesk_app_icon_png_end - morrowdesk_app_icon_png);
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence
    // the extra byte. For 10 bytes: 4 * (12 / 3) + 1 = 17.
    std::string b64(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  morrowdesk_app_icon_png, size);
    // The returned count leaves out the NUL, so this trims it: 17 becomes 16.
    b64.resize(static_cast<std::size_t>(n));
    return "data:image/png;base64," + b64;
}

Result show_about_dialog_from_menu() {
    try {
        platform::emit_event_to_current_page("menu:about",
                                             nlohmann::ordered_json{
                                                 {"appName", std::string(platform::PRODUCT_NAME)},
                                                 {"version", app_info_ops::app_version()},
                                                 {"buildNumber", app_info_ops::build_number()},
                                                 {"iconDataUrl", icon_data_url()},
                                             });
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to emit about menu event: ") + e.what());
    }
    return {};
}

Result show_help_dialog_from_menu() {
    try {
        platform::emit_event_to_current_page(
            "menu:help", nlohmann::ordered_json{{"content", app_info_ops::help_text()}});
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to emit help menu event: ") + e.what());
    }
    return {};
}

}  // namespace morrowdesk::app_menu
