#pragma once
// Records that cross the command boundary, the sidecar streams and the server-list files, and
// the one JSON codec that reads and writes all of them.
//
//   auto item = models::read_record<models::InvestmentItem>(args.at("item"));  // expected<T,
//   string> std::string out = models::write_record(*item);                         // compact,
//   never fails auto file = models::parse_record_text<models::ServerConfigFile>(text);  // "... at
//   line L column C"
//
// API summary
// - Records are plain structs with public snake_case members (records.hpp, servers.hpp); each
//   has one field table (RecordDesc<T>) that drives every form below. Never hand-write JSON
//   for a record.
// - read_record<T>(json): from a parsed JSON value (command arguments, configuration values).
//   Object keys are visited in ascending byte order, so the first bad value in that order is
//   reported, and before any missing key. Arrays are read as the record's array form.
// - parse_record_text<T>(text) / parse_record_text_at<T>(text): from a whole JSON text (document
//   order, repeated keys fail, trailing characters fail, no byte-order mark). The failure is
//   "<message> at line L column C" (or a JsonTextError with message, line and column).
// - write_record(v): compact JSON text, keys in declaration order, absent optionals and
//   non-finite floats as null. write_record_indented(v): the same with two-space indentation.
//   write_record_value(v): a nlohmann::json value (keys sorted) for the configuration file.
// - T may also be std::vector<R>, std::optional<R>, std::map<std::string, R> or an
//   enum with an EnumDesc (StatisticKey, StatisticSource, QuoteSelectorMode).
// - parse_json_text(text): any JSON text into an ordered value, with the same positioned texts.
// - to_valid_utf8(bytes): text from outside goes through this before it enters a record.
// - front_end_declarations(): the TypeScript declarations of every record, the content of
//   renderer/src/app/core/records/records.generated.ts (rewrite it with the gen_ts_records target).
// - A new record elsewhere: a plain struct plus, inside namespace morrowdesk::models,
//   MD_RECORD(Name, "doc lines separated by \n", req("key", &R::member), opt(...), dft(...)).
//   req: missing key fails; opt: missing or null is absent, but the array form needs the
//   element; dft: missing keeps the default-constructed value, also at the end of the array
//   form. .also("second_key"), .int_named("usize"), .with_doc(...), .ts_type(...) refine a
//   field. An enum gets an EnumDesc with its texts in enum order.
// - Rules: parse_statistic_key (lenient), path_for, is_key_enabled; server-list readers
//   parse_server_config_json / parse_*_servers_json and write_server_config_file.

#include "models/app_settings.hpp"
#include "models/codec.hpp"
#include "models/json_text.hpp"
#include "models/records.hpp"
#include "models/servers.hpp"

namespace morrowdesk::models {

// The whole generated TypeScript file (one declaration per record and enum).
std::string front_end_declarations();

}  // namespace morrowdesk::models
