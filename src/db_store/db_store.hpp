#pragma once
// Portfolio database: connections, schema and the helpers every data-changing command shares.
//
//   auto seconds = db_store::normalize_tx_date_epoch_seconds("2024-03-10");
//   auto bounds = db_store::get_local_day_bounds_epoch_seconds("2024-03-10T08:00:00Z");

#include "db_store/helpers.hpp"
