/*
 * Pins down how command-line arguments become CliOptions and which of those options start a run
 * without the interactive part. Most tests hand an argument list straight to
 * parse_cli_options_from_iter and compare the whole result, or the exact error text. The
 * process-argument test goes through stored state instead: set_process_arguments has to come
 * first, because parse_cli_options_from_env reads what it left behind. The last test passes parse
 * results on to has_action, is_headless and is_headless_launch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_ops/cli_ops.hpp"

namespace cli = morrowdesk::cli_ops;
using cli::CliOptions;

namespace {

// The whole struct is compared, so a case also fails when the parser sets an option that the
// arguments did not ask for.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    CliOptions expected;
};

CliOptions with_file(std::string file) {
    CliOptions o;
    o.file = std::move(file);
    return o;
}

}  // namespace

TEST(ParseCliOptions, Grammar) {
    CliOptions help_update;
    help_update.help = true;
    help_update.update = true;

    // Mixes both spellings, `--name value` and `--name=value`. The empty export_transactions_csv
    // is a value that was given, which differs from an option left unset.
    CliOptions all;
    all.file = "/p/a.mwdb";
    all.import_quotes_csv = "q.csv";
    all.import_transactions_csv = "t.csv";
    all.export_quotes_csv = "-dash.csv";
    all.export_transactions_csv = "";
    all.update = true;
    all.export_quotes_csv_next_to_file = true;

    CliOptions h;
    h.help = true;

    // Bare arguments count when the trimmed text ends in .mwdb, in either case, with a name in
    // front of it. So "C.MWDB" is taken, while ".mwdb" and "a.mwdb.bak" are passed over without an
    // error. The bytes C2 A0 are a no-break space in UTF-8, so trimming has to go beyond ASCII
    // blanks.
    const ParseCase cases[] = {
        {"no arguments", {}, CliOptions{}},
        {"every option",
         {"--file", "/p/a.mwdb", "--import-quotes-csv", "q.csv", "--import-transactions-csv=t.csv",
          "--export-quotes-csv", "-dash.csv", "--export-transactions-csv=", "--update",
          "--export-quotes-csv-next-to-file"},
         all},
        {"-h and --help, flags repeat", {"-h", "--update", "--help", "--update"}, help_update},
        {"value taken unchanged even when it looks like an option",
         {"--file", "--update"},
         with_file("--update")},
        {"empty value", {"--file", ""}, with_file("")},
        {"--file= gives the empty text", {"--file="}, with_file("")},
        {"inline value keeps further equals signs", {"--file=a=b.mwdb"}, with_file("a=b.mwdb")},
        {"last value wins", {"--file", "a.mwdb", "--file=b.mwdb"}, with_file("b.mwdb")},
        {"bare portfolio argument, trimmed",
         {" \t/home/u/My Portfolio.mwdb\xC2\xA0 "},
         with_file("/home/u/My Portfolio.mwdb")},
        {"extension in capitals", {"C.MWDB"}, with_file("C.MWDB")},
        {"bare then --file: the option wins",
         {"one.mwdb", "--file", "two.mwdb"},
         with_file("two.mwdb")},
        {"--file then bare: bare ignored",
         {"--file", "one.mwdb", "two.mwdb"},
         with_file("one.mwdb")},
        {"second bare ignored", {"one.mwdb", "two.mwdb"}, with_file("one.mwdb")},
        {"program path passed over", {"/usr/bin/morrowdesk", "x.mwdb"}, with_file("x.mwdb")},
        {"ignored: wrong case, appended value, unknown, dash start, no extension",
         {"--Update", "--update=1", "--verbose", "-x.mwdb", ".mwdb", "dir/.mwdb", "a.mwdb.bak",
          "notes.txt", "mwdb", "--FILE"},
         CliOptions{}},
        {"an ignored argument does not take the next one", {"--unknown", "--help"}, h},
        {"dot directory names count by their last component",
         {"dir.mwdb/"},
         with_file("dir.mwdb/")},
    };
    for (const auto& c : cases) {
        const auto got = cli::parse_cli_options_from_iter(c.args);
        // Stops before *got is read from a failed parse. The streamed got.error() is evaluated
        // only when the assertion fails, so it isn't touched on a successful result.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

// An option that needs a value and stands last is an error for the whole parse. Neither --help nor
// valid options before it change that, and the message names the option at fault.
TEST(ParseCliOptions, MissingValueErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--file"}, "missing value for --file"},
        {{"--update", "--file"}, "missing value for --file"},
        {{"--help", "--file"}, "missing value for --file"},
        {{"--file", "a.mwdb", "--import-quotes-csv"}, "missing value for --import-quotes-csv"},
        {{"--import-transactions-csv"}, "missing value for --import-transactions-csv"},
        {{"--export-quotes-csv"}, "missing value for --export-quotes-csv"},
        {{"x.mwdb", "--export-transactions-csv"}, "missing value for --export-transactions-csv"},
    };
    for (const auto& [args, error] : cases) {
        const auto got = cli::parse_cli_options_from_iter(args);
        ASSERT_FALSE(got.has_value()) << error;
        EXPECT_EQ(got.error(), error);
    }
}

TEST(ParseCliOptions, FromProcessArgumentsSkipsProgramPath) {
    // The program path ends in .mwdb on purpose: parsed like the other arguments it would pass as
    // a bare portfolio, so the test shows that the first entry is dropped and not merely
    // unrecognised.
    const char* argv[] = {"/opt/morrowdesk/report.mwdb", "--update"};
    cli::set_process_arguments(2, argv);
    auto got = cli::parse_cli_options_from_env();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->file);  // the program path is never a portfolio argument
    EXPECT_TRUE(got->update);

    // The second call must replace the first set of arguments, and its count has to match the
    // array.
    const char* bad[] = {"morrowdesk", "--update", "--export-quotes-csv"};
    cli::set_process_arguments(3, bad);
    got = cli::parse_cli_options_from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "missing value for --export-quotes-csv");
}

// Naming a portfolio is no action, and help is headless without being one. An export with an empty
// path still counts as an action, since being given is what matters and not the text.
TEST(RunMode, HeadlessOnlyForHelpOrAnAction) {
    struct Case {
        std::vector<std::string> args;
        bool action;
        bool headless;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"--file", "a.mwdb"}, false, false},
        {{"a.mwdb"}, false, false},
        {{"--update=1", "--Update"}, false, false},
        {{"--help"}, false, true},
        {{"-h", "--update"}, true, true},
        {{"--update"}, true, true},
        {{"--export-quotes-csv-next-to-file"}, true, true},
        {{"--import-quotes-csv", "q.csv"}, true, true},
        {{"--import-transactions-csv", "t.csv"}, true, true},
        {{"--export-quotes-csv", "q.csv"}, true, true},
        {{"--export-transactions-csv="}, true, true},
    };
    for (const auto& c : cases) {
        const auto parsed = cli::parse_cli_options_from_iter(c.args);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(cli::has_action(*parsed), c.action) << testing::PrintToString(c.args);
        EXPECT_EQ(cli::is_headless(*parsed), c.headless) << testing::PrintToString(c.args);
        // Takes the parse result itself, error included, where is_headless needs options that were
        // already parsed.
        EXPECT_EQ(cli::is_headless_launch(parsed), c.headless);
    }
    // Arguments that don't parse start interactively; the setup hook reports the error.
    EXPECT_FALSE(cli::is_headless_launch(
        cli::parse_cli_options_from_iter(std::vector<std::string>{"--update", "--file"})));
}
