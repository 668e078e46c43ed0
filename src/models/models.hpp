#pragma once
// Records that cross the command boundary, the sidecar streams and the server-list files, as
// plain structs. This header carries no JSON library: the codec that reads and writes the
// records is models/codec.hpp with one field-table header per domain, included only by the files
// that use them.
//
//   models::InvestmentItem item{.id = "7", .symbol = "ACME", .name = "Acme", .category = "stock"};
//   auto key = models::parse_statistic_key(" marketcap ");  // StatisticKey::market_cap
//   auto file = models::parse_server_config_json(text);     // error: "... at line L column C"
//
// API summary
// - Records are plain structs with public snake_case members, one header per domain: item.hpp,
//   transaction.hpp, quote.hpp, holding.hpp, statistics.hpp, retrieval.hpp, sidecar.hpp,
//   payloads.hpp, servers.hpp, app_settings.hpp (records.hpp includes the first eight). Include
//   the header of the records you use, or models/fwd.hpp where a declaration only names them:
//   this header pulls in every record, so adding a field to one would rebuild its users. The
//   JSON keys are in one field table per domain (item_codec.hpp, ...). Never hand-write JSON for
//   a record: include the domain's <domain>_codec.hpp and use read_record, parse_record_text,
//   write_record, write_record_indented or write_record_value.
// - parse_json_text(text) (models/json_text.hpp): any JSON text into an ordered value, with the
//   same positioned failure texts (JsonTextError).
// - to_valid_utf8(bytes): text from outside goes through this before it enters a record.
// - front_end_declarations(): the TypeScript declarations of every record, the content of
//   renderer/src/app/core/records/records.generated.ts (rewrite it with the gen_ts_records target).
// - Rules: parse_statistic_key (lenient), path_for, is_key_enabled; server-list readers
//   parse_server_config_json / parse_*_servers_json and write_server_config_file.

#include <string>

#include "models/app_settings.hpp"
#include "models/json_error.hpp"
#include "models/records.hpp"
#include "models/servers.hpp"

namespace morrowdesk::models {

// The whole generated TypeScript file (one declaration per record and enum).
std::string front_end_declarations();

}  // namespace morrowdesk::models
