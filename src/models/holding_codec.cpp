// The one copy of the codec's entry points for holdings and split application (declared extern in
// models/holding_codec.hpp).

#include "models/holding_codec.hpp"

namespace morrowdesk::models {

MD_HOLDING_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
