/*
 * Runs background work in three places: several threads serving one io_context, a pool of 16
 * threads for blocking work, and a single thread that takes jobs in order. They live in two
 * function-local statics, and the free functions at the end forward to them. Both statics also
 * stop when destroyed, so an explicit stop may come first.
 */
#include "platform/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/page.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace {

struct Runtime {
    boost::asio::io_context io;
    // Keeps run() from returning while the context has no work; without it the threads could end
    // right after they start.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::vector<std::thread> threads;
    boost::asio::thread_pool blocking{16};

    Runtime() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() { stop(); }
    void stop() {
        guard.reset();
        // Handlers still queued on the context are left unrun, whereas blocking.join() below waits
        // for the pool's work to finish.
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
        blocking.join();
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

// One thread, one queue: synchronous commands never overlap and keep their order.
class CommandThread {
public:
    CommandThread() : thread_([this] { loop(); }) {}
    ~CommandThread() { stop(); }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_one();
        // A job may call stop() itself; the id check keeps the thread from joining itself.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
                // Being stopped is not enough to leave: jobs queued before stop() still run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    // Declared last because loop() starts during construction and uses the members above.
    std::thread thread_;
};

CommandThread& command_thread() {
    static CommandThread t;
    return t;
}

}  // namespace

boost::asio::io_context& io_context() { return runtime().io; }
boost::asio::thread_pool& blocking_pool() { return runtime().blocking; }
void stop_runtime() { runtime().stop(); }
void post_to_command_thread(std::function<void()> job) {
    command_thread().post(with_current_page(std::move(job)));
}
void stop_command_thread() { command_thread().stop(); }

}  // namespace morrowdesk::platform
