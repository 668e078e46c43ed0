// The one copy of the codec's entry points for item statistics and their keys (declared extern in
// models/statistics_codec.hpp).

#include "models/statistics_codec.hpp"

namespace morrowdesk::models {

MD_STATISTICS_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
