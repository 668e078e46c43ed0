#pragma once
// The lowest module: small helpers every other module shares (UTF-8, trims, ASCII letter case,
// log quoting, OS error texts, fd writes, SQLite side files) and the two macros that propagate
// an `expected` failure.
//
//   MD_ASSIGN_OR_RETURN(std::string text, read_text(path));  // a failure is returned unchanged
//   if (auto w = base::write_all(fd, base::trim_unicode_whitespace(text)); !w)
//       return std::unexpected(base::os_error_text(w.error()));  // "... (os error 9)"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// Evaluates `expr` (a std::expected); on failure returns its error from the enclosing function.
#define MD_TRY(expr)                                                                    \
    do {                                                                                \
        auto&& md_try_result_ = (expr);                                                 \
        if (!md_try_result_) return std::unexpected(std::move(md_try_result_).error()); \
    } while (0)

#define MD_CONCAT_INNER_(a, b) a##b
#define MD_CONCAT_(a, b) MD_CONCAT_INNER_(a, b)

// Declares or assigns `lhs` from the value of `expr` (a std::expected); on failure returns its
// error from the enclosing function.
#define MD_ASSIGN_OR_RETURN(lhs, expr) \
    MD_ASSIGN_OR_RETURN_IMPL_(MD_CONCAT_(md_result_, __LINE__), lhs, expr)
#define MD_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                \
    auto result = (expr);                                           \
    if (!result) return std::unexpected(std::move(result).error()); \
    lhs = std::move(*result)

namespace morrowdesk::base {

// ---- UTF-8 ---------------------------------------------------------------------------------

// What decode_utf8 answers for a byte that starts no well-formed sequence.
inline constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Decodes the character starting at text[pos] (pos < size); `len` receives its length in bytes,
// 1 for a byte that starts no well-formed sequence (then INVALID_CODE_POINT is answered).
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);

// The well-formed UTF-8 sequence starting at text[pos] (pos < size), in Unicode's strict sense:
// no overlong form, no surrogate, nothing past U+10FFFF. `length` is its length in bytes, 0 when
// the bytes there start none; `maximal_subpart` is then how many of them still began one (at
// least 1), the bytes Unicode's recommended practice replaces by a single U+FFFD.
struct Utf8Sequence {
    std::size_t length = 0;
    std::size_t maximal_subpart = 1;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// Whether every byte belongs to a well-formed sequence (see utf8_sequence_at).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property (a fixed list of 25 code points).
bool is_unicode_white_space(char32_t cp);

// Removes characters with the Unicode White_Space property from both ends; a malformed byte is
// never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower_unicode(std::string_view text);

// Removes ASCII white space (" \t\n\v\f\r") from both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// How to_valid_utf8 replaces bytes that belong to no well-formed sequence.
enum class Utf8Repair : unsigned char {
    each_byte,        // one U+FFFD per such byte
    maximal_subpart,  // one U+FFFD per maximal subpart (Unicode's recommended practice)
};

// The text with every ill-formed part replaced by U+FFFD; well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes, Utf8Repair how = Utf8Repair::each_byte);

// ---- ASCII letter case and quoting ---------------------------------------------------------

// Letter case is folded for A-Z only: names from protocols and files, never the user's locale.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The text between double quotes, readable on one log line: `"` and `\` escaped, \n \r \t \0
// as such, other control characters and DEL as \u{hex}. Other bytes are kept as they are.
std::string quoted_for_log(std::string_view text);

// ---- operating-system errors and file descriptors ------------------------------------------

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int code);
// The same for an error code of the system or generic category.
std::string os_error_text(const std::error_code& ec);

// Why the system cannot use `path` at all: longer than PATH_MAX allows, or a name in it longer
// than NAME_MAX. None when the length is fine. Waiting never helps such a path, so callers
// check it before they retry.
std::optional<std::string> path_too_long(const std::filesystem::path& path);

// Writes every byte, retrying after interruptions and short writes; fails with the errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { close(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now; answers ::close's result (0 when nothing was open).
    int close();

private:
    int fd_ = -1;
};

// ---- SQLite side files ---------------------------------------------------------------------

// The files SQLite keeps beside a database, in the order they are removed.
inline constexpr std::string_view SQLITE_SIDE_SUFFIXES[] = {"-wal", "-shm", "-journal"};

// Removes the -wal, -shm and -journal files beside `database`. A missing file is fine; a
// removal that fails is tried up to `attempts` times, `pause_ms` apart (a scanner or indexer
// may hold the file for a moment). On failure answers the side file's path and the error.
struct SideFileFailure {
    std::filesystem::path path;
    std::error_code error;
};
std::expected<void, SideFileFailure> remove_sqlite_side_files(const std::filesystem::path& database,
                                                              int attempts = 6, int pause_ms = 100);

}  // namespace morrowdesk::base
