#pragma once
// Private to the publications: the transfer permit held for one command, canonical paths and
// the outcome's JSON form.

#include <filesystem>
#include <optional>
#include <string>

#include "drive_sync/drive_sync.hpp"

namespace morrowdesk::drive_sync::upload::detail {

// Holds the single Drive transfer permit until released or destroyed.
class TransferPermit {
public:
    static std::optional<TransferPermit> try_take() {
        if (!INITIAL_SAVE_LOCK.try_acquire()) return std::nullopt;
        return TransferPermit();
    }
    TransferPermit(TransferPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    TransferPermit& operator=(TransferPermit&&) = delete;
    ~TransferPermit() { release(); }
    void release() {
        if (std::exchange(held_, false)) INITIAL_SAVE_LOCK.release();
    }

private:
    TransferPermit() = default;
    bool held_ = true;
};

inline std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

inline std::string now_text() { return journal_time_text(std::chrono::system_clock::now()); }

}  // namespace morrowdesk::drive_sync::upload::detail
