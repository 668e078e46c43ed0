/*
 * Points the process's logging at a temporary folder for the object's lifetime, and rereads the
 * log file on each query, so a check sees what has been written by then.
 */
#pragma once
// Sends every log record of a test to a file of its own and reads it back.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

class LogCapture {
public:
    LogCapture() {
        logging::init(
            {.log_dir = dir_.path(), .to_stderr = false, .max_level = logging::Level::Trace});
    }
    // Runs before dir_ is destroyed, so logging is set up anew while the folder's owner still
    // exists.
    ~LogCapture() { logging::init({.to_stderr = false}); }
    std::string text() const {
        std::ifstream in(dir_.path() / std::string(logging::LOG_FILE_NAME), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    std::size_t count(std::string_view needle) const {
        const std::string t = text();
        std::size_t n = 0;
        // Steps by one character, so overlapping matches count: "aa" occurs twice in "aaa".
        for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
};

}  // namespace morrowdesk::test
