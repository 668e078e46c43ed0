// The one copy of the codec's entry points for stored quotes, latest prices and quote metrics
// (declared extern in models/quote_codec.hpp).

#include "models/quote_codec.hpp"

namespace morrowdesk::models {

MD_QUOTE_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
