// The one copy of the codec's entry points for the script runtime and its sidecar (declared extern
// in models/sidecar_codec.hpp).

#include "models/sidecar_codec.hpp"

namespace morrowdesk::models {

MD_SIDECAR_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
