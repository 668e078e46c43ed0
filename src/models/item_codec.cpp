// The one copy of the codec's entry points for the investment item (declared extern in
// models/item_codec.hpp).

#include "models/item_codec.hpp"

namespace morrowdesk::models {

MD_ITEM_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
