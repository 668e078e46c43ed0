#pragma once
// The id rule shared by bookings and recurring templates: a given id is kept when the column is
// not numeric, when it is all digits, or when it names an existing row; otherwise a new id is
// allocated.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"

namespace morrowdesk::tx_ops::detail {

// Nanoseconds since 1970 as decimal text, for ids of text columns.
std::string nanos_now();

// "SELECT COALESCE(MAX(...), 0) FROM <table>" for the largest numeric id. When `id` is the
// table's rowid every value is an integer, so MAX(id) is the same number and SQLite answers it
// from the end of the table; other layouts keep the cast, which reads every row.
std::string max_numeric_id_sql(const db_store::Connection& conn, std::string_view table);

using AllocateId = std::function<std::expected<std::string, std::string>()>;

// `exists_sql` takes the numeric id as ?1 and yields one 0/1 column; its failure text is
// `exists_failure` followed by the database's message.
std::expected<std::string, std::string> reuse_or_allocate_id(const db_store::Connection& conn,
                                                             std::string_view raw, bool integer_id,
                                                             std::string_view exists_sql,
                                                             std::string_view exists_failure,
                                                             const AllocateId& allocate);

}  // namespace morrowdesk::tx_ops::detail
