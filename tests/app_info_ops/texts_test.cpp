/*
 * Checks the texts built into the app, first against their source files byte for byte and then for
 * their form. The help is parsed into headings and prose, from which the outline, the anchors and
 * the links between them are verified. The release notes, the licence agreement and the
 * open-source list are split into lines and walked from top to bottom. The source files are found
 * through MORROWDESK_SOURCE_DIR, or from the working directory if it is unset.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_info_ops/app_info_ops.hpp"

namespace ai = morrowdesk::app_info_ops;

namespace {

// A file that cannot be opened gives an empty string and no error, because the stream iterator is
// at its end at once. A wrong directory therefore shows up as a text mismatch in the caller.
std::string source_file(const std::string& relative) {
    const char* root = std::getenv("MORROWDESK_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps empty pieces, so the result has one element more than there are separators: "a\nb\n" gives
// "a", "b" and "". Callers drop that last piece when the text ends in a separator. `sep` must not
// be empty, since the search would then match at `start` without moving on.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// The help viewer's anchor rule: lower case, keep letters, digits, white space, "_" and "-",
// each white-space character becomes "-". (The help is ASCII, which the test checks.)
std::string slug(const std::string& heading) {
    // "Gain/Loss And Cost Basis" becomes "gainloss-and-cost-basis": the slash is dropped without
    // leaving a dash. The bytes are read as unsigned char because the <cctype> functions are
    // undefined for negative values.
    std::string out;
    for (unsigned char c : heading) {
        if (std::isalnum(c))
            out += static_cast<char>(std::tolower(c));
        else if (c == '_' || c == '-')
            out += static_cast<char>(c);
        else if (std::isspace(c))
            out += '-';
    }
    return out;
}

struct Heading {
    int level;
    std::string text;
};

struct ParsedHelp {
    std::vector<Heading> headings;
    // What follows the backticks of an opening fence. As a set it tells which words occur, not how
    // often, and a fence without one adds an empty string.
    std::set<std::string> fence_infos;
    std::vector<std::string> prose;  // lines outside fenced blocks
};

// Walks the lines once, with `in_fence` flipped by each line that starts with three backticks.
// Fenced lines are skipped before the heading check, so a "# comment" in a bash block does not
// count as a heading. Heading lines are put in `prose` as well.
ParsedHelp parse_help(const std::string& text) {
    ParsedHelp parsed;
    bool in_fence = false;
    for (const auto& line : split(text, "\n")) {
        if (line.starts_with("```")) {
            if (!in_fence) parsed.fence_infos.insert(line.substr(3));
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) continue;
        parsed.prose.push_back(line);
        std::size_t level = 0;
        while (level < line.size() && line[level] == '#') ++level;
        // A space must follow the hashes: "## Import" gives level 2 and "Import", while "#tag" and
        // a bare "##" are not headings.
        if (level > 0 && level < line.size() && line[level] == ' ') {
            parsed.headings.push_back({static_cast<int>(level), line.substr(level + 1)});
        }
    }
    EXPECT_FALSE(in_fence) << "unclosed code fence";
    return parsed;
}

}  // namespace

TEST(Texts, EmbeddedByteForByte) {
    EXPECT_EQ(ai::help_text(), source_file("resources/texts/help.md"));
    EXPECT_EQ(ai::oss_licenses_text(), source_file("resources/texts/oss-licenses.txt"));
    // The two installer-style texts are stored with LF and shipped with CR LF.
    auto crlf = [](const std::string& lf) {
        // A source that already held CR LF would come out as CR CR LF here, so the comparison also
        // relies on the stored files using LF alone.
        std::string out;
        for (char c : lf) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    EXPECT_EQ(ai::release_notes_text(), crlf(source_file("resources/texts/release-notes.txt")));
    EXPECT_EQ(ai::installer_license_text(), crlf(source_file("resources/texts/license.txt")));
}

TEST(Texts, HelpFollowsTheOutlineAndItsLinksResolve) {
    const std::string help = ai::help_text();
    ASSERT_TRUE(help.starts_with("# Morrowdesk Help\n"));
    EXPECT_EQ(help.find('\r'), std::string::npos);
    for (unsigned char c : help) ASSERT_LT(c, 0x80) << "help is kept ASCII";

    const ParsedHelp parsed = parse_help(help);
    EXPECT_EQ(parsed.fence_infos, (std::set<std::string>{"text", "csv", "bash"}));

    const std::vector<std::pair<std::string, std::vector<std::string>>> outline = {
        {"Overview", {"Portfolio Files", "App Layout"}},
        {"Quick Start", {}},
        {"Portfolio Toolbar", {}},
        {"Portfolio Table",
         {"Selection And Navigation", "Built-In Items", "Columns", "Financial Statistics Column",
          "Update Errors"}},
        {"Tracking Quotes And Statistics",
         {"Creating an Item", "Currency Conversion", "Quote Servers", "Updating Quotes",
          "Quote History", "Importing Historical Quotes", "Financial Statistics"}},
        {"Tracking Transactions And Results",
         {"Creating A Transaction", "Editing And Deleting Transactions", "Recurring Transactions",
          "Matching Clearing Account Entries", "Gain/Loss And Cost Basis", "Summary Rows",
          "Recalculate Investment History"}},
        {"Global Transaction History", {}},
        {"Price Chart", {}},
        {"Saving A Portfolio", {}},
        {"Google Drive Sync", {"Uploading A Portfolio", "Opening A Portfolio From Google Drive"}},
        {"Import And Export", {"Import", "Export"}},
        {"Settings",
         {"Display", "Proxy", "Quotes", "Transactions", "JavaScript Runtime", "Logs",
          "Dialog Buttons"}},
        {"Menus And Keyboard Shortcuts", {}},
        {"Command-Line Options (Advanced)", {}},
        {"Tips And Best Practices", {}},
    };
    // Has the same shape as `outline`, so one comparison covers names, order and nesting. A level
    // 3 heading belongs to the latest level 2 heading before it. Level 4 is allowed but is not
    // part of the outline.
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    int titles = 0;
    for (const auto& h : parsed.headings) {
        if (h.level == 1)
            ++titles;
        else if (h.level == 2)
            found.push_back({h.text, {}});
        else if (h.level == 3 && !found.empty())
            found.back().second.push_back(h.text);
        EXPECT_LE(h.level, 4) << h.text;
    }
    EXPECT_EQ(titles, 1);
    EXPECT_EQ(found, outline);

    // Anchors as the viewer assigns them (a repeated name gets "-1", "-2", ...).
    std::set<std::string> anchors;
    for (const auto& h : parsed.headings) {
        std::string name = slug(h.text);
        // Two headings named "Import" would get "import" and "import-1". The loop tests the
        // finished name, so a suffixed name that is already taken is passed over for the next
        // number.
        for (int n = 1; anchors.contains(name); ++n) name = slug(h.text) + "-" + std::to_string(n);
        anchors.insert(name);
    }
    EXPECT_TRUE(anchors.contains("selector-mode-html-table"));
    EXPECT_TRUE(anchors.contains("gainloss-and-cost-basis"));
    // Matches links within the help alone, since "](#" must come before the captured anchor.
    const std::regex link(R"(\]\(#([^)]*)\))");
    int links = 0;
    for (const auto& line : parsed.prose) {
        EXPECT_EQ(line.find("!["), std::string::npos) << "no images: " << line;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), link);
             it != std::sregex_iterator(); ++it) {
            ++links;
            EXPECT_TRUE(anchors.contains((*it)[1].str())) << "dangling link #" << (*it)[1].str();
        }
    }
    // Without a lower bound the link check would also pass if the pattern matched nothing.
    EXPECT_GT(links, 20);
}

TEST(Texts, ReleaseNotesForm) {
    const std::string text = ai::release_notes_text();
    ASSERT_TRUE(text.ends_with("\r\n"));
    // The two counts agree only if each LF has a CR before it; a bare LF would add a piece to the
    // second split alone.
    EXPECT_EQ(split(text, "\r\n").size(), split(text, "\n").size()) << "every line ends in CR LF";
    auto lines = split(text, "\r\n");
    // The piece after the final CR LF is empty and is not a line.
    lines.pop_back();
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Morrowdesk - Release Notes");
    EXPECT_EQ(lines[1], std::string(67, '-'));

    const std::regex release(R"(\* Release v\d+\.\d+\.\d+ \([A-Z][a-z]+ \d{4}\))");
    std::vector<std::string> releases;
    std::size_t i = 2;
    for (; i < lines.size() && lines[i] != "Bug reporting:"; ++i) {
        const auto& line = lines[i];
        if (line.starts_with("* ")) {
            EXPECT_TRUE(std::regex_match(line, release)) << line;
            EXPECT_TRUE(i == 2 || lines[i - 1].empty()) << "blocks are separated by a blank line";
            releases.push_back(line);
        } else if (!line.empty()) {
            EXPECT_TRUE(line.starts_with("  - ") || line.starts_with("    ")) << line;
        }
    }
    // The number of blocks and the newest version are both fixed here, so a new block in the notes
    // needs a change to these two checks.
    ASSERT_EQ(releases.size(), 6u);
    EXPECT_TRUE(releases[0].starts_with("* Release v5.1.2 ")) << "newest first";
    // Also stops the test if the loop ran off the end without meeting "Bug reporting:", as `i`
    // then equals the number of lines.
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i + 1], std::string(26, '-'));
    EXPECT_FALSE(lines[i + 2].empty());
}

TEST(Texts, LicenceAgreementForm) {
    const std::string text = ai::installer_license_text();
    EXPECT_EQ(split(text, "\r\n").size(), split(text, "\n").size()) << "every line ends in CR LF";
    const auto lines = split(text, "\r\n");
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Morrowdesk End User License Agreement (EULA)");
    EXPECT_EQ(lines[1], std::string(lines[0].size(), '-'));
    const std::regex section(R"((\d+)\. [A-Z].*)");
    // Section numbers must run 1, 2, 3 without a gap. After the loop this is one more than the
    // number of sections, so the last check asks for at least five.
    int expected = 1;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, section)) {
            EXPECT_EQ(std::stoi(m[1]), expected) << line;
            ++expected;
        }
    }
    EXPECT_GT(expected, 5);
}

TEST(Texts, OpenSourceListForm) {
    const std::string text = ai::oss_licenses_text();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = split(text, "\n");
    ASSERT_TRUE(text.ends_with("\n"));
    lines.pop_back();
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Morrowdesk - Open-Source Software Licenses");
    EXPECT_EQ(lines[1], "");

    const std::set<std::string> codes = {"retain-copyright-and-license-notice",
                                         "include-apache-2.0-text",
                                         "retain-notice-file-if-provided",
                                         "mark-significant-modifications",
                                         "retain-unicode-notices",
                                         "keep-mpl-notice",
                                         "publish-modified-mpl-files-under-mpl",
                                         "review-upstream-license-text",
                                         "keep-ofl-notice",
                                         "respect-reserved-font-name-rules"};
    const std::regex entry(
        R"(- (\S+)@(\S+) \| license: (.+) \| copyright/author: (.+) \| obligations: (.+))");
    // Section headings in file order, each with the number of entries counted below it.
    std::vector<std::pair<std::string, int>> sections;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.empty()) {
            // A blank line between two entries fails, and so does one at the very end of the list.
            EXPECT_TRUE(i + 1 < lines.size() && !lines[i + 1].starts_with("- "))
                << "a blank line only separates sections";
            continue;
        }
        if (!line.starts_with("- ")) {
            EXPECT_TRUE(line.ends_with(":")) << line;
            sections.push_back({line, 0});
            continue;
        }
        // An entry above the first section heading would make back() undefined on the empty
        // vector.
        ASSERT_FALSE(sections.empty());
        ++sections.back().second;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        for (const auto& code : split(m[5].str(), "; ")) {
            EXPECT_TRUE(codes.contains(code)) << code << " in " << line;
        }
        // Looks inside the whole licence expression, so "MIT OR Apache-2.0" needs the Apache
        // obligation too.
        if (m[3].str().find("Apache-2.0") != std::string::npos) {
            EXPECT_NE(m[5].str().find("include-apache-2.0-text"), std::string::npos) << line;
        }
    }
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_NE(sections[0].first.find("Debian"), std::string::npos);
    EXPECT_NE(sections[1].first.find("npm"), std::string::npos);
    EXPECT_GT(sections[0].second, 10);
    EXPECT_GT(sections[1].second, 5);
}
