#pragma once
// Table helpers: one case reads the same input through the value path and the text path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/codec.hpp"

namespace morrowdesk::models::test {

template <class T>
std::string via_value(const std::string& json) {
    auto r = read_record<T>(nlohmann::json::parse(json));
    return r ? "ok" : r.error();
}

template <class T>
std::string via_text(const std::string& json) {
    auto r = parse_record_text_at<T>(json);
    return r ? "ok" : r.error().message;
}

struct Reader {
    std::string (*value)(const std::string&);
    std::string (*text)(const std::string&);
};
template <class T>
constexpr Reader reader{via_value<T>, via_text<T>};

// The value path gives `value`; the text path gives the same message unless `text` says
// otherwise (keys are visited in document order there, surplus elements are "trailing
// characters", and a few enum shapes are "expected value").
struct Case {
    Reader read;
    std::string input;
    std::string value;
    std::string text = "=";
};

inline void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.read.value(c.input), c.value) << "value path: " << c.input;
        EXPECT_EQ(c.read.text(c.input), c.text == "=" ? c.value : c.text)
            << "text path: " << c.input;
    }
}

}  // namespace morrowdesk::models::test
