// The Clearing Account mirror rule: the booking code and the sample portfolio's generator both
// call it, so a stored mirror and a generated one never differ.

#include "base/base.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {

// Missing figures count as 0. Taxes raise a buy's cost and lower other proceeds: 10 units at 5
// with taxes 2 give a debit of 52 for a buy, a credit of 48 for a sell.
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
        // Taxes above the proceeds flip the side, keeping the amount positive: 5 less 8 becomes a
        // debit of 3.
        out = x < 0 ? MirrorAmount{"debit", -x} : MirrorAmount{"credit", x};
    }
    // Also catches negative zero, and turns a zero buy into a credit.
    if (x == 0.0) out = {"credit", 0.0};
    return out;
}

std::expected<void, std::string> check_transaction_figures(const models::Transaction& tx) {
    MD_TRY(check_stored_figure("quantity", tx.quantity));
    MD_TRY(check_stored_figure("price", tx.price));
    MD_TRY(check_stored_figure("amount", tx.amount));
    MD_TRY(check_stored_figure("taxes", tx.taxes));
    // Two figures within bounds can still have a product beyond them.
    if (tx.quantity && tx.price) {
        MD_TRY(check_stored_figure("units \u00d7 price", *tx.quantity * *tx.price));
    }
    if (tx.type == "buy" || tx.type == "sell" || tx.type == "dividend") {
        MD_TRY(
            check_stored_figure("the Clearing Account amount", mirror_amount(tx.type, tx).amount));
    }
    return {};
}

}  // namespace morrowdesk::native_utils
