#pragma once
// The page a piece of work came from. In the browser host the address may be open in several
// pages (tabs), each with its own id. A command or menu choice runs with the id of the page it
// came from, so that the dialogs it asks and the menu events it answers with reach that page
// alone; what concerns the document or progress still goes to every page. Empty: not known
// (the window host's one page, a caller that named none), and everything goes to every page.
//
//   platform::PageScope scope(page_id);           // around the work done for that page
//   platform::emit_event_to_current_page("menu:about", payload);
//   platform::post_to_command_thread(job);        // the job keeps the page

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace morrowdesk::platform {

// The current page of the calling thread.
const std::string& current_page();
// Makes `page` the calling thread's current page while it lives.
class PageScope {
public:
    explicit PageScope(std::string page);
    ~PageScope();
    PageScope(const PageScope&) = delete;
    PageScope& operator=(const PageScope&) = delete;

private:
    std::string previous_;
};
// `job`, run with the current page of the thread that calls this. post_to_command_thread and
// post_blocking do this themselves.
std::function<void()> with_current_page(std::function<void()> job);

using PageEventSink = std::function<void(std::string_view page, std::string_view name,
                                         const nlohmann::ordered_json& payload)>;
// The bridge installs the sink that reaches one page; until then page events are broadcast.
void set_page_event_sink(PageEventSink sink);
// Sends one named event to the current page only; broadcasts it when that page is not known.
void emit_event_to_current_page(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace morrowdesk::platform
