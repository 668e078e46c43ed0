// Semantic version order: major.minor.patch as numbers, then the pre-release identifiers
// (a release is above its pre-releases; digits-only identifiers compare as numbers and sort
// below the others). Build metadata after "+" plays no part.

#include <algorithm>
#include <charconv>
#include <regex>

#include "base/base.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::updater {
namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // Empty for a release, which `compare_prerelease` relies on.
    std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be consumed and fit 64 bits; 18446744073709551616 gives nullopt, and `parse`
// then refuses the version.
std::optional<std::uint64_t> number(const std::string& s) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::optional<Version> parse(std::string_view text) {
    text = base::trim_ascii_whitespace(text);
    // Static, so the pattern is compiled once. It must match the whole text, so "v1.2.3" and "1.2"
    // are refused. "1.2.3-beta.2+7" puts "beta.2" in group 4, while "+7" is matched but not
    // captured.
    static const std::regex re(
        R"(^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
    Version v;
    auto major = number(m[1].str()), minor = number(m[2].str()), patch = number(m[3].str());
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (m[4].matched) {
        std::string pre = m[4].str();
        std::size_t start = 0;
        while (true) {
            const auto dot = pre.find('.', start);
            // An empty identifier, as in "a..b", is kept; it is not digits-only, so it compares as
            // text.
            v.pre.push_back(
                pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    return v;
}

int sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_identifier(const std::string& a, const std::string& b) {
    const bool da = all_digits(a), db = all_digits(b);
    if (da && db) {
        // Compare long digit runs without overflow: fewer significant digits is smaller.
        auto strip = [](const std::string& s) {
            // "007" becomes "7". For "000" the search returns npos, which `min` turns into the
            // size, so the result is empty and zero ranks below every other number.
            return s.substr(std::min(s.find_first_not_of('0'), s.size()));
        };
        const auto sa = strip(a), sb = strip(b);
        if (sa.size() != sb.size()) return sign(sa.size(), sb.size());
        return sign(sa.compare(sb), 0);
    }
    if (da != db) return da ? -1 : 1;
    return sign(a.compare(b), 0);
}

int compare_prerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // When all shared identifiers are equal, the shorter list is lower: "alpha" comes before
        // "alpha.1".
        if (i >= a.size()) return -1;
        if (i >= b.size()) return 1;
        if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse(a), vb = parse(b);
    if (!va || !vb) return std::nullopt;
    // A nonzero result decides at once, so later parts count only on a tie: 5.10.0 against 5.9.3
    // gives 1 from the minor numbers, 10 and 9.
    if (int c = sign(va->major, vb->major)) return c;
    if (int c = sign(va->minor, vb->minor)) return c;
    if (int c = sign(va->patch, vb->patch)) return c;
    return compare_prerelease(va->pre, vb->pre);
}

}  // namespace morrowdesk::updater
