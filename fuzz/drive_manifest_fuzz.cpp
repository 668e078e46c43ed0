// The Drive manifest reader and its rules: any bytes give a manifest or an error text, never a
// crash; a manifest that passes its rules writes out (file and result forms) and reads back to
// the same manifest, which passes again.

#include "drive_sync/drive_sync.hpp"
#include "fuzz_input.hpp"

namespace ds = morrowdesk::drive_sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto raw = ds::read_drive_manifest(text)) {
        // The rules against some other identity, as a mixed-up collection would bring.
        (void)raw->validate("other-portfolio");
        if (raw->manifest_file_id)
            (void)ds::drive_manifest_file_name(raw->revision, *raw->manifest_file_id);
    }
    auto manifest = ds::DriveManifest::parse_current_json(text);
    if (!manifest) return 0;
    for (const std::string& written :
         {ds::drive_manifest_file_text(*manifest), ds::drive_manifest_result_text(*manifest)}) {
        auto again = ds::DriveManifest::parse_current_json(written);
        if (!again || *again != *manifest) __builtin_trap();
    }
    (void)ds::drive_portfolio_display_filename(*manifest, "Collection");
    return 0;
}
