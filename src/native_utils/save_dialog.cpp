// The save-file dialog of the exports, through the platform's dialogs (overwrite is confirmed
// there for every save dialog).

#include <algorithm>

#include "base/base.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::native_utils {

std::optional<std::filesystem::path> select_save_path(std::string_view title,
                                                      std::string_view default_file_name,
                                                      std::string_view extension) {
    std::string filter_name = base::ascii_upper(extension);
    platform::FileDialogRequest request;
    request.title = std::string(title);
    request.default_name = std::string(default_file_name);
    request.filters.push_back({std::move(filter_name), {std::string(extension)}});
    return platform::dialogs().save_file(request);
}

}  // namespace morrowdesk::native_utils
