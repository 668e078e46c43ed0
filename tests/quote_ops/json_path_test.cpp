/*
 * Checks evaluate_json_path in three ways: a table of queries with the nodes they must select, a
 * list of malformed queries that must be refused with a position, and the RFC 9535 compliance
 * suite read from disk. The evaluator gives back either pointers to the selected nodes or an error
 * text, and the tests copy the nodes into a JSON array to compare them in order. The suite's
 * folder comes from environment variables; without the file the test is skipped, or fails under
 * CI.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quote_ops/quote_ops.hpp"

namespace fs = std::filesystem;
namespace q = morrowdesk::quote_ops;
using Json = nlohmann::ordered_json;

namespace {

// An error is recorded as a test failure here and gives an empty array, so a query that is
// expected to select nothing cannot pass by failing.
Json results_of(std::string_view path, const Json& doc) {
    auto nodes = q::evaluate_json_path(path, doc);
    EXPECT_TRUE(nodes.has_value()) << path << ": " << (nodes ? "" : nodes.error());
    Json out = Json::array();
    if (nodes)
        for (const auto* n : *nodes) out.push_back(*n);
    return out;
}

}  // namespace

TEST(JsonPath, EvaluatesTheSelectorsAndFunctions) {
    const Json doc = Json::parse(R"({
      "data": [{"price": 1, "tag": "a"}, {"price": 2.5, "tag": "bb"}, {"price": 3, "tag": "ccc"}],
      "store": {"book": [{"t": "x", "p": 8}, {"t": "y", "p": 12}], "bike": {"p": 20}},
      "names": {"key with space": 7, "ü": 8}
    })");
    // `data` has three elements, so index -1 is the third and -4 lies before the first; an index
    // out of range selects nothing and is no error. The slice 0:3:2 takes elements 0 and 2, and a
    // step of 0 takes none. `match` has to cover the whole string while `search` looks inside it,
    // so 'c' finds "ccc" only with `search`. Two paths that both select nothing compare as equal,
    // which is why `@.missing == @.other` keeps all three elements.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"$.data[-1].price", "[3]"},
        {"$.data[0].tag", R"(["a"])"},
        {"$.data[5]", "[]"},
        {"$.data[-4]", "[]"},
        {"$.data[1:].price", "[2.5, 3]"},
        {"$.data[::-1].price", "[3, 2.5, 1]"},
        {"$.data[:-1].tag", R"(["a", "bb"])"},
        {"$.data[0:3:2].price", "[1, 3]"},
        {"$.data[0:3:0]", "[]"},
        {"$.data[*].price", "[1, 2.5, 3]"},
        {"$..p", "[8, 12, 20]"},
        {"$.store..p", "[8, 12, 20]"},
        {"$['names']['key with space']", "[7]"},
        {"$.names.ü", "[8]"},
        {R"($["names"]["\u00fc"])", "[8]"},
        {"$.data[?@.price > 2].tag", R"(["bb", "ccc"])"},
        {"$.data[?@.price == 2.5 || @.tag == 'a'].price", "[1, 2.5]"},
        {"$.data[?@.price >= 1 && @.price < 3].price", "[1, 2.5]"},
        {"$.data[?!(@.price == 1)].price", "[2.5, 3]"},
        {"$.data[?length(@.tag) == 2].price", "[2.5]"},
        {"$.store[?count(@.*) == 1]", R"([{"p": 20}])"},
        {"$.data[?match(@.tag, 'b+')].price", "[2.5]"},
        {"$.data[?search(@.tag, 'c')].price", "[3]"},
        {"$.data[?match(@.tag, 'c')].price", "[]"},
        {"$.data[?value(@..tag) == 'a'].price", "[1]"},
        {"$.store.book[?@.p == $.store.book[1].p].t", R"(["y"])"},
        {"$.data[?@.missing == @.other].price", "[1, 2.5, 3]"},
        {"$.data[?@.tag].price", "[1, 2.5, 3]"},
        {"$.data[0, 2].price", "[1, 3]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(results_of(c.path, doc), Json::parse(c.expected)) << c.path;
}

TEST(JsonPath, RefusesInvalidQueriesWithAPosition) {
    // An empty document is enough, because each query must be refused for its own form, whatever
    // the data holds.
    const Json doc = Json::object();
    // Besides broken syntax the list has queries that parse but are ill-typed: `length` used as a
    // condition without a comparison, `count` of a literal, `match` with one argument or compared
    // with true, and `@.*`, which may select several nodes, compared with a number.
    // 9007199254740992 is 2^53, one more than the largest index allowed.
    for (const char* path :
         {"", "$.", "data", " $.a", "$.a ", "$[01]", "$[-0]", "$['a'", "$[?@.a == [1]]",
          "$[?length(@.a)]", "$[?count(1) == 1]", "$[?match(@.a) == true]", "$[?@.* == 1]",
          "$[?foo(@)]", "$[9007199254740992]", "$[?'a']"}) {
        auto r = q::evaluate_json_path(path, doc);
        EXPECT_FALSE(r.has_value()) << path;
        if (!r) {
            EXPECT_NE(r.error().find("at position"), std::string::npos) << r.error();
        }
    }
}

// The JSONPath Compliance Test Suite for RFC 9535, kept beside the project.
TEST(JsonPath, PassesTheComplianceTestSuite) {
    // The testdata variable wins over the source folder. With neither set the root stays empty.
    const char* override_dir = std::getenv("MORROWDESK_TESTDATA_DIR");
    const char* source_dir = std::getenv("MORROWDESK_SOURCE_DIR");
    fs::path root = override_dir ? fs::path(override_dir)
                    : source_dir ? fs::path(source_dir) / ".." / "shared" / "testdata"
                                 : fs::path();
    fs::path file = root / "jsonpath-cts" / "cts.json";
    // The empty root is tested separately, since the file path would otherwise be relative and
    // depend on the working directory.
    if (root.empty() || !fs::is_regular_file(file)) {
        // CI must run the suite; elsewhere the skip shows in ctest's output.
        const char* ci = std::getenv("CI");
        // Just the exact value "true" turns the skip into a failure. FAIL returns from the test,
        // so the skip below is not reached then.
        if (ci != nullptr && std::string_view(ci) == "true")
            FAIL() << "JSONPath compliance suite not found at " << file
                   << " (CI=true: the suite must run)";
        GTEST_SKIP() << "JSONPath compliance suite not found at " << file
                     << " (set MORROWDESK_TESTDATA_DIR to the shared testdata folder)";
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const Json suite = Json::parse(ss.str());
    int checked = 0;
    for (const auto& t : suite.at("tests")) {
        const std::string name = t.at("name").get<std::string>();
        const std::string selector = t.at("selector").get<std::string>();
        if (t.value("invalid_selector", false)) {
            // The document is null, so a refusal can only be due to the selector.
            auto r = q::evaluate_json_path(selector, Json());
            EXPECT_FALSE(r.has_value()) << name << ": " << selector;
        } else {
            auto r = q::evaluate_json_path(selector, t.at("document"));
            if (!r) {
                ADD_FAILURE() << name << ": " << selector << ": " << r.error();
                continue;
            }
            Json got = Json::array();
            for (const auto* n : *r) got.push_back(*n);
            // A case has either one `result` or a list of `results`, any one of which is
            // acceptable, as where the order of an object's members is not fixed.
            if (t.contains("result")) {
                EXPECT_EQ(got, t.at("result")) << name << ": " << selector;
            } else {
                bool any = false;
                for (const auto& alt : t.at("results")) any = any || got == alt;
                EXPECT_TRUE(any) << name << ": " << selector << " gave " << got.dump();
            }
        }
        ++checked;
    }
    // Guards against a suite that is empty or cut short, which would pass without testing much. A
    // valid selector that is refused is not counted, but it has already been reported as a
    // failure.
    EXPECT_GT(checked, 600);
}
