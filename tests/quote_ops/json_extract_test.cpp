/*
 * Runs small JSON bodies through extract_quote_fields with a server in the json_path selector
 * mode, and checks the price, its text form and the exact error messages. json_server supplies a
 * configuration with just the price path filled in; a test that needs more paths assigns them on
 * the returned server before extracting. The price table covers what happens once a path is tried,
 * the next test covers bodies and configurations that fail earlier, and the last shows that
 * optional fields drop out quietly while a bad price stops the quote.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quote_ops/quote_ops.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// The path is passed on exactly as given, blanks included, because some cases test how blanks are
// treated. The four paths after the price start out empty.
m::QuoteServer json_server(std::string price, std::string format = "en-US") {
    m::QuoteServer s;
    s.selector_mode = m::QuoteSelectorMode::json_path;
    s.number_format = std::move(format);
    s.json_path = m::QuoteJsonPath{std::move(price), {}, {}, {}, {}};
    return s;
}

}  // namespace

TEST(JsonPathExtraction, PriceCases) {
    // An empty `price` means the case must be refused, and `error` then holds the complete
    // message, so a change of wording in the extractor has to be made here too.
    struct Case {
        const char* name;
        const char* body;
        const char* path;
        const char* format;
        std::optional<double> price;
        std::optional<std::string> raw;
        std::optional<std::string> error;
    };
    const std::optional<std::string> none;
    // `raw` is the converted number written out again, not the source text: 1e21 becomes 22 digits
    // and "12,50" becomes 12.5 under de-DE. Under en-US the comma counts as grouping and is
    // dropped, which gives 1250 and no error. Positions in messages count from 0: "$.price[" has 8
    // characters, so position 8 is the end of the query.
    const Case cases[] = {
        {"number", R"({"price": 12.5})", "$.price", "en-US", 12.5, "12.5", none},
        {"whole number", R"({"price": 100})", "$.price", "en-US", 100.0, "100", none},
        {"huge number written out", R"({"price": 1e21})", "$.price", "en-US", 1e21,
         "1000000000000000000000", none},
        {"small number", R"({"price": 0.5})", "$.price", "en-US", 0.5, "0.5", none},
        {"de-DE string", R"({"price": "12,50"})", "$.price", "de-DE", 12.5, "12.5", none},
        {"en-US string drops the comma", R"({"price": "12,50"})", "$.price", "en-US", 1250.0,
         "1250", none},
        {"last element", R"({"data": [{"price": 1}, {"price": 2.25}]})", "$.data[-1].price",
         "en-US", 2.25, "2.25", none},
        {"filter", R"({"q": [{"s": "A", "p": 3}, {"s": "B", "p": 4}]})", "$.q[?@.s == 'B'].p",
         "en-US", 4.0, "4", none},
        {"leading space in a string", R"({"price": " 12.5"})", "$.price", "en-US", std::nullopt,
         none, "JSONPath value could not be converted to a number"},
        {"suffix in a string", R"({"price": "1.5K"})", "$.price", "en-US", std::nullopt, none,
         "JSONPath value could not be converted to a number"},
        {"null", R"({"price": null})", "$.price", "en-US", std::nullopt, none,
         "JSONPath must resolve to a scalar number or numeric string"},
        {"object", R"({"price": {"v": 1}})", "$.price", "en-US", std::nullopt, none,
         "JSONPath must resolve to a scalar number or numeric string"},
        {"zero", R"({"price": 0})", "$.price", "en-US", std::nullopt, none,
         "Extracted quote price must be greater than 0"},
        {"negative string", R"({"price": "-3"})", "$.price", "en-US", std::nullopt, none,
         "Extracted quote price must be greater than 0"},
        {"two nodes", R"({"items": [{"price": 1}, {"price": 2}]})", "$.items[*].price", "en-US",
         std::nullopt, none, "JSONPath must resolve to exactly one value (found 2)"},
        {"no node", R"({"price": 1})", "$.missing", "en-US", std::nullopt, none,
         "JSONPath must resolve to exactly one value (found 0)"},
        {"blank path", R"({"price": 1})", "   ", "en-US", std::nullopt, none,
         "Required price JSONPath is empty"},
        {"path not trimmed for evaluation", R"({"price": 1})", " $.price", "en-US", std::nullopt,
         none, "Invalid JSONPath: query must start with '$' at position 0"},
        {"invalid path", R"({"price": 1})", "$.price[", "en-US", std::nullopt, none,
         "Invalid JSONPath: expected a selector at position 8"},
    };
    for (const auto& c : cases) {
        auto r = q::extract_quote_fields(c.body, json_server(c.path, c.format));
        EXPECT_EQ(r.price, c.price) << c.name;
        EXPECT_EQ(r.raw, c.raw) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        // A failure at the path or its value puts the same text in both error fields. A body that
        // does not parse differs: there `error` is general and `selector_error` has the detail.
        EXPECT_EQ(r.selector_error, c.error) << c.name;
        EXPECT_EQ(r.selector_result,
                  c.price ? std::optional<std::string>("JSONPath matched") : std::nullopt)
            << c.name;
    }
}

TEST(JsonPathExtraction, DocumentAndConfigurationFailures) {
    auto s = json_server("$.price");
    auto r = q::extract_quote_fields("<html><body>1</body></html>", s);
    EXPECT_EQ(r.error, "Invalid JSON response");
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(r.selector_error);
    EXPECT_TRUE(r.selector_error->starts_with("Invalid JSON: ")) << *r.selector_error;
    // The prefix and the place are checked rather than the whole text, which leaves the parser's
    // own wording free to change.
    EXPECT_NE(r.selector_error->find("line 1 column"), std::string::npos) << *r.selector_error;

    // A number beyond the double range never reaches the path: the reader refuses it.
    r = q::extract_quote_fields(R"({"price": 1e400})", s);
    EXPECT_EQ(r.error, "Invalid JSON response");

    // Anything but whitespace after the first complete value spoils the body; the call after this
    // one shows that blanks and newlines around it do no harm.
    r = q::extract_quote_fields(R"( {"price": 1} x)", s);
    EXPECT_EQ(r.error, "Invalid JSON response");
    r = q::extract_quote_fields(" \n{\"price\": 1}\n ", s);
    EXPECT_EQ(r.price, 1.0);

    // The body is valid here, so the error comes from the missing configuration alone, and neither
    // selector field is filled.
    s.json_path.reset();
    r = q::extract_quote_fields(R"({"price": 1})", s);
    EXPECT_EQ(r.error, "JSONPath configuration is missing");
    EXPECT_FALSE(r.selector_error);
    EXPECT_FALSE(r.selector_result);
}

TEST(JsonPathExtraction, OptionalFieldsNeverFailTheQuote) {
    auto s = json_server("$.p");
    s.json_path->open = "$.none";    // nothing
    s.json_path->low = "$.pair[*]";  // two nodes
    s.json_path->high = "$.text";    // does not convert
    s.json_path->volume = "$.v";
    // Each optional path fails in its own way, noted above, and leaves its field empty without an
    // error. The price 5 and the volume -2 still come through.
    auto r = q::extract_quote_fields(R"({"p": 5, "pair": [1, 2], "text": "x", "v": -2})", s);
    EXPECT_EQ(r.price, 5.0);
    EXPECT_FALSE(r.open);
    EXPECT_FALSE(r.low);
    EXPECT_FALSE(r.high);
    EXPECT_EQ(r.volume, -2.0);  // need not be positive
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.selector_error);

    s.json_path->open = "$.v[";  // an invalid optional path is dropped too
    s.json_path->price = "$.p";
    // The body does hold a volume of 3, so an empty `volume` shows that the refused price of 0
    // ended the extraction.
    r = q::extract_quote_fields(R"({"p": 0, "v": 3})", s);
    EXPECT_EQ(r.error, "Extracted quote price must be greater than 0");
    EXPECT_FALSE(r.volume);  // the other paths are not evaluated after a refused price

    auto doc = nlohmann::ordered_json::parse(R"({"a": "1"})");
    // `value()` throws when the call reports an error, so these lines check two things at once:
    // that the call succeeded and what it found. With `false` as the last argument a blank path or
    // one without a match is a success with no number, whereas the price path is refused for both.
    EXPECT_EQ(q::extract_json_path_fields(doc, "en-US", " ", false).value(), std::nullopt);
    EXPECT_EQ(q::extract_json_path_fields(doc, "en-US", "$.b", false).value(), std::nullopt);
    EXPECT_EQ(q::extract_json_path_fields(doc, "en-US", "$.a", false).value(), 1.0);
}
