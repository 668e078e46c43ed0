/*
 * A single value struct in which std::optional keeps "not set" apart from an empty string.
 */
#pragma once
// The investment item record (models/records.hpp has every record).

#include <optional>
#include <string>

namespace morrowdesk::models {

struct InvestmentItem {
    std::string id;
    std::string symbol;
    std::string name;
    std::string category;
    std::optional<std::string> color;
    std::optional<std::string> note;
    std::optional<std::string> server_id;
    std::optional<std::string> import_server_id;
    std::optional<std::string> import_symbol;
    std::optional<std::string> statistics_server_id;
    std::optional<std::string> statistics_symbol;
    bool currency_conversion_enabled = false;
    std::optional<std::string> currency_conversion_item_id;
    bool is_system = false;
    // Compares member by member, so new members join in automatically; an unset note differs from
    // a note holding "".
    bool operator==(const InvestmentItem&) const = default;
};

}  // namespace morrowdesk::models
