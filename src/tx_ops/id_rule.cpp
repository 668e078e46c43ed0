#include "tx_ops/id_rule.hpp"

#include <algorithm>
#include <chrono>

#include "base/base.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::tx_ops::detail {
namespace {}  // namespace

std::string nanos_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(std::max<std::int64_t>(ns, 0));
}

std::expected<std::string, std::string> reuse_or_allocate_id(const db_store::Connection& conn,
                                                             std::string_view raw, bool integer_id,
                                                             std::string_view exists_sql,
                                                             std::string_view exists_failure,
                                                             const AllocateId& allocate) {
    const std::string_view t = base::trim_ascii_whitespace(raw);
    if (t.empty()) return allocate();
    const bool digits = std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
    if (!integer_id || digits) return std::string(t);
    auto number = native_utils::parse_numeric_row_id(t);
    if (!number) return allocate();
    auto fail = [&](const db_store::SqliteError& e) {
        return std::unexpected(std::string(exists_failure) + e.message);
    };
    auto stmt = conn.prepare(exists_sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all({*number}); !r) return fail(r.error());
    auto step = stmt->step();
    if (!step) return fail(step.error());
    auto exists = stmt->column_int(0);
    if (!exists) return fail(exists.error());
    if (*exists != 0) return std::string(t);
    return allocate();
}

}  // namespace morrowdesk::tx_ops::detail
