#pragma once
// Private to quote_ops: turning a downloaded body into text by the character set the response
// names, as browsers do.

#include <optional>
#include <string>
#include <string_view>

namespace morrowdesk::quote_ops::detail {

// A byte-order mark decides first, then the `charset` of the Content-Type value; an unknown or
// missing one means UTF-8. Malformed sequences become U+FFFD; the mark itself is dropped.
std::string decode_response_text(std::string_view bytes,
                                 const std::optional<std::string>& content_type);

// The `charset` parameter of a Content-Type value, unquoted; none when absent.
std::optional<std::string> content_type_charset(std::string_view content_type);

}  // namespace morrowdesk::quote_ops::detail
