#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace {
std::mutex g_sink_mutex;
std::shared_ptr<const EventSink> g_sink;
}  // namespace

void set_event_sink(EventSink sink) {
    auto p = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(p);
}

void emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(name, payload);
}

void emit_event(std::string_view name) { emit_event(name, nlohmann::ordered_json()); }

}  // namespace morrowdesk::platform
