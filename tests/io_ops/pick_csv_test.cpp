// The CSV picker: decoding by byte-order mark or as (lossy) UTF-8, and what it logs.

#include <gtest/gtest.h>

#include "io_ops/fake_dialogs.hpp"
#include "io_ops/io_ops.hpp"
#include "models/payloads.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;

// The samples are std::string because UTF-16 text contains zero bytes, at which a plain C string
// would end; those cases therefore pass their length explicitly.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
    const char* encoding;
};

TEST(DecodeTextFile, ByMarkOrAsUtf8) {
    // U+FFFD in UTF-8, the replacement for input that cannot be decoded.
    const std::string bad = "\xEF\xBF\xBD";
    // Some literals are split after a hex escape because a following "a" or "b" would be read as
    // one more hex digit. In the pair case, 3D D8 00 DE are the units D83D DE00, that is U+1F600,
    // and the odd "z" after them is dropped. E2 82 is the start of a valid sequence and gives one
    // replacement, whereas ED may not be followed by A0, so each of its three bytes gives its own.
    const DecodeCase cases[] = {
        {"empty", "", "", "utf8"},
        {"plain", "a,b\r\n1,\xC3\xA9", "a,b\r\n1,\xC3\xA9", "utf8"},
        {"utf8 mark removed", "\xEF\xBB\xBFx", "x", "utf8"},
        {"mark alone", std::string("\xFF\xFE", 2), "", "utf16le"},
        {"utf16le",
         std::string("\xFF\xFE"
                     "a\0\xE9\0",
                     6),
         "a\xC3\xA9", "utf16le"},
        {"utf16be", std::string("\xFE\xFF\0a\x20\xAC", 6), "a\xE2\x82\xAC", "utf16be"},
        {"utf16le pair, odd byte", std::string("\xFF\xFE\x3D\xD8\x00\xDEz", 7), "\xF0\x9F\x98\x80",
         "utf16le"},
        {"utf16le lone surrogate",
         std::string("\xFF\xFE\x00\xDC"
                     "b\0",
                     6),
         bad + "b", "utf16le"},
        {"windows byte", "caf\xE9!", "caf" + bad + "!", "lossy"},
        {"truncated sequence is one replacement", "\xE2\x82z", bad + "z", "lossy"},
        {"surrogate in utf8", "\xED\xA0\x80", bad + bad + bad, "lossy"},
    };
    for (const auto& c : cases) {
        const auto d = io_ops::decode_text_file(c.bytes);
        EXPECT_EQ(d.text, c.text) << c.name;
        EXPECT_EQ(d.encoding, c.encoding) << c.name;
    }
}

TEST(PickCsvFile, AnswersTheDecodedFileAndLogsThePick) {
    test::TempDir dir;
    test::DialogsScope scope;
    test::LogCapture log;
    const fs::path file = dir.path() / "quotes.csv";
    // 12,600 bytes of UTF-16LE: shown as 12.3 KB.
    std::string bytes("\xFF\xFE", 2);
    while (bytes.size() < 12600) bytes += std::string("x\0", 2);
    // The mark takes 2 bytes and 6299 characters take 2 each: 2 + 12598 = 12600, and 12600 / 1024
    // is 12.3. The mark is not part of the content, hence the 6299 expected below.
    test::write_file(file, bytes);

    scope.dialogs->answers = {file};
    auto pick = io_ops::pick_csv_file("import QUOTES csv");
    // Two layers: the outer one is empty after an error, the inner one after a cancel.
    ASSERT_TRUE(pick && *pick) << (pick ? "" : pick.error());
    EXPECT_EQ((*pick)->file_path, file.string());
    EXPECT_EQ((*pick)->file_name, "quotes.csv");
    EXPECT_EQ((*pick)->content, std::string(6299, 'x'));
    const auto& request = scope.dialogs->picks.at(0);
    EXPECT_EQ(request.title, "import QUOTES csv");
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].name, "CSV");
    EXPECT_EQ(request.filters[1].name, "Text");
    EXPECT_EQ(request.filters[1].extensions, std::vector<std::string>{"txt"});
    EXPECT_TRUE(log.has("[INFO] pick_csv_file: opening picker for 'import QUOTES csv'"));
    // The dialog keeps the title as given, but the log line has it in lower case, and the word
    // QUOTES is recognised whatever its case.
    EXPECT_TRUE(log.has(
        "[app_lib::io_ops][INFO] import quotes csv: importing quotes from quotes.csv (12.3 KB)..."))
        << log.text();
    EXPECT_TRUE(log.has("[INFO] pick_csv_file: decoded 'quotes.csv' using utf16le"));

    // Not UTF-8: a warning first, the lossy decoding, the other titles' lines.
    test::write_file(file, "\xE9");
    // Two answers, the second for the pick titled "Other" further down, which finds the same path
    // with new content.
    scope.dialogs->answers = {file, file};
    pick = io_ops::pick_csv_file("Import Transactions CSV");
    ASSERT_TRUE(pick && *pick);
    EXPECT_EQ((*pick)->content, "\xEF\xBF\xBD");
    EXPECT_TRUE(log.has("[WARN] pick_csv_file: selected file '" + file.string() +
                        "' is not valid UTF-8; decoding with replacement"));
    // One byte rounds to 0.0 KB. The line break in the expected text shows that nothing follows on
    // that line.
    EXPECT_TRUE(log.has(
        "[INFO] import transactions csv: importing transactions from quotes.csv (0.0 KB)\n"));
    EXPECT_TRUE(log.has("[INFO] pick_csv_file: decoded 'quotes.csv' using lossy"));
    test::write_file(file, "ok");
    ASSERT_TRUE(io_ops::pick_csv_file("Other"));
    EXPECT_TRUE(log.has("[INFO] pick_csv_file: selected quotes.csv (0.0 KB) for 'Other'"));
    // The capture spans all three picks, the last of which was valid UTF-8 without a mark: that
    // ordinary case logs no decoding line.
    EXPECT_FALSE(log.has("using utf8"));
}

TEST(PickCsvFile, CancelAndUnreadableFile) {
    test::TempDir dir;
    test::DialogsScope scope;
    test::LogCapture log;
    // One answer per pick: a cancel, a path that does not exist, and a folder, which is there but
    // cannot be read as a file.
    scope.dialogs->answers = {std::nullopt, dir.path() / "gone.csv", dir.path()};
    auto pick = io_ops::pick_csv_file("T");
    ASSERT_TRUE(pick);
    // A cancel is a success with an empty value, so callers must check both layers before they use
    // the result.
    EXPECT_FALSE(*pick);
    EXPECT_TRUE(log.has("[INFO] pick_csv_file: cancelled for 'T'"));

    pick = io_ops::pick_csv_file("T");
    ASSERT_FALSE(pick);
    EXPECT_EQ(pick.error(), "failed to read selected file: No such file or directory (os error 2)");
    pick = io_ops::pick_csv_file("T");
    ASSERT_FALSE(pick);
    EXPECT_EQ(pick.error(), "failed to read selected file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace morrowdesk
