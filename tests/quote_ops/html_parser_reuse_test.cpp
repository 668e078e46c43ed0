// The HTML and selector parser objects are kept per thread and reused: what one page or selector
// leaves behind must not change what the next one reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/retrieval.hpp"
#include "quote_ops/extract_internal.hpp"
#include "quote_ops/quote_ops.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// Pages that drive the parser through its unusual modes, and one above the size after which a
// parse tree is not kept.
std::vector<std::string> pages() {
    std::string large = "<table>";
    while (large.size() < 40 * 1024) large += "<tr><td>Row</td><td>1.5</td></tr>";
    return {
        "<!doctype html><table><tr><td>Price</td><td>12.5</td></tr></table><p>Note</p>",
        "   \n<html>   <body><p class=v>7</p>tail text<spa",
        "<table><b>foster</b><tr><td>Price<td>3</table><p>after",
        "<frameset><frame></frameset><p>ignored",
        "<template><p>inside</p></template><p>outside 9</p>",
        "<plaintext><p>not a tag</p>",
        "<svg><p>out of svg</p><title>t</title></svg><math><mi>x</mi></math>",
        "<script>var a = '<p>';</script><p>5</p><!-- comment",
        "<p>\0null\0<td>stray cell<select><option>1<option>2</select>",
        "",
        large,
    };
}

const std::vector<m::HtmlFieldRule> RULES = {
    {"price", "div[", std::nullopt},  // refused: the selector parser is reused after an error
    {"whole", "html", std::nullopt}, {"cells", "td:nth-child(2), p", std::nullopt},
    {"bar", "a||b", std::nullopt},   {"open", "p.v, title", std::nullopt},
};
const std::vector<m::TableRowRule> TABLE_RULES = {{"price", "price", 1, std::nullopt},
                                                  {"high", "row", 1, std::nullopt}};

// Everything the rules read from a page, flattened for comparison.
std::vector<std::string> read(const std::string& page) {
    std::vector<std::string> out;
    for (const auto& r : q::extract_html_rules(page, RULES, "en-US"))
        out.push_back(r.field + "|" + r.cell_text.value_or("-") + "|" + r.error.value_or("-"));
    auto table = q::extract_table_rules(page, std::nullopt, TABLE_RULES, "en-US");
    if (!table) {
        out.push_back("table|" + table.error());
    } else {
        for (const auto& r : *table)
            out.push_back(r.field + "|" + r.matched_label.value_or("-") + "|" +
                          r.cell_text.value_or("-") + "|" + r.error.value_or("-"));
    }
    return out;
}

template <class F>
void in_new_thread(F f) {
    std::thread t(f);
    t.join();
}

}  // namespace

TEST(HtmlParserReuse, EveryPageReadsTheSameAfterAnyOther) {
    const auto all = pages();
    std::vector<std::vector<std::string>> fresh(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        in_new_thread([&] { fresh[i] = read(all[i]); });  // a new thread has no parser yet
    for (std::size_t a = 0; a < all.size(); ++a) {
        in_new_thread([&] {
            (void)read(all[a]);
            for (std::size_t b = 0; b < all.size(); ++b)
                EXPECT_EQ(read(all[b]), fresh[b]) << "page " << b << " after page " << a;
        });
    }
    // The same thread again, from the main thread's parser objects.
    EXPECT_EQ(read(all[0]), fresh[0]);
}

// White space the parser ignores before the content is removed before parsing (the engine
// copies between overlapping memory when it merges text into text it trimmed); the text of the
// page stays as it was.
TEST(HtmlParserReuse, WhiteSpaceBeforeTheContent) {
    struct Case {
        std::string page;
        std::string text;  // of <html>
    };
    const std::vector<Case> cases = {
        {"           e<hxxxxxxxxx", "ehxxxxxxxxx"},  // the engine's reading of an unfinished tag
        {"\xEF\xBB\xBF \n<p>5</p>",
         "\xEF\xBB\xBF 5"},  // the engine reads a byte order mark as text
        {"\n<!DOCTYPE html>\n<!-- c -->\r\n<HTML lang=en>\n</x>\t<p>5</p>tail<th>La<1t",
         "5 tailLa<1t"},
        {"<!--> <!---> <!-- a -- > b --> <?x?> e", "e"},
        {"<html a='>' b=\"x > y\" c = '>'>  e f", "e f"},
        {"<html a=>  e", "e"},
        {"</p a='>'> e", "e"},
        {"<head> <title> t </title> </head> <p> 5 </p>", "t 5"},
        {"</br> x", "x"},
        {"<htmlx> e", "e"},
        {"<!-- open  e", ""},
        {"<! x > y", "y"},
    };
    for (const auto& c : cases) {
        auto records = q::extract_html_rules(c.page, {{"t", "html", std::nullopt}}, "en-US");
        EXPECT_EQ(records.at(0).cell_text, c.text) << c.page;
    }
}

// A parse tree takes tens of times its page: large pages are parsed one at a time across
// threads (ten big pages of a run never hold ten trees), and a document inside another on the
// same thread never waits for itself.
TEST(HtmlParseBudget, LargePagesWaitForEachOtherButNotForThemselves) {
    namespace d = morrowdesk::quote_ops::detail;
    const std::string big(9 * 1024 * 1024, 'x');
    auto first = std::make_unique<d::HtmlDocument>(big);
    { d::HtmlDocument nested(big); }  // same thread: passes while the first is held

    std::atomic<bool> parsed{false};
    std::thread other([&] {
        d::HtmlDocument second(big);
        parsed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(parsed) << "a second large tree was built while the first was held";
    first.reset();
    other.join();
    EXPECT_TRUE(parsed);
}
