#include "lib/lib.hpp"

#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::lib {

int run(int /*argc*/, char** /*argv*/) {
    const auto folders = platform::resolve_folders();
    logging::init({.log_dir = folders.log_dir});
    logging::info("app_lib", "Morrowdesk {} application started", platform::PLATFORM_LAYER_NAME);
    return 0;
}

}  // namespace morrowdesk::lib
