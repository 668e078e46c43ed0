// The update feed and minisign signature readers: any bytes give an offer, nothing, or an error
// text, never a crash; a signature made of the input never verifies against the fixed key.

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "updater/updater.hpp"

namespace up = morrowdesk::updater;

namespace {
// A public key whose secret half was never kept: nothing the fuzzer writes can be signed by it.
constexpr std::string_view KEY =
    "untrusted comment: minisign public key F05DA322B410DC7F\n"
    "RWR/3BC0IqNd8Ixoocxeh+D8BnkY5elaN9T4xbj0O6lPGdRTgU/ShNI0\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const up::UpdaterConfig config{.endpoint = "", .pubkey = "", .current_version = "5.1.2"};
    if (auto offer = up::read_feed(config, text); offer && *offer) {
        (void)up::metadata_json(**offer).dump();
    }
    // First line: the signed bytes; the rest: the signature file (text or Base64).
    auto split = morrowdesk::fuzz::split_lines(data, size, 1);
    if (up::verify_minisign(split.lines[0], split.rest, KEY)) __builtin_trap();
    (void)up::compare_versions(split.lines[0], split.rest);
    return 0;
}
