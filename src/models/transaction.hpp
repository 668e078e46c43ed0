/*
 * Data carriers for a single booking, a rule that repeats one, and the report of an instance made
 * from such a rule. Figures are optional because which of them count depends on the type.
 */
#pragma once
// Bookings and recurring booking rules.

#include <optional>
#include <string>

namespace morrowdesk::models {

struct Transaction {
    std::string id;
    std::string item_id;
    std::string type;
    std::string date;
    std::optional<double> quantity;
    // Absent does not mean the same everywhere: mirror_amount counts a missing price as 0, the
    // cash balance series as 1.
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
    std::optional<std::string> notes;
    // The balance series skips a debit or credit whose mirror is itself a Clearing Account
    // booking, so a transfer is not counted twice.
    std::optional<std::string> mirror_tx_id;
    std::optional<std::string> recurring_id;
    bool operator==(const Transaction&) const = default;
};

struct RecurringTransaction {
    std::string id;
    std::string item_id;
    std::string type;
    std::string frequency;
    std::string start_date;
    std::optional<std::string> end_date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
    std::optional<std::string> notes;
    std::optional<std::string> last_generated_date;
    bool operator==(const RecurringTransaction&) const = default;
};

// Written only.
struct GeneratedRecurringInstance {
    std::string transaction_id;
    std::string item_id;
    std::string item_name;
    std::string tx_type;
    std::string date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
};

}  // namespace morrowdesk::models
