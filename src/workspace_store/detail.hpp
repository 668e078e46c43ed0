#pragma once
// Private to workspace_store: the shared blocked-file wait and the test seams.

#include <chrono>
#include <future>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/base.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::workspace_store::detail {

file_io::PauseFn retry_pause();

// A staging copy written by copy_database_via_backup without forcing it to the disk. The
// export's only feeds the temporary file beside the document, which is synced on its own; the
// import syncs its copy with sync_copy (beside the quick check) before it becomes the working
// copy.
std::expected<void, std::string> copy_database_unsynced(const fs::path& source,
                                                        const fs::path& staging);
// The same from a user's document, read so that SQLite leaves no side files beside it.
std::expected<void, std::string> copy_document_unsynced(const fs::path& document,
                                                        const fs::path& staging);
std::expected<void, std::string> sync_copy(const fs::path& copy);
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

// Runs `work` on a second thread; where no thread can be started, at the first get().
template <class Work>
std::future<std::invoke_result_t<Work>> beside(Work work) {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

}  // namespace morrowdesk::workspace_store::detail
