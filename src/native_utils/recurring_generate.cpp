// Booking the due occurrences of recurring templates.

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {

// Books each due occurrence of the given templates and returns a record of what was made, in
// template order and then by date. For every planned date it builds a transaction, hands it to
// book together with the advanced template, and only then moves the caller's template forward. The
// first error ends the run and returns just its text, while templates already advanced keep their
// new last_generated_date.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> generate_due_instances(
    std::vector<models::RecurringTransaction>& templates, const CalendarDate& today,
    const std::unordered_map<std::string, std::string>& item_names,
    const BookRecurringInstance& book) {
    std::vector<models::GeneratedRecurringInstance> made;
    for (models::RecurringTransaction& tmpl : templates) {
        // A step that fails (an unsupported frequency, say) comes after the dates before it:
        // those are booked first, then the run ends with the error.
        const DueOccurrences due = plan_due_occurrences(
            {tmpl.frequency, tmpl.start_date, tmpl.end_date, tmpl.last_generated_date}, today);
        for (const std::string& date : due.dates) {
            models::Transaction tx;
            tx.id = make_provisional_tx_id();
            tx.item_id = tmpl.item_id;
            tx.type = tmpl.type;
            tx.date = date;
            tx.quantity = tmpl.quantity;
            tx.price = tmpl.price;
            tx.amount = tmpl.amount;
            tx.taxes = tmpl.taxes;
            tx.notes = tmpl.notes;
            tx.recurring_id = tmpl.id;

            // The new date goes into a copy, so book receives the transaction and the template
            // state that belongs with it. If booking fails, tmpl still holds the old date and the
            // occurrence stays due.
            models::RecurringTransaction advanced = tmpl;
            advanced.last_generated_date = date;
            MD_TRY(book(tx, advanced));
            // Must follow a successful book: planning starts from this date next time, and setting
            // it earlier would skip an unbooked occurrence.
            tmpl.last_generated_date = date;

            // An item without a known name is shown by its id.
            const auto name = item_names.find(tmpl.item_id);
            models::GeneratedRecurringInstance instance{
                .transaction_id = tx.id,
                .item_id = tmpl.item_id,
                .item_name = name != item_names.end() ? name->second : tmpl.item_id,
                .tx_type = tmpl.type,
                .date = date,
                .quantity = tmpl.quantity,
                .price = tmpl.price,
                .amount = tmpl.amount,
                .taxes = tmpl.taxes,
            };
            logging::info(
                "app_lib::native_utils", "{}",
                recurring_instance_log_message({instance.transaction_id, tmpl.id, instance.item_id,
                                                instance.item_name, instance.tx_type, instance.date,
                                                instance.quantity, instance.price, instance.amount,
                                                instance.taxes}));
            made.push_back(std::move(instance));
        }
        if (due.error) return std::unexpected(*due.error);
    }
    return made;
}

}  // namespace morrowdesk::native_utils
