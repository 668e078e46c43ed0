/*
 * Feeds small or generated pages to the HTML field rules and checks the price, raw text and error
 * texts that come back. Most tests build a server with html_rule and html_server and pass it to
 * extract_quote_fields, which yields one quote; others call extract_html_rules for one record per
 * rule, or build HtmlDocument directly to watch a parse stop early. The first half covers
 * selecting, pattern matching and number conversion on the shared HTML_PAGE. The second half
 * covers the limits on nesting depth, memory and time, and cancellation, with pages built to fall
 * on a chosen side of each limit. Where table mode shares a limit, the same page is run through
 * both modes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "models/retrieval.hpp"
#include "platform/platform.hpp"
#include "quote_ops/extract_internal.hpp"
#include "quote_ops/quote_ops.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// The tests depend on the order of the spans as well as their classes: .n42 is the fifth child of
// #quote, which span:nth-child(5) relies on, and .last stands before .n42, which decides the
// selector list case. Add new spans after the ones that are there, or those expectations shift.
// The class names also must stay unique except for price, whose two spans show that the first one
// is taken.
const std::string HTML_PAGE = R"(<!doctype html><html><head><title>Quote</title>
<style>.x{}</style></head><body>
<div id="quote" class="box">
  <span class="price">Price: 1,234.50 USD</span>
  <span class="price">999</span>
  <span class="de">Price: 1.234,50 USD</span>
  <span class="last">Last: 12.5</span>
  <span class="n42">42</span>
  <span class="zero">0</span><span class="neg">-5</span><span class="pct">12%</span>
  <span class="kilo">1.5K</span>
  <span class="blank">  &#160; </span>
  <span class="split"><b>1</b><i>2</i></span>
  <span class="multi">line one
    line two</span>
  <!-- <span class="commented">77</span> -->
  <span class="withcomment">5<!-- 6 -->7</span>
  <span class="open">10.5</span><span class="low">9</span><span class="high">11</span>
  <span class="vol">12,345</span>
</div>
<script>var quote = 5;</script>
</body></html>)";

// Without a pattern the whole text of the selected element goes to number conversion, so "Price:
// 1,234.50 USD" fails where "42" passes.
m::HtmlFieldRule html_rule(std::string field, std::string selector,
                           std::optional<std::string> regex = std::nullopt) {
    return m::HtmlFieldRule{std::move(field), std::move(selector), std::move(regex)};
}

// The server starts in html mode. Tests of the other modes change selector_mode on the returned
// object and fill in the table fields themselves.
m::QuoteServer html_server(std::vector<m::HtmlFieldRule> rules, std::string format = "en-US") {
    m::QuoteServer s;
    s.name = "test";
    s.selector_mode = m::QuoteSelectorMode::html;
    s.html_rules = std::move(rules);
    s.number_format = std::move(format);
    return s;
}

}  // namespace

// One case per behaviour of an HTML rule: what the price rule reads and how the extraction
// reports it.
TEST(HtmlRules, PriceExtractionCases) {
    // The two error fields separate the stages of a failure. When the rule is missing, or its
    // selector or pattern yields no text, both carry the same message; when text was found but is
    // no usable price, only error is set and raw keeps the text that was refused.
    struct Case {
        const char* name;
        std::vector<m::HtmlFieldRule> rules;
        const char* format;
        std::optional<double> price;
        std::optional<std::string> raw;
        std::optional<std::string> error;
        std::optional<std::string> selector_error;
    };
    const std::optional<std::string> none;
    // In "named group wins over group 1" the pattern meets "Last: 12.5": group 1 is "Last" and the
    // group named price is "12.5", so 12.5 is read. In "group 1 took no part" the optional x is
    // absent from "42", so group 1 is unset and the whole match stands in for it. A pattern is
    // trimmed before use but a field name is not, which is why "price " counts as no price rule at
    // all.
    const std::vector<Case> cases = {
        {"first match in document order, no pattern",
         {html_rule("price", ".price")},
         "en-US",
         std::nullopt,
         "Price: 1,234.50 USD",
         "Number parse failed",
         none},
        {"pattern picks group 1",
         {html_rule("price", ".price", R"(Price:\s*([\d.,]+))")},
         "en-US",
         1234.5,
         "1,234.50",
         none,
         none},
        {"de-DE separators",
         {html_rule("price", ".de", R"(Price:\s*([\d.,]+))")},
         "de-DE",
         1234.5,
         "1.234,50",
         none,
         none},
        {"named group wins over group 1",
         {html_rule("price", ".last", R"((\w+): (?<price>[\d.]+))")},
         "en-US",
         12.5,
         "12.5",
         none,
         none},
        {"group 1 took no part: whole match",
         {html_rule("price", ".n42", R"((x)?\d+)")},
         "en-US",
         42.0,
         "42",
         none,
         none},
        {"pattern is trimmed",
         {html_rule("price", ".n42", "  \\d+  ")},
         "en-US",
         42.0,
         "42",
         none,
         none},
        {"dot matches a line break",
         {html_rule("price", ".multi", "one.(line)")},
         "en-US",
         std::nullopt,
         "line",
         "Number parse failed",
         none},
        {"'Close' is the price rule",
         {html_rule("Close", ".n42")},
         "en-US",
         42.0,
         "42",
         none,
         none},
        {"'price ' is not",
         {html_rule("price ", ".n42")},
         "en-US",
         std::nullopt,
         none,
         "HTML rule for price is missing",
         "HTML rule for price is missing"},
        {"zero refused",
         {html_rule("price", ".zero")},
         "en-US",
         std::nullopt,
         "0",
         "Extracted quote price must be greater than 0",
         none},
        {"negative refused",
         {html_rule("price", ".neg")},
         "en-US",
         std::nullopt,
         "-5",
         "Extracted quote price must be greater than 0",
         none},
        {"percent has no effect", {html_rule("price", ".pct")}, "en-US", 12.0, "12%", none, none},
        {"scale suffix", {html_rule("price", ".kilo")}, "en-US", 1500.0, "1.5K", none, none},
        {"no rules",
         {},
         "en-US",
         std::nullopt,
         none,
         "HTML rule for price is missing",
         "HTML rule for price is missing"},
        {"blank element",
         {html_rule("price", ".blank")},
         "en-US",
         std::nullopt,
         none,
         "Selected value is empty",
         "Selected value is empty"},
        {"selector required",
         {html_rule("price", "  ")},
         "en-US",
         std::nullopt,
         none,
         "CSS selector is required",
         "CSS selector is required"},
        {"selector does not parse",
         {html_rule("price", "div[")},
         "en-US",
         std::nullopt,
         none,
         "Invalid CSS selector",
         "Invalid CSS selector"},
        {"selector finds nothing",
         {html_rule("price", ".nothing")},
         "en-US",
         std::nullopt,
         none,
         "Selector not found",
         "Selector not found"},
        {"pattern does not compile",
         {html_rule("price", ".n42", "(")},
         "en-US",
         std::nullopt,
         none,
         "Invalid regex",
         "Invalid regex"},
        {"pattern finds nothing",
         {html_rule("price", ".n42", "[a-z]+")},
         "en-US",
         std::nullopt,
         none,
         "Regex no match",
         "Regex no match"},
        {"comments are no text",
         {html_rule("price", ".withcomment")},
         "en-US",
         57.0,
         "5 7",
         none,
         none},
        {"script text counts",
         {html_rule("price", "script", R"(\d+)")},
         "en-US",
         5.0,
         "5",
         none,
         none},
        {"selector list answers in document order",
         {html_rule("price", ".n42, .last")},
         "en-US",
         std::nullopt,
         "Last: 12.5",
         "Number parse failed",
         none},
        {"descendant and attribute selectors",
         {html_rule("price", "div#quote > span[class=kilo]")},
         "en-US",
         1500.0,
         "1.5K",
         none,
         none},
        {"pseudo-class selectors",
         {html_rule("price", "#quote span:nth-child(5)")},
         "en-US",
         42.0,
         "42",
         none,
         none},
    };
    for (const auto& c : cases) {
        // Each case gets its own server, so a failing rule in one case cannot reach the next.
        auto r = q::extract_quote_fields(HTML_PAGE, html_server(c.rules, c.format));
        EXPECT_EQ(r.price, c.price) << c.name;
        EXPECT_EQ(r.raw, c.raw) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.selector_error, c.selector_error) << c.name;
        // A result has a price or an error, never both and never neither; callers can test either
        // one.
        EXPECT_EQ(r.price.has_value(), !r.error.has_value()) << c.name;
        // The length is that of the page in bytes and is reported even when the rule failed or
        // there were no rules.
        EXPECT_EQ(r.body_length, HTML_PAGE.size());
    }
}

TEST(HtmlRules, OtherFieldsAndSelectorResult) {
    // A failing open rule neither fails the quote nor shows in the selector result.
    auto r = q::extract_quote_fields(
        HTML_PAGE, html_server({html_rule("open", ".nothing"), html_rule("price", ".n42")}));
    // The failing open rule stands first in the list, so this also shows that an earlier failure
    // does not end the run before the price rule.
    EXPECT_EQ(r.price, 42.0);
    EXPECT_FALSE(r.open);
    EXPECT_FALSE(r.error);
    // Only the text of the price rule appears here; the failed rule adds neither a line nor an
    // empty one.
    EXPECT_EQ(r.selector_result, "42");

    // Only the first rule of a name counts, even when it failed.
    r = q::extract_quote_fields(
        HTML_PAGE, html_server({html_rule("price", ".n42"), html_rule("OPEN", ".nothing"),
                                html_rule("open", ".open"), html_rule("min", ".low"),
                                html_rule("High", ".high"), html_rule("volume", ".vol"),
                                html_rule("low", ".zero")}));
    // Field names match without regard to case, so OPEN is the first open rule. It found nothing,
    // and the later open rule, which would have given 10.5, does not replace it.
    EXPECT_FALSE(r.open);
    // "min" is another name for low. It comes before the rule named low, so 9 is kept and the 0 of
    // the later rule is ignored.
    EXPECT_EQ(r.low, 9.0);
    EXPECT_EQ(r.high, 11.0);
    EXPECT_EQ(r.volume, 12345.0);
    // The selector result lists the text of each rule that succeeded, in rule order, whether or
    // not its field was filled: 10.5 and 0 are here although open is empty and low is 9. The
    // failed OPEN rule leaves no gap.
    EXPECT_EQ(r.selector_result, "42\n10.5\n9\n11\n12,345\n0");

    // Zero and negative values pass for the other fields.
    r = q::extract_quote_fields(
        HTML_PAGE, html_server({html_rule("price", ".n42"), html_rule("open", ".neg")}));
    // The check for a value above 0 applies to the price alone; the same .neg element is refused
    // when the price rule selects it.
    EXPECT_EQ(r.open, -5.0);

    // Without a price rule nothing else is filled.
    r = q::extract_quote_fields(HTML_PAGE, html_server({html_rule("open", ".open")}));
    // The open rule by itself would read 10.5, but a missing price ends the extraction before
    // other fields or the selector result are set.
    EXPECT_FALSE(r.selector_result);
    EXPECT_FALSE(r.open);
}

TEST(HtmlRules, MatchRecordsAndTextNormalisation) {
    auto records = q::extract_html_rules(
        HTML_PAGE,
        {html_rule("a", ".split"), html_rule("b", ".multi"), html_rule("c", ".blank"),
         html_rule("d", ".pct"), html_rule("e", ".n42", "[a-z]")},
        "en-US");
    // The checks below index into the records, so a wrong count has to end the test here.
    ASSERT_EQ(records.size(), 5u);
    // The texts of separate nodes are joined with a space, so <b>1</b><i>2</i> reads "1 2" and not
    // "12". The same joining gives "5 7" around a comment in the price cases.
    EXPECT_EQ(records[0].cell_text, "1 2");
    // An HTML rule has no row label of its own, so the record shows its selector there, and
    // matched_label stays unset.
    EXPECT_EQ(records[0].row_label, ".split");
    EXPECT_FALSE(records[0].matched_label);
    EXPECT_EQ(records[1].cell_text, "line one line two");
    EXPECT_EQ(records[1].raw, "line one line two");
    EXPECT_FALSE(records[1].value);
    EXPECT_FALSE(records[1].error);  // an unconverted text is not a failed rule
    // The element was found, so its text is present but empty: the no-break space counts as white
    // space and is trimmed away. Having no raw value is what tells this apart from an element with
    // content.
    EXPECT_EQ(records[2].cell_text, "");
    EXPECT_FALSE(records[2].raw);
    EXPECT_TRUE(records[3].is_percent);
    // The percent sign is reported in is_percent and does not scale the value: 12% is 12, not
    // 0.12.
    EXPECT_EQ(records[3].value, 12.0);
    // The cell text is kept when the pattern fails, so a user can see what the pattern was tried
    // on.
    EXPECT_EQ(records[4].cell_text, "42");
    EXPECT_EQ(records[4].error, "Regex no match");
    EXPECT_FALSE(records[4].is_percent);

    // The bytes E2 80 83 are an em space and C2 A0 a no-break space in UTF-8. Both are treated
    // like ASCII white space: runs at either end go, and the tab, line break and space between the
    // letters become one space.
    EXPECT_EQ(q::collapse_white_space("\xE2\x80\x83 a\t\n b\xC2\xA0 "), "a b");
}

TEST(HtmlRules, BrokenMarkupIsRepairedAndHostilePatternsStop) {
    // Missing closing tags and a stray end tag still parse the way browsers repair them.
    const std::string broken = "<div><p class=v>3.25<p class=w>4</span></div";
    // The second <p> closes the first, so p.v holds 3.25 alone. Were the paragraphs nested, its
    // text would also contain the 4.
    auto r = q::extract_quote_fields(broken, html_server({html_rule("price", "p.v")}));
    EXPECT_EQ(r.price, 3.25);

    // A pattern that backtracks without end gives up at the match limit instead of hanging.
    const std::string text(40, 'a');
    // The "!" after the 40 letters keeps $ from ever matching, so the pattern would try every way
    // of splitting the letters between the inner and the outer repeat, a number that doubles with
    // each letter. Reaching the match limit is reported like an ordinary miss.
    auto slow = q::extract_quote_fields("<b>" + text + "!</b>",
                                        html_server({html_rule("price", "b", "(a+)+$")}));
    EXPECT_EQ(slow.error, "Regex no match");
}

// Reserving the exact final size first keeps the pages of a megabyte or more from being
// reallocated as they grow; a count of zero gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The parser's work grows with the square of the nesting: a page nested deeper than browsers
// build trees is refused with the limit in the error, in both modes that parse HTML, wherever
// in the page the nesting falls and however briefly it lasts.
TEST(HtmlRules, PagesNestedDeeperThanTheLimitAreRefusedNamingIt) {
    const std::string price = "<span class=p>12.5</span>";
    const std::string refused = "HTML page nests elements deeper than 512 levels";
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> error;  // none: the price is read
    };
    // The price sits at levels + 3, counting html, body and its own span. So nested(509) puts it
    // at level 512, the last one allowed, and nested(510) at 513, the first one refused.
    auto nested = [&](std::size_t levels) {
        return repeated("<div>", levels) + price + repeated("</div>", levels);
    };
    // The 7 bytes taken off in the cases below are the <p> and </p> around the filler, and 300 * 5
    // is the length of 300 <div> tags. With the filler at 16 * 1024 - 7 - 1500 bytes, the first
    // 300 divs end exactly at 16 KiB and the other 300 follow, so neither side alone passes the
    // limit.
    auto after_text = [&](std::size_t bytes, std::size_t levels) {
        return "<p>" + std::string(bytes, 'x') + "</p>" + nested(levels);
    };
    // No b is ever closed. The first </p> ends the paragraph but leaves its b among the open
    // formatting elements, so the x after it reopens the b, and each later b nests inside the ones
    // before.
    std::string formatting = "<p>";
    for (int i = 0; i < 3000; ++i) formatting += "<b id=" + std::to_string(i) + "></p>x";
    // html and body are two of the levels, the price's span one more.
    const std::vector<Case> cases = {
        {"100,000 nested divs", nested(100000), refused},
        {"50,000 divs never closed", repeated("<div>", 50000) + price, refused},
        {"formatting elements reopened at each text", formatting + price, refused},
        {"600 nested divs on a small page", nested(600), refused},
        {"1,400 nested divs on a small page", nested(1400), refused},
        {"600 levels after 10,000 bytes of text", after_text(10000, 600), refused},
        {"600 levels after 13,000 bytes of text", after_text(13000, 600), refused},
        {"600 levels reached across 16 KiB", after_text(16 * 1024 - 7 - 300 * 5, 600), refused},
        {"600 levels reached across 1 MiB", after_text(1024 * 1024 - 7 - 300 * 5, 600), refused},
        {"513 levels", nested(510), refused},
        {"512 levels", nested(509), {}},
        {"500 nested divs", nested(500), {}},
        {"500 levels after 13,000 bytes of text", after_text(13000, 500), {}},
        {"many shallow elements", repeated("<div><i>a</i></div>", 20000) + price, {}},
    };
    // Table mode reads column 1 of the row labelled "price", and the same server serves all the
    // cases because only the page changes.
    m::QuoteServer table = html_server({});
    table.selector_mode = m::QuoteSelectorMode::table;
    table.table_rules = {m::TableRowRule{"price", "price", 1, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto html = q::extract_quote_fields(c.page, html_server({html_rule("price", ".p")}));
        EXPECT_EQ(html.error, c.error);
        // Both modes are expected to give the same number, since the span and the table cell each
        // hold 12.5.
        const std::optional<double> read = c.error ? std::nullopt : std::optional(12.5);
        EXPECT_EQ(html.price, read);
        auto rows = q::extract_quote_fields(
            "<table><tr><td>Price</td><td>12.5</td></tr></table>" + c.page, table);
        // The table stands before the nested part, so its 12.5 could be read from a tree that was
        // only partly built. The page must be refused all the same, with no price taken from its
        // beginning.
        EXPECT_EQ(rows.error, c.error);
        EXPECT_EQ(rows.price, read);
    }
}

// The parser copies the formatting elements still open into every later paragraph: a few hundred
// of them, or one with a long attribute, make a page of kilobytes build hundreds of megabytes. Such
// a page is refused once the parse's memory passes what the page's size allows, in both modes that
// parse HTML; a page whose tree is no more than its content is read, however dense, as is a page
// with a few elements left open as real pages have them.
TEST(HtmlRules, PagesWhoseTreeOutgrowsTheirSizeAreRefused) {
    const std::string price = "<span class=p>12.5</span>";
    const std::string refused = "HTML parsing stopped at its memory limit of ";
    struct Case {
        const char* name;
        std::string page;
        bool refused;
    };
    // The elements are opened inside a paragraph and not closed by its </p>, so the parser opens
    // them again inside each later <p>x</p>.
    auto left_open = [&](const std::string& elements, std::size_t paragraphs) {
        return "<p>" + elements + "</p>" + repeated("<p>x</p>", paragraphs) + price;
    };
    std::string bold;
    // Each b gets a different attribute value because the HTML standard keeps no more than three
    // identical formatting elements for reopening. With 500 distinct ones, 400 paragraphs make
    // 200,000 copies. 500 also stays under the depth limit of 512 with html, body and p added, so
    // it is the memory limit that this page meets.
    for (int i = 0; i < 500; ++i) bold += "<b a=" + std::to_string(i) + ">";
    // One element is enough when it is large: 500 copies of 102,400 bytes are about 51 MB of
    // attribute text from a page of little more than 100 KiB.
    const std::string long_attribute = "<b a='" + std::string(100 * 1024, 'y') + "'>";
    const std::vector<Case> cases = {
        {"500 bold elements copied into 400 paragraphs", left_open(bold, 400), true},
        {"a 100 KiB attribute copied into 500 paragraphs", left_open(long_attribute, 500), true},
        {"three elements left open across 2,000 paragraphs",
         left_open("<b><i><font color=red>", 2000), false},
        {"500 bold elements closed before the paragraphs",
         "<p>" + bold + repeated("</b>", 500) + "</p>" + repeated("<p>x</p>", 400) + price, false},
        {"100,000 of the smallest elements", repeated("<p>x", 100000) + price, false},
    };
    m::QuoteServer table = html_server({});
    table.selector_mode = m::QuoteSelectorMode::table;
    table.table_rules = {m::TableRowRule{"price", "price", 1, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto html = q::extract_quote_fields(c.page, html_server({html_rule("price", ".p")}));
        auto rows = q::extract_quote_fields(
            "<table><tr><td>Price</td><td>12.5</td></tr></table>" + c.page, table);
        for (const auto& r : {html, rows}) {
            if (c.refused) {
                // Only the start of the message is compared because the limit named after it
                // depends on the size of the page, and the table put in front makes the two pages
                // differ in size.
                EXPECT_TRUE(r.error && r.error->starts_with(refused)) << r.error.value_or("none");
                EXPECT_EQ(r.price, std::nullopt);
            } else {
                EXPECT_EQ(r.error, std::nullopt);
                EXPECT_EQ(r.price, 12.5);
            }
        }
    }
}

// A page is read as a whole: a character reference, the text of a script or plain text reads the
// same wherever in the page it falls, here around 16 KiB.
TEST(HtmlRules, APageParsedInPiecesReadsAsAWhole) {
    struct Case {
        const char* name;
        std::string tail;  // after the filler, around the first piece boundary
        const char* selector;
        const char* regex;
        double price;
    };
    // The first tail decodes to 1,234.5: &#x2C; is the comma, &#51; the digit 3 and &period; the
    // point. In the other two, the <b> inside the script and the tags after <plaintext> must stay
    // text, which fails if the parser forgets its state between two pieces.
    const std::vector<Case> cases = {
        {"character references", "<b class=p>1&#x2C;2&#51;4&period;5</b>", ".p", nullptr, 1234.5},
        {"a script's text", "<script>var q = {p: '<b>', v: 77.25};</script>", "script",
         "v: ([0-9.]+)", 77.25},
        {"plain text", "<plaintext><i>x</i><b>price 8.5</b>", "plaintext", "price ([0-9.]+)", 8.5},
    };
    for (const auto& c : cases) {
        // With the 7 bytes of <p> and </p>, the tail starts between offsets 16351 and 16398. The
        // 16 KiB boundary therefore falls in turn at each of the tail's first 33 bytes, through
        // the middle of tags and references, and then in front of the tail.
        for (std::size_t filler = 16 * 1024 - 40; filler < 16 * 1024 + 8; ++filler) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(filler));
            const std::string page = "<p>" + std::string(filler, 'x') + "</p>" + c.tail;
            auto r = q::extract_quote_fields(
                page, html_server({html_rule(
                          "price", c.selector,
                          c.regex ? std::optional<std::string>(c.regex) : std::nullopt)}));
            // Stopping at the first wrong offset keeps one broken case from printing a message for
            // each of the 48 fillers.
            ASSERT_EQ(r.price, c.price) << r.error.value_or("");
        }
    }
}

// A parse also ends between its pieces when its caller calls it off or its time is up; the
// rules then report why.
TEST(HtmlRules, AParseStopsWhenCancelledOrOutOfTime) {
    // At 19 bytes a repeat the page is about 950,000 bytes, enough for the parse to be asked
    // several times whether to go on. The price comes last, so it can be selected only if the
    // whole page was parsed.
    const std::string page = repeated("<div><i>a</i></div>", 50000) + "<b class=p>7</b>";
    int asked = 0;
    // The first look answers no, so the parse is really under way when the second one stops it.
    // The count is shared with the check after the loop, and only one case may use this function.
    const q::Cancelled cancel_on_second_look = [&asked] { return ++asked >= 2; };
    struct Case {
        const char* name;
        q::Cancelled cancelled;
        std::chrono::milliseconds limit;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"runs to its end", {}, q::detail::HTML_PARSE_TIME_LIMIT, std::nullopt},
        {"cancelled while under way", cancel_on_second_look, q::detail::HTML_PARSE_TIME_LIMIT,
         "HTML parsing cancelled"},
        {"out of time",
         {},
         std::chrono::milliseconds(0),
         "HTML parsing stopped at its time limit of 0 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q::detail::HtmlDocument doc(page, c.cancelled, c.limit);
        EXPECT_EQ(doc.failure(), c.failure);
        // A document whose parse failed still answers select, with an empty result and not a
        // partial one.
        EXPECT_EQ(doc.select(".p")->size(), c.failure ? 0u : 1u);
    }
    EXPECT_EQ(asked, 2) << "the parse stopped at the first look that found it cancelled";

    // The limit counts the parse's own processor time: a parse kept off the processor for longer
    // than its limit (here by its caller; on a busy machine by other work) still ends.
    bool held = false;
    // The exchange makes only the first call sleep. Its 400 ms are twice the limit used below, so
    // a limit measured by the clock on the wall would end this parse.
    const q::Cancelled held_up = [&held] {
        if (!std::exchange(held, true)) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return false;
    };
    const std::string small = repeated("<div><i>a</i></div>", 500) + "<b class=p>7</b>";
    {
        q::detail::HtmlDocument waited(small, held_up, std::chrono::milliseconds(200));
        // Without this the test would also pass if the parse never called the check and so was
        // never held up.
        EXPECT_TRUE(held);
        EXPECT_EQ(waited.failure(), std::nullopt);
        EXPECT_EQ(waited.select(".p")->size(), 1u);
    }

    // A caller's check that throws stops the parse; the exception comes out of the document, and
    // the thread's next page is read whole.
    const q::Cancelled throws = []() -> bool { throw std::runtime_error("gone"); };
    EXPECT_THROW(q::detail::HtmlDocument(small, throws), std::runtime_error);
    // This document is built on the same thread directly after the exception, so it would show
    // anything the abandoned parse left behind.
    q::detail::HtmlDocument after(small);
    EXPECT_EQ(after.failure(), std::nullopt);
    EXPECT_EQ(after.select(".p")->size(), 1u);

    // Through the rules, each one carries the reason.
    auto records = q::extract_html_rules(page, {html_rule("price", ".p"), html_rule("x", "i")},
                                         "en-US", [] { return true; });
    // A parse that was called off still returns one record per rule, in place of an empty list.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.error, "HTML parsing cancelled");
}

// Once the process is ending nobody waits for a parse: it stops. (In a child process: the
// shutdown never ends.)
TEST(HtmlRulesDeathTest, AParseStopsOnceTheProcessIsEnding) {
    const std::string page = repeated("<div><i>a</i></div>", 50000);
    // No cancel check is passed to the document, so only the shutdown can stop this parse. The
    // child reports its finding through the exit code: 0 only when the failure is the cancelled
    // one, 1 when the parse ran to its end or failed otherwise.
    EXPECT_EXIT(
        {
            morrowdesk::platform::begin_shutdown();
            q::detail::HtmlDocument doc(page);
            std::exit(doc.failure() == "HTML parsing cancelled" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HtmlRules, AttachTableMatchesByMode) {
    m::TestServerResultOut result;
    result.raw_body = HTML_PAGE;
    auto server = html_server({html_rule("price", ".n42")});
    q::attach_table_matches(result, server);
    // The matches are dereferenced next, so their absence has to end the test here.
    ASSERT_TRUE(result.table_matches);
    ASSERT_EQ(result.table_matches->size(), 1u);
    EXPECT_EQ((*result.table_matches)[0].value, 42.0);

    server.selector_mode = m::QuoteSelectorMode::table;
    // The result still holds the matches of the html call above. With a table selector that cannot
    // be parsed, the call has to clear them, or the old 42 would be shown for the new settings.
    server.html_selector = "table[";
    q::attach_table_matches(result, server);
    EXPECT_FALSE(result.table_matches);
    auto quote = q::extract_quote_fields(HTML_PAGE, server);
    EXPECT_EQ(quote.error, "Invalid CSS selector");
    EXPECT_EQ(quote.selector_error, "Invalid CSS selector");

    server.selector_mode = m::QuoteSelectorMode::json_path;
    // An empty list is put in first so that "left alone" can be told from "cleared": in json_path
    // mode the call must neither remove the list nor fill it.
    result.table_matches = std::vector<m::TableRuleMatchOut>{};
    q::attach_table_matches(result, server);
    EXPECT_TRUE(result.table_matches && result.table_matches->empty());
}

TEST(HtmlRules, SelectorsTheEngineCannotTakeAreInvalid) {
    // These fail before the page matters, so the error must be the one for an invalid selector and
    // not the one for a selector that finds nothing.
    for (const char* bad : {"div[", "div >", "> div", "a,", ",a", "::", ".", "#", "[",
                            "a[x=", "a:not(b", "a||b", "p:unknown", "a:nosuch(1)", "div)", "123",
                            // the engine loops forever on these
                            "[]]", "a[x y]]", "[a=[]]", "[-]]", "[ ]]", "[a!=b]]"}) {
        auto records = q::extract_html_rules(HTML_PAGE, {html_rule("price", bad)}, "en-US");
        EXPECT_EQ(records.at(0).error, "Invalid CSS selector") << bad;
    }
    // Each of these also has an element to find on the page, so a missing match cannot hide behind
    // a correct parse. "a, .kilo" succeeds through its second part, as the page has no a element.
    for (const char* good : {"span", "#quote .pct", "div > span.kilo", "span + span.kilo",
                             "span.zero ~ .kilo", "[class=kilo]", "[class^=kil]", "[class$=ilo]",
                             "[class*=il]", "[class~=kilo]", "span:first-child + span",
                             "span:not(.price):not(.de)", "a, .kilo", "span[class='kilo']"}) {
        auto records = q::extract_html_rules(HTML_PAGE, {html_rule("price", good)}, "en-US");
        EXPECT_FALSE(records.at(0).error) << good << ": " << records.at(0).error.value_or("");
    }
}
