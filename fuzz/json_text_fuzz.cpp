// The positioned JSON text reader and the record tables on top of it: any bytes give a value
// or a positioned failure, never a crash, and what was read writes back and reads again.

#include "fuzz_input.hpp"
#include "models/app_settings_codec.hpp"
#include "models/codec.hpp"
#include "models/holding_codec.hpp"
#include "models/item_codec.hpp"
#include "models/quote_codec.hpp"
#include "models/sidecar_codec.hpp"
#include "models/transaction_codec.hpp"

namespace models = morrowdesk::models;

namespace {

template <class T>
void read_as(std::string_view text) {
    auto r = models::parse_record_text_at<T>(text);
    if (!r) (void)r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = models::parse_json_text(text);
    if (value) {
        // Whatever was accepted is valid JSON: it must write and read back to the same value.
        const std::string written = value->dump();
        auto again = models::parse_json_text(written);
        if (!again || *again != *value) __builtin_trap();
    } else {
        (void)value.error().display();
    }
    read_as<models::InvestmentItem>(text);
    read_as<models::Transaction>(text);
    read_as<models::RecurringTransaction>(text);
    read_as<models::QuoteHistoryRowIn>(text);
    read_as<models::SplitApplyPayload>(text);
    read_as<models::AppSettings>(text);
    read_as<models::JsSidecarRequest>(text);
    (void)models::to_valid_utf8(text);
    return 0;
}
