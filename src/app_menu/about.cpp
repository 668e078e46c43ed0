#include <openssl/evp.h>

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"

extern "C" const unsigned char morrowdesk_app_icon_png[];
extern "C" const unsigned char morrowdesk_app_icon_png_end[];

namespace morrowdesk::app_menu {

std::string icon_data_url() {
    const auto size = static_cast<int>(morrowdesk_app_icon_png_end - morrowdesk_app_icon_png);
    std::string b64(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), morrowdesk_app_icon_png, size);
    b64.resize(static_cast<std::size_t>(n));
    return "data:image/png;base64," + b64;
}

void show_about_dialog_from_menu() {
    platform::emit_event("menu:about", nlohmann::ordered_json{
                                           {"appName", std::string(platform::PRODUCT_NAME)},
                                           {"version", app_info_ops::app_version()},
                                           {"buildNumber", app_info_ops::build_number()},
                                           {"iconDataUrl", icon_data_url()},
                                       });
}

platform::MenuModel build_menu_model() {
    return {platform::Menu{"_Help", {platform::MenuItem{.id = "about", .label = "_About Morrowdesk"}}}};
}

void handle_menu_event(std::string_view id) {
    if (id == "about") show_about_dialog_from_menu();
}

}  // namespace morrowdesk::app_menu
