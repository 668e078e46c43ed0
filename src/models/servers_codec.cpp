// The one copy of the codec's entry points for the server definitions and the server-list file
// (declared extern in models/servers_codec.hpp).

#include "models/servers_codec.hpp"

namespace morrowdesk::models {

MD_SERVERS_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
