// The one copy of the codec's entry points for the models' records (declared extern in
// models/codec.hpp), so the modules that read and write them do not compile the codec again.

#include "models/codec.hpp"

namespace morrowdesk::models {

#define MD_CODEC_INSTANCE(R) MD_CODEC_ENTRY_POINTS(, R) MD_CODEC_ENTRY_POINTS(, std::vector<R>)
MD_MODELS_RECORDS(MD_CODEC_INSTANCE)
#undef MD_CODEC_INSTANCE

}  // namespace morrowdesk::models
