#pragma once
// The application's own identity and texts: version, build number, platform name, the four
// compiled texts, the command-line help, the front end's log lines and the quit request.
//
//   logging::info("app_lib", "merge key {}", app_info_ops::bundled_servers_version_key());
//   app_info_ops::set_quit_handler([&](int code) { host.request_exit(code); });
//   app_info_ops::log_frontend_error(message);  // "[renderer] " + at most 2048 characters

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace morrowdesk::app_info_ops {

inline constexpr std::string_view APP_VERSION = "5.1.2";
// Target of the two log lines written on behalf of the front end.
inline constexpr std::string_view FRONTEND_LOG_TARGET = "app_lib::command_ops";
inline constexpr std::string_view FRONTEND_ERROR_PREFIX = "[renderer] ";
inline constexpr std::size_t FRONTEND_ERROR_MAX_CHARS = 2048;

// ---- values ----------------------------------------------------------------------------------

std::string app_version();
// Ten digits YYMMDDHHMM of the build time in UTC, stamped by the build.
std::string build_number();
std::string runtime_platform();
// Version "+" build number: the key under which the built-in server lists are merged once.
std::string bundled_servers_version_key();

// ---- compiled texts (each call returns a new copy) -------------------------------------------

std::string help_text();               // Markdown, LF line ends
std::string release_notes_text();      // plain text, CR LF line ends
std::string installer_license_text();  // plain text, CR LF line ends
std::string oss_licenses_text();       // plain text, LF line ends, one line per package

// ---- command-line help -----------------------------------------------------------------------

// The nine help lines joined by line feeds, without a final line feed.
std::string_view cli_help_text();
// Writes the help text and one line feed to standard output.
void print_cli_help();
// What start-up reports for an argument error: the error, a blank line and the help text.
std::string cli_parse_error_text(std::string_view error);

// ---- front-end log lines -----------------------------------------------------------------------

// "[renderer] " followed by the first 2048 characters (code points, never a cut inside one).
std::string frontend_error_log_text(std::string_view message);
// One Info line with the message unchanged (when Info is enabled).
void log_info(std::string_view message);
// One Error line with frontend_error_log_text(message) (when Error is enabled).
void log_frontend_error(std::string_view message);

// ---- quit ------------------------------------------------------------------------------------

// The host installs how an exit request reaches its event loop; the argument is the exit code.
using QuitHandler = std::function<void(int exit_code)>;
void set_quit_handler(QuitHandler handler);
// Asks the event loop to end the application with exit code 0; writes nothing back. Without a
// handler the request can't be delivered: logs "failed to exit: ..." and ends the process at
// once with code 0.
void quit_app();

}  // namespace morrowdesk::app_info_ops
