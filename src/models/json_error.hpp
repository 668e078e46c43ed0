#pragma once
// The positioned failure of the JSON text readers and the UTF-8 checks every text from outside
// passes, without the JSON library.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/base.hpp"

namespace morrowdesk::models {

// A failure of the JSON text reader: the message and where reading stopped.
struct JsonTextError {
    std::string message;
    std::size_t line = 0;    // counted from 1
    std::size_t column = 0;  // bytes read on that line
    // "<message> at line L column C"
    std::string display() const;
};

// Replaces every byte that is not part of valid UTF-8 by U+FFFD. Text that comes from outside
// (downloads, files, child processes) goes through this before it is stored in a record.
using base::is_valid_utf8;
using base::to_valid_utf8;
// Appends one Unicode scalar value as UTF-8.
using base::append_utf8;
using base::trim_unicode_whitespace;

}  // namespace morrowdesk::models
