// The page-rendering sidecar's response reader (its whole standard output, object or array
// form): any bytes give a response or an error text, never a crash; a response read writes
// back and reads again to the same response.

#include <cmath>

#include "fuzz_input.hpp"
#include "models/codec.hpp"
#include "models/sidecar_codec.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace models = morrowdesk::models;
namespace sr = morrowdesk::sidecar_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto response = sr::parse_js_sidecar_response(text);
    if (!response) return 0;
    const std::string written = models::write_record(*response);
    auto again = sr::parse_js_sidecar_response(written);
    if (!again) __builtin_trap();
    // A number too large for a double reads as infinite and is written as null (absent).
    auto finite = *response;
    for (auto* v : {&finite.price, &finite.open, &finite.low, &finite.high, &finite.volume})
        if (*v && !std::isfinite(**v)) v->reset();
    if (*again != finite) __builtin_trap();
    return 0;
}
