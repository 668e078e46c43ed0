#include "base/base.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace base = morrowdesk::base;
namespace fs = std::filesystem;

TEST(Utf8, TrimsUnicodeWhiteSpaceAndKeepsEverythingElse) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"\u3000\u00a0 a b\t\n\u2028", "a b"},
        {"   ", ""},
        {"", ""},
        {"\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"\u0085x\u202F\u205F", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {" \xC2 ", "\xC2"},                  // a malformed byte is never white space
        {"\xE2\x80 ", "\xE2\x80"},           // a cut sequence neither
        {"a\u00a0", "a"},                    // ASCII first, white space last
        {"\xE2\x80x", "\xE2\x80x"},          // an ASCII end after a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_whitespace(c.in), c.out) << c.in;
    EXPECT_EQ(base::trim_ascii_whitespace("\t\v a \f\r\n"), "a");
    EXPECT_EQ(base::trim_ascii_whitespace("\u00a0a"), "\u00a0a");
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
    for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
        std::string text;
        base::append_utf8(text, cp);
        std::size_t len = 0;
        EXPECT_EQ(base::decode_utf8(text, 0, len), cp);
        EXPECT_EQ(len, text.size());
    }
    std::size_t len = 0;
    EXPECT_EQ(base::decode_utf8("\xF0\x9F", 0, len), base::INVALID_CODE_POINT);
    EXPECT_EQ(len, 1u);
}

// Each input's first sequence: its length when well-formed (0 otherwise) and the bytes one
// U+FFFD stands for when it is not.
TEST(Utf8, SequenceAtFollowsTheStrictForm) {
    struct Case {
        std::string_view in;
        std::size_t length, maximal_subpart;
    };
    const Case cases[] = {
        {"A", 1, 1},
        {"\x7F", 1, 1},
        {"\xC2\xA9", 2, 2},
        {"\xE2\x82\xAC", 3, 3},
        {"\xF0\x9F\x98\x80", 4, 4},
        {"\xF4\x8F\xBF\xBF", 4, 4},  // U+10FFFF, the last code point
        {"\x80", 0, 1},              // a lone continuation byte
        {"\xC0\xAF", 0, 1},          // overlong "/" (lead never valid)
        {"\xC1\xBF", 0, 1},
        {"\xE0\x80\xAF", 0, 1},      // overlong three-byte form
        {"\xE0\xA0", 0, 2},          // cut after a good second byte
        {"\xED\xA0\x80", 0, 1},      // a surrogate
        {"\xED\x9F\xBF", 3, 3},      // just below the surrogates
        {"\xF0\x8F\xBF\xBF", 0, 1},  // overlong four-byte form
        {"\xF4\x90\x80\x80", 0, 1},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 1},
        {"\xFF", 0, 1},
        {"\xF0\x9F\x98", 0, 3},  // cut before the last byte
        {"\xF0\x9F\x98"
         "A",
         0, 3},  // broken before the last byte
        {"\xE2"
         "A",
         0, 1},
    };
    for (const auto& c : cases) {
        const auto seq = base::utf8_sequence_at(c.in, 0);
        EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.in);
        EXPECT_EQ(seq.maximal_subpart, c.maximal_subpart) << testing::PrintToString(c.in);
        EXPECT_EQ(base::is_valid_utf8(c.in), c.length == c.in.size())
            << testing::PrintToString(c.in);
    }
    EXPECT_TRUE(base::is_valid_utf8(""));
    EXPECT_FALSE(base::is_valid_utf8("ok\xC3"));
    EXPECT_EQ(base::utf8_sequence_at("x\xC3\xA9", 1).length, 2u) << "starts at pos, not 0";
}

TEST(OsError, NamesTheSystemMessageAndTheNumber) {
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(base::os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
}

TEST(Fd, WritesEverythingAndReportsTheErrno) {
    const fs::path file = fs::path(::testing::TempDir()) / "base_fd_test.txt";
    {
        base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.ok());
        const std::string big(1 << 20, 'x');
        EXPECT_TRUE(base::write_all(fd.get(), big).has_value());
    }
    EXPECT_EQ(fs::file_size(file), 1u << 20);
    base::UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto r = base::write_all(reader.get(), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EBADF);
    fs::remove(file);
}

TEST(SqliteSideFiles, RemovesPresentOnesAndReportsTheFirstFailure) {
    const fs::path dir = fs::path(::testing::TempDir()) / "base_side_files";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path db = dir / "p.mwdb";
    std::ofstream(db) << "db";
    std::ofstream(db.string() + "-wal") << "w";
    std::ofstream(db.string() + "-journal") << "j";
    ASSERT_TRUE(base::remove_sqlite_side_files(db).has_value());
    EXPECT_TRUE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));

    // A non-empty folder where the -shm file should be cannot be removed.
    fs::create_directories(db.string() + "-shm/inner");
    auto r = base::remove_sqlite_side_files(db, 2, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, fs::path(db.string() + "-shm"));
    EXPECT_EQ(r.error().error, std::errc::directory_not_empty);
    fs::remove_all(dir);
}

// The two repairs differ only in how many U+FFFD stand for a broken sequence: JSON text and
// stored records take one per byte, decoded files and the bridge's error texts one per maximal
// subpart.
TEST(Utf8, RepairsEachByteOrEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, each_byte, maximal_subpart;
    };
    const Case cases[] = {
        {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600",
         "plain \u00e9\u20ac\U0001F600"},
        {"", "", ""},
        {"caf\xE9!", "caf" + r + "!", "caf" + r + "!"},            // a Windows byte
        {"\xC3\xA9\xE2\x82", "\xC3\xA9" + r + r, "\xC3\xA9" + r},  // cut at the end
        {"\xE2\x82z", r + r + "z", r + "z"},                       // cut before ASCII
        {"\xF0\x9F\x98"
         "A",
         r + r + r + "A", r + "A"},                          // four-byte form cut
        {"\xED\xA0\x80", r + r + r, r + r + r},              // a surrogate
        {"\xC0\xAF", r + r, r + r},                          // overlong
        {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},  // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::to_valid_utf8(c.in), c.each_byte) << testing::PrintToString(c.in);
        EXPECT_EQ(base::to_valid_utf8(c.in, base::Utf8Repair::maximal_subpart), c.maximal_subpart)
            << testing::PrintToString(c.in);
        EXPECT_TRUE(base::is_valid_utf8(base::to_valid_utf8(c.in)));
    }
}

// The copies this replaced differed on non-ASCII bytes (locale or not) and on which side was
// folded; protocol names fold A-Z only, on both sides.
TEST(AsciiCase, FoldsOnlyAsciiLettersOnBothSides) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"BEARER", "Bearer", true},
        {"nan", "NaN", true},
        {"", "", true},
        {"csv", "csv ", false},           // length differs
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
        {"\xC9", "\xE9", false},          // Latin-1 É and é neither
        {"@[`{", "@[`{", true},           // the neighbours of A-Z and a-z stay apart
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(base::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_EQ(base::ascii_lower("MixED.MWDB \xC3\x89@["), "mixed.mwdb \xC3\x89@[");
    EXPECT_EQ(base::ascii_upper("integer \xC3\xA9`{"), "INTEGER \xC3\xA9`{");
}

// The copies this replaced differed: some escaped only quotes and backslashes (a line break in
// a value split the log line), some wrote NUL as \u{0}, one left DEL raw.
TEST(QuotedForLog, KeepsAValueOnOneReadableLine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"op-1", R"("op-1")"},
        {"", R"("")"},
        {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
        {"tab\tcr\r", R"("tab\tcr\r")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"/home/\u00e9t\u00e9 \xFF", "\"/home/\u00e9t\u00e9 \xFF\""},  // other bytes as they are
    };
    for (const auto& c : cases) EXPECT_EQ(base::quoted_for_log(c.in), c.out) << c.in;
}

namespace {
std::expected<int, std::string> half(int v) {
    if (v % 2) return std::unexpected("odd " + std::to_string(v));
    return v / 2;
}
std::expected<int, std::string> quarter(int v) {
    MD_ASSIGN_OR_RETURN(const int h, half(v));
    MD_ASSIGN_OR_RETURN(int q, half(h));
    return q;
}
std::expected<void, std::string> check_even(int v) {
    MD_TRY(half(v));
    return {};
}
}  // namespace

TEST(ExpectedMacros, PropagateTheFirstFailureUnchanged) {
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(6).error(), "odd 3");
    EXPECT_TRUE(check_even(4).has_value());
    EXPECT_EQ(check_even(5).error(), "odd 5");
}
