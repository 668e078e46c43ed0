#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace {

// Until a real host exists (tests, early start-up) calls are only remembered.
class NullHost final : public Host {
public:
    std::string_view kind() const override { return "none"; }
    void set_menu(MenuModel model) override {
        std::lock_guard lock(mutex_);
        menu_ = std::move(model);
    }
    MenuModel menu() const override {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    void set_title(std::string) override {}
    void set_background_color(std::string) override {}
    void show() override {}
    void hide() override {}
    // Only logs the code; the process keeps running.
    void request_exit(int code) override {
        logging::warn("app_lib", "request_exit: no host installed code={}", code);
    }

private:
    mutable std::mutex mutex_;
    MenuModel menu_;
};

std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;
std::shared_ptr<const std::function<void(std::string_view)>> g_menu_handler;

}  // namespace

namespace {

nlohmann::ordered_json items_to_json(const std::vector<MenuItem>& list) {
    // Starts as an array so that an empty list gives [] and not null.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& i : list) {
        if (i.separator) {
            items.push_back({{"separator", true}});
            continue;
        }
        nlohmann::ordered_json item{
            {"id", i.id},
            {"label", i.label},
            {"accelerator", i.accelerator.empty() ? nlohmann::ordered_json(nullptr)
                                                  : nlohmann::ordered_json(i.accelerator)},
            {"enabled", i.enabled}};
        if (!i.role.empty()) item["role"] = i.role;
        // Tests the flag, not the list: an empty submenu still gets "items": [], and an entry
        // without the flag never shows its nested items.
        if (i.submenu) item["items"] = items_to_json(i.items);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

nlohmann::ordered_json menu_model_to_json(const MenuModel& model) {
    nlohmann::ordered_json menus = nlohmann::ordered_json::array();
    for (const auto& m : model)
        menus.push_back({{"label", m.label}, {"items", items_to_json(m.items)}});
    return menus;
}

void set_host(std::shared_ptr<Host> h) {
    std::lock_guard lock(g_host_mutex);
    g_host = std::move(h);
}

std::shared_ptr<Host> host() {
    std::lock_guard lock(g_host_mutex);
    if (!g_host) g_host = std::make_shared<NullHost>();
    // The shared pointer keeps this host alive for the caller even if another is installed
    // meanwhile.
    return g_host;
}

void set_menu_handler(std::function<void(std::string_view)> handler) {
    auto p = handler
                 ? std::make_shared<const std::function<void(std::string_view)>>(std::move(handler))
                 : nullptr;
    std::lock_guard lock(g_host_mutex);
    g_menu_handler = std::move(p);
}

void activate_menu_item(std::string_view id) {
    std::shared_ptr<const std::function<void(std::string_view)>> handler;
    {
        // The lock covers only the copy, so the handler may itself call host() or
        // set_menu_handler() without deadlocking on this mutex.
        std::lock_guard lock(g_host_mutex);
        handler = g_menu_handler;
    }
    if (handler) (*handler)(id);
}

}  // namespace morrowdesk::platform
