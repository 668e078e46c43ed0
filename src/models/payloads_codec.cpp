// The one copy of the codec's entry points for menu, file-pick and export payloads (declared extern
// in models/payloads_codec.hpp).

#include "models/payloads_codec.hpp"

namespace morrowdesk::models {

MD_PAYLOADS_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
