#pragma once
// The asynchronous runtime (Boost.Asio) and its blocking pool. Kept apart from platform.hpp so
// that only the few files that post work pay for the Asio headers.
//
//   auto answer = platform::post_blocking([] { return read_big_file(); });  // std::future
//   boost::asio::post(platform::io_context(), [] { ... });

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>

#include "platform/page.hpp"

namespace morrowdesk::platform {

// The multi-threaded asynchronous runtime (started on first use) and its blocking pool.
boost::asio::io_context& io_context();
boost::asio::thread_pool& blocking_pool();
// Stops the runtime's threads; called once at shutdown.
void stop_runtime();

// Runs `work` on the blocking pool, with the calling thread's current page, and returns its
// result through a future.
template <class F>
auto post_blocking(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto fut = task->get_future();
    boost::asio::post(blocking_pool(), [task, page = current_page()] {
        PageScope scope(page);
        (*task)();
    });
    return fut;
}

}  // namespace morrowdesk::platform
