/*
 * Turns the four embedded byte ranges into strings. Each public function passes its own pair of
 * begin and end symbols to one shared helper, and no state is kept between calls.
 */
#include "app_info_ops/app_info_ops.hpp"

// Defined by the generated embedded_texts.cpp: [begin, end) holds a text's bytes.
extern "C" {
extern const char md_text_help_begin[];
extern const char md_text_help_end[];
extern const char md_text_release_notes_begin[];
extern const char md_text_release_notes_end[];
extern const char md_text_license_begin[];
extern const char md_text_license_end[];
extern const char md_text_oss_begin[];
extern const char md_text_oss_end[];
}

namespace morrowdesk::app_info_ops {

namespace {
// The length is end minus begin, so the bytes need no terminating NUL, and two equal pointers give
// an empty string.
std::string copy_of(const char* begin, const char* end) { return std::string(begin, end); }
}  // namespace

std::string help_text() { return copy_of(md_text_help_begin, md_text_help_end); }

std::string release_notes_text() {
    return copy_of(md_text_release_notes_begin, md_text_release_notes_end);
}

std::string installer_license_text() { return copy_of(md_text_license_begin, md_text_license_end); }

std::string oss_licenses_text() { return copy_of(md_text_oss_begin, md_text_oss_end); }

}  // namespace morrowdesk::app_info_ops
