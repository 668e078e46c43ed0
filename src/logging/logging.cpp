/*
 * Turns log records into UTC text lines and hands them to standard error, a size-capped file, or
 * both. init() builds the sinks and stores them in one process-wide State; write() filters by
 * level, copies the sink list and passes each sink the message, which render() and format_line()
 * turn into text. Until init() has run the list is empty and records go nowhere.
 */
#include "logging/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace morrowdesk::logging {

// Declared ahead because the sinks call it, while its body needs from_spdlog() further down.
std::string render(const spdlog::details::log_msg& msg);

namespace {

namespace fs = std::filesystem;

// A single log file: a line that would take a non-empty file past the limit deletes the file
// and starts a new one with that line (no numbered backups).
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CappedFileSink(fs::path path) : path_(std::move(path)) {
        std::error_code ec;
        if (fs::exists(path_, ec) && fs::file_size(path_, ec) >= LOG_FILE_LIMIT_BYTES) {
            fs::remove(path_, ec);
        }
        open_append();
    }
    ~CappedFileSink() override {
        if (file_) std::fclose(file_);
    }

protected:
    // Runs with the base class's mutex held, so file_ and size_ need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = render(msg);
        if (!file_) return;
        // With 39,950 bytes written, a 60-byte line would make 40,010 and starts a new file; a
        // 50-byte line lands exactly on 40,000 and still fits. The size_ > 0 test lets a line
        // longer than the limit into an empty file.
        if (size_ > 0 && size_ + line.size() > LOG_FILE_LIMIT_BYTES) {
            std::fclose(file_);
            file_ = nullptr;
            std::error_code ec;
            fs::remove(path_, ec);
            open_append();
            // After a failed reopen file_ stays null, and later records return early above.
            if (!file_) return;
        }
        if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
        // Flushed per record, so the last lines are not left in the stdio buffer if the process
        // dies.
        std::fflush(file_);
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

private:
    void open_append() {
        file_ = std::fopen(path_.c_str(), "ab");
        if (!file_) return;
        // Append mode keeps earlier content, so counting starts from the size on disk.
        std::error_code ec;
        const auto s = fs::file_size(path_, ec);
        size_ = ec ? 0 : s;
    }

    fs::path path_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// Standard error, so that standard output carries only what the program prints for the user
// (the help text) and command-line runs can be piped.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = render(msg);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

struct State {
    // Guards sinks and file; max_level is atomic so that enabled() can read it without locking.
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    fs::path file;
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

State& state() {
    // Built on first use, so logging works from other static initialisers too.
    static State s;
    return s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r fills the caller's struct, so threads formatting at once share no buffer.
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0. Second 0, target "app_lib", Info and "x" give
    // "[1970-01-01][00:00:00][app_lib][INFO] x".
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       level_name(level), message);
}

namespace {
// Critical has no level of its own here and becomes Error; anything unlisted reads as Info.
Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::trace:
            return Level::Trace;
        default:
            return Level::Info;
    }
}
spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}
}  // namespace

void init(const Config& config) {
    auto& s = state();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    fs::path file;
    if (config.to_stderr) sinks.push_back(std::make_shared<StderrSink>());
    if (!config.log_dir.empty()) {
        std::error_code ec;
        fs::create_directories(config.log_dir, ec);
        file = config.log_dir / LOG_FILE_NAME;
        sinks.push_back(std::make_shared<CappedFileSink>(file));
    }
    // The sinks are built before the lock is taken, so writers wait only for the swap.
    std::lock_guard lock(s.mutex);
    s.sinks = std::move(sinks);
    s.file = std::move(file);
    s.max_level = static_cast<int>(config.max_level);
}

fs::path log_file_path() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file;
}

bool enabled(Level level, std::string_view /*target*/) {
    // Every target shares the overall level; the chatty library targets that need a cap of
    // their own never log through this facade.
    auto& s = state();
    // Larger numbers are more verbose: at Info (3), Warn (2) passes and Debug (4) is dropped.
    return static_cast<int>(level) <= s.max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    auto& s = state();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    {
        std::lock_guard lock(s.mutex);
        // The copied pointers keep the sinks alive if init() replaces them meanwhile, and output
        // happens outside the lock.
        sinks = s.sinks;
    }
    // The message only views target and text, which must outlive the loop below. The target
    // travels as the logger name, where render() picks it up.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    for (auto& sink : sinks) sink->log(msg);
}

std::string render(const spdlog::details::log_msg& msg) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    return format_line(
        secs.count(), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace morrowdesk::logging
