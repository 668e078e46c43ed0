// The one copy of the codec's entry points for bookings, recurring bookings and the instances
// generated from them (declared extern in models/transaction_codec.hpp).

#include "models/transaction_codec.hpp"

namespace morrowdesk::models {

MD_TRANSACTION_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
