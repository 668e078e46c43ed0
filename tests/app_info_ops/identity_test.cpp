/*
 * Pins the values by which the app identifies itself and the exact wording of its command-line
 * help. The help text is the base for two other outputs, the printed form and the parse error
 * form, so both are compared with the same expected string.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app_info_ops/app_info_ops.hpp"

namespace ai = morrowdesk::app_info_ops;

TEST(AppIdentity, ValuesAndMergeKey) {
    EXPECT_EQ(ai::app_version(), "5.1.2");
    EXPECT_EQ(ai::runtime_platform(), "linux");
    // The build stamps its UTC time as YYMMDDHHMM.
    const std::string build = ai::build_number();
    // The fields are checked one by one, not against each other: 2502301545 passes although
    // February has no day 30. regex_match must cover the whole string, so extra digits fail.
    EXPECT_TRUE(std::regex_match(
        build, std::regex(R"(\d{2}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d)")))
        << build;
    EXPECT_EQ(ai::bundled_servers_version_key(), "5.1.2+" + build);
}

TEST(CliHelp, NineLinesByteExactWithoutFinalLineFeed) {
    const std::string expected =
        "Morrowdesk command-line options:\n"
        "--file <path>                      Open/use the given portfolio .mwdb file\n"
        "--update                           Refresh quotes once\n"
        "--import-quotes-csv <path>         Import quotes CSV from the provided file path\n"
        "--import-transactions-csv <path>   Import transactions CSV from the provided file path\n"
        "--export-quotes-csv <path>         Export quotes CSV directly to the given file path\n"
        "--export-transactions-csv <path>   Export transactions CSV directly to the given file "
        "path\n"
        "--export-quotes-csv-next-to-file   Export quotes CSV beside the selected --file path\n"
        "--help                             Show this help";
    EXPECT_EQ(ai::cli_help_text(), expected);

    // The text itself has no final line feed, so printing has to add one.
    testing::internal::CaptureStdout();
    ai::print_cli_help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "\n");

    EXPECT_EQ(ai::cli_parse_error_text("missing value for --file"),
              "missing value for --file\n\n" + expected);
}
