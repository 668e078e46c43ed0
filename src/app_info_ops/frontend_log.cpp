#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app_info_ops/app_info_ops.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::app_info_ops {

namespace {

// Byte length of the first `max_chars` code points. A UTF-8 continuation byte never starts a
// character, so the cut always falls on a character boundary.
std::size_t prefix_bytes_for_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == max_chars) return i;
            ++chars;
        }
    }
    return text.size();
}

struct QuitSlot {
    std::mutex mutex;
    QuitHandler handler;
};

QuitSlot& quit_slot() {
    static QuitSlot slot;
    return slot;
}

}  // namespace

std::string frontend_error_log_text(std::string_view message) {
    std::string text(FRONTEND_ERROR_PREFIX);
    text.append(message.substr(0, prefix_bytes_for_chars(message, FRONTEND_ERROR_MAX_CHARS)));
    return text;
}

void log_info(std::string_view message) {
    if (logging::enabled(logging::Level::Info, FRONTEND_LOG_TARGET)) {
        logging::write(logging::Level::Info, FRONTEND_LOG_TARGET, message);
    }
}

void log_frontend_error(std::string_view message) {
    if (logging::enabled(logging::Level::Error, FRONTEND_LOG_TARGET)) {
        logging::write(logging::Level::Error, FRONTEND_LOG_TARGET,
                       frontend_error_log_text(message));
    }
}

void set_quit_handler(QuitHandler handler) {
    auto& slot = quit_slot();
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
}

void quit_app() {
    QuitHandler handler;
    {
        auto& slot = quit_slot();
        std::lock_guard lock(slot.mutex);
        handler = slot.handler;
    }
    if (handler) {
        handler(0);
        return;
    }
    // No event loop to ask: end the process the way an undeliverable exit request does.
    logging::error("app_lib", "failed to exit: no event loop is running");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace morrowdesk::app_info_ops
