/*
 * Delivers named events through process-wide sinks, to every page or only to the one the calling
 * thread works for. One mutex guards both sink slots. The current page is thread-local, set by
 * scopes and carried into wrapped jobs.
 */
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

// A sink is swapped whole under the lock and called outside it, so a sink may emit or be replaced
// while another thread is inside it.
template <class Sink>
void install(std::shared_ptr<const Sink>& slot, Sink sink) {
    // An empty function becomes a null pointer, so emitters need only test the pointer.
    auto p = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    slot = std::move(p);
}
template <class Sink>
std::shared_ptr<const Sink> snapshot(const std::shared_ptr<const Sink>& slot) {
    std::lock_guard lock(g_sink_mutex);
    return slot;
}
}  // namespace

void set_event_sink(EventSink sink) { install(g_sink, std::move(sink)); }

void emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    if (auto sink = snapshot(g_sink)) (*sink)(name, payload);
}

const std::string& current_page() { return t_page; }

// Keeps the outer page for the destructor: with "a" current, a scope for "b" puts "a" back. Scopes
// must therefore end in reverse order, on their own thread.
PageScope::PageScope(std::string page) : previous_(std::exchange(t_page, std::move(page))) {}
PageScope::~PageScope() { t_page = std::move(previous_); }

std::function<void()> with_current_page(std::function<void()> job) {
    if (t_page.empty()) return job;
    // The page is copied now because the job may run on a thread with another current page.
    return [page = t_page, job = std::move(job)] {
        PageScope scope(page);
        job();
    };
}

void set_page_event_sink(PageEventSink sink) { install(g_page_sink, std::move(sink)); }

void emit_event_to_current_page(std::string_view name, const nlohmann::ordered_json& payload) {
    // Without a page or a page sink, the event is broadcast instead.
    auto sink = t_page.empty() ? nullptr : snapshot(g_page_sink);
    if (!sink) return emit_event(name, payload);
    (*sink)(t_page, name, payload);
}

void emit_event(std::string_view name) { emit_event(name, nlohmann::ordered_json()); }

}  // namespace morrowdesk::platform
