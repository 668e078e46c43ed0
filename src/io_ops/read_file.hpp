#pragma once
// Whole-file reading shared by this module's files only.

#include <expected>
#include <filesystem>
#include <string>

namespace morrowdesk::io_ops {

struct ReadError {
    int code = 0;      // errno
    std::string text;  // "<system message> (os error N)"
};

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path);

}  // namespace morrowdesk::io_ops
