// The process-end mark, apart from the runtime so that code reading it (the page parser) does
// not pull in the thread pools.
#include <atomic>

#include "platform/platform.hpp"

namespace morrowdesk::platform {

namespace {
std::atomic<bool> SHUTDOWN_BEGUN{false};
}  // namespace

void begin_shutdown() { SHUTDOWN_BEGUN.store(true); }
bool shutdown_begun() { return SHUTDOWN_BEGUN.load(std::memory_order_relaxed); }

}  // namespace morrowdesk::platform
