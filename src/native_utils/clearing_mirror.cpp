// The Clearing Account mirror rule: the booking code and the sample portfolio's generator both
// call it, so a stored mirror and a generated one never differ.

#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {

MirrorAmount mirror_amount(std::string_view source_type, const models::Transaction& source) {
    const double q = source.quantity.value_or(0.0);
    const double p = source.price.value_or(0.0);
    const double a = source.amount.value_or(0.0);
    const double t = source.taxes.value_or(0.0);
    MirrorAmount out;
    double x = 0.0;
    if (source_type == "buy") {
        x = q * p + t;
        out = {"debit", x};
    } else {
        x = source_type == "sell" ? q * p - t : a - t;
        out = x < 0 ? MirrorAmount{"debit", -x} : MirrorAmount{"credit", x};
    }
    if (x == 0.0) out = {"credit", 0.0};
    return out;
}

}  // namespace morrowdesk::native_utils
