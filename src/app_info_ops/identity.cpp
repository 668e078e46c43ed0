#include "app_info_ops/app_info_ops.hpp"

// The build stamps its own time here (only this file sees the definition, so a new stamp
// recompiles nothing else).
#ifndef MORROWDESK_BUILD_NUMBER_TEXT
#define MORROWDESK_BUILD_NUMBER_TEXT "2612031942"
#endif

namespace morrowdesk::app_info_ops {

namespace {
constexpr std::string_view BUILD_NUMBER = MORROWDESK_BUILD_NUMBER_TEXT;
static_assert(BUILD_NUMBER.size() == 10, "the build number is ten digits YYMMDDHHMM");
}  // namespace

std::string app_version() { return std::string(APP_VERSION); }

std::string build_number() { return std::string(BUILD_NUMBER); }

std::string runtime_platform() { return "linux"; }

std::string bundled_servers_version_key() {
    return std::string(APP_VERSION) + "+" + std::string(BUILD_NUMBER);
}

}  // namespace morrowdesk::app_info_ops
