#pragma once
// Logging facade: one line per record, "[date][time][target][LEVEL] message", in UTC, to
// standard error and to one capped log file. Records above the configured level are dropped.
//
//   logging::init({.log_dir = folders.log_dir});
//   logging::info("app_lib", "flush_portfolio_db: complete path='{}'", path);
//   if (logging::enabled(logging::Level::Debug, "quote_ops")) { ... }

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace morrowdesk::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::uintmax_t LOG_FILE_LIMIT_BYTES = 40000;
inline constexpr std::string_view LOG_FILE_NAME = "Morrowdesk.log";

struct Config {
    std::filesystem::path log_dir;  // empty: no file, standard error only
    bool to_stderr = true;
    Level max_level = Level::Info;
};

// Installs the outputs. Creates the log folder, deletes a file that already reached the limit.
// Safe to call again (tests): the previous outputs are replaced.
void init(const Config& config);

// The file the log writes to, or empty when there is none.
std::filesystem::path log_file_path();

bool enabled(Level level, std::string_view target);
// Drops the record when its level is above the configured one.
void write(Level level, std::string_view target, std::string_view message);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Formats one line as written (including the final line feed); exposed for tests.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace morrowdesk::logging
