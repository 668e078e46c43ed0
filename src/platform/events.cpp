#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/page.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace {
std::mutex g_sink_mutex;
std::shared_ptr<const EventSink> g_sink;
std::shared_ptr<const PageEventSink> g_page_sink;
thread_local std::string t_page;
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

const std::string& current_page() { return t_page; }

PageScope::PageScope(std::string page) : previous_(std::exchange(t_page, std::move(page))) {}
PageScope::~PageScope() { t_page = std::move(previous_); }

std::function<void()> with_current_page(std::function<void()> job) {
    if (t_page.empty()) return job;
    return [page = t_page, job = std::move(job)] {
        PageScope scope(page);
        job();
    };
}

void set_page_event_sink(PageEventSink sink) {
    auto p = sink ? std::make_shared<const PageEventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    g_page_sink = std::move(p);
}

void emit_event_to_current_page(std::string_view name, const nlohmann::ordered_json& payload) {
    std::shared_ptr<const PageEventSink> sink;
    if (!t_page.empty()) {
        std::lock_guard lock(g_sink_mutex);
        sink = g_page_sink;
    }
    if (!sink) return emit_event(name, payload);
    (*sink)(t_page, name, payload);
}
void emit_event(std::string_view name) { emit_event(name, nlohmann::ordered_json()); }

}  // namespace morrowdesk::platform
