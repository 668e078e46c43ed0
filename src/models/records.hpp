#pragma once
// Every portfolio record, for the few files that need them all (the TypeScript declarations).
// Everyone else includes the domain header of the records they use, or models/fwd.hpp where a
// declaration only names them. Members are snake_case; the JSON keys are in the domains' field
// tables (models/<domain>_codec.hpp), which only the codec's users see.

#include "models/holding.hpp"
#include "models/item.hpp"
#include "models/payloads.hpp"
#include "models/quote.hpp"
#include "models/retrieval.hpp"
#include "models/sidecar.hpp"
#include "models/statistics.hpp"
#include "models/transaction.hpp"
