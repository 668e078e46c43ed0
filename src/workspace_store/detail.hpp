#pragma once
// Private to workspace_store: the shared blocked-file wait and the test seams.

#include <chrono>
#include <string_view>
#include <variant>

#include "base/base.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::workspace_store::detail {

file_io::PauseFn retry_pause();
void place_hook(std::string_view stage);

// Waits 200, 400, 800, 1600 and 3000 ms while another program holds the file.
template <class T, class Action>
std::expected<T, std::string> retry(std::string_view operation, const fs::path& path,
                                    Action&& action) {
    return file_io::retry_while_blocked_with<T>(file_io::CANCEL_GENERATION, operation, path,
                                                file_io::DEFAULT_PAUSES_MS,
                                                std::forward<Action>(action), retry_pause());
}

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

// expected<void, E> as a value the retry can carry.
template <class E>
std::expected<std::monostate, E> unit(std::expected<void, E> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::monostate{};
}

using base::os_error_text;

}  // namespace morrowdesk::workspace_store::detail
