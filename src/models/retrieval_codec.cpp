// The one copy of the codec's entry points for quote and statistics retrieval results (declared
// extern in models/retrieval_codec.hpp).

#include "models/retrieval_codec.hpp"

namespace morrowdesk::models {

MD_RETRIEVAL_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
