#pragma once
// Private to quote_ops: one compiled PCRE2 pattern (UTF, UCP, JIT when the platform has it) with
// a match limit, so a user's pattern cannot stall a quote run on a hostile page.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::quote_ops::detail {

class Regex {
public:
    // Nothing when the pattern does not compile. `extra_options` are PCRE2 compile options.
    static std::optional<Regex> compile(std::string_view pattern, std::uint32_t extra_options = 0);

    // The groups of the first match (index 0 = whole match); a group that took no part is
    // nothing. Nothing at all when there is no match, or the match limit was reached.
    using Groups = std::vector<std::optional<std::string_view>>;
    std::optional<Groups> search(std::string_view subject) const;

    // Number of the group with this exact name, if the pattern has one.
    std::optional<std::size_t> group_number(std::string_view name) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    Regex() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morrowdesk::quote_ops::detail
