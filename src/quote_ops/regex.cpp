// Compiles a pattern once with PCRE2 and then searches subjects with it under fixed limits.
// Compile fills an Impl that owns the PCRE2 handles, and the const methods only read it. The width
// macro selects the 8-bit API and must come before pcre2.h.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quote_ops/regex.hpp"

#include <pcre2.h>

namespace morrowdesk::quote_ops::detail {

namespace {
// Enough for any sensible price pattern; a catastrophic backtracker gives up instead of
// blocking one of the run's download permits for minutes.
constexpr std::uint32_t MATCH_LIMIT = 2'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 10'000;
}  // namespace

// Owns both handles; either may be null if setup stopped early.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

// These stand below Impl because unique_ptr needs its complete type. A moved-from Regex has no
// Impl and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex> Regex::compile(std::string_view pattern, std::uint32_t extra_options) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_options, &error_code,
                      &error_offset, nullptr);
    if (!code) return std::nullopt;
    Regex r;
    r.impl_ = std::make_unique<Impl>();
    r.impl_->code = code;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // interpreted matching when JIT is unavailable
    r.impl_->context = pcre2_match_context_create(nullptr);
    // Without a context the search still runs, under PCRE2's default limits.
    if (r.impl_->context) {
        pcre2_set_match_limit(r.impl_->context, MATCH_LIMIT);
        pcre2_set_depth_limit(r.impl_->context, DEPTH_LIMIT);
    }
    return r;
}

// The groups are views into subject, which must outlive them.
std::optional<Regex::Groups> Regex::search(std::string_view subject) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!data) return std::nullopt;
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         0, 0, data, impl_->context);
    if (rc < 0) {
        pcre2_match_data_free(data);
        return std::nullopt;
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    Groups groups(count + 1);
    // rc is the highest matched group plus one: with three groups and only the first matched, rc
    // is 2 and entries 2 and 3 stay empty.
    for (std::uint32_t i = 0; i <= count && static_cast<int>(i) < rc; ++i) {
        // A skipped group below the highest matched one.
        if (ov[2 * i] == PCRE2_UNSET) continue;
        groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    pcre2_match_data_free(data);
    return groups;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a terminated name, which a string_view does not promise.
    std::string n(name);
    int number =
        pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (number <= 0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

}  // namespace morrowdesk::quote_ops::detail
