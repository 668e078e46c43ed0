// The one copy of the codec's entry points for the application settings (declared extern in
// models/app_settings_codec.hpp).

#include "models/app_settings_codec.hpp"

namespace morrowdesk::models {

MD_APP_SETTINGS_RECORDS(MD_CODEC_INSTANCE)

}  // namespace morrowdesk::models
