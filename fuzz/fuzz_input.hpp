#pragma once
// Splits a fuzz input into leading lines (the parameters a target needs: a selector, a
// pattern, a path) and the rest (the body), so seeds stay readable text files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::fuzz {

struct Split {
    std::vector<std::string> lines;
    std::string rest;
};

inline Split split_lines(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Split out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto nl = in.find('\n');
        out.lines.emplace_back(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    }
    out.rest = std::string(in);
    return out;
}

}  // namespace morrowdesk::fuzz
