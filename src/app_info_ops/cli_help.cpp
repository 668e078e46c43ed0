/*
 * Keeps the command-line help as one compile-time string and serves it three ways: as a view,
 * printed to standard output, or placed after an error message. The view points at static storage,
 * so it stays valid for the whole run.
 */
#include <cstdio>

#include "app_info_ops/app_info_ops.hpp"

namespace morrowdesk::app_info_ops {

namespace {
// Every description starts at column 35.
constexpr std::string_view CLI_HELP =
    "Morrowdesk command-line options:\n"
    "--file <path>                      Open/use the given portfolio .mwdb file\n"
    "--update                           Refresh quotes once\n"
    "--import-quotes-csv <path>         Import quotes CSV from the provided file path\n"
    "--import-transactions-csv <path>   Import transactions CSV from the provided file path\n"
    "--export-quotes-csv <path>         Export quotes CSV directly to the given file path\n"
    "--export-transactions-csv <path>   Export transactions CSV directly to the given file path\n"
    "--export-quotes-csv-next-to-file   Export quotes CSV beside the selected --file path\n"
    "--help                             Show this help";
}  // namespace

std::string_view cli_help_text() { return CLI_HELP; }

// The flush pushes the text out at once, even when standard output is a fully buffered pipe or
// file.
void print_cli_help() {
    std::fwrite(CLI_HELP.data(), 1, CLI_HELP.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "bad option" becomes "bad option", an empty line, then the help, without a final line feed.
std::string cli_parse_error_text(std::string_view error) {
    std::string text(error);
    text += "\n\n";
    text += CLI_HELP;
    return text;
}

}  // namespace morrowdesk::app_info_ops
