// Paging through one Drive folder's files.

#include <optional>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"

namespace morrowdesk::drive_sync {

// Follows page tokens until a page comes without one, then returns the files in the order
// received. The result is all or nothing: a failure on the third page discards the files of the
// first two, so a caller cannot mistake part of a folder for the whole.
std::expected<std::vector<DriveFile>, std::string> list_drive_folder_files(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view folder_id) {
    std::vector<DriveFile> files;
    std::optional<std::string> page_token;
    for (;;) {
        MD_ASSIGN_OR_RETURN(auto url, build_drive_collection_files_url(folder_id, page_token));
        sidecar_runtime::HttpRequest request;
        request.url = url;
        // The Drive client has no overall limit (downloads bound themselves); a hung listing must
        // not hang its caller.
        request.timeout = std::chrono::seconds(30);
        auto response = send_drive_request(client, std::move(request), access_token);
        if (!response)
            return std::unexpected(drive_send_failure_text(
                "Google Drive collection listing failed: ", response.error()));
        // The send step reports transport and token failures; an HTTP error status still arrives
        // as a response, so it has to be sorted out before the body is read as a page.
        if (response->status < 200 || response->status > 299)
            return std::unexpected(
                format_drive_file_listing_error(response->status, response->body));
        auto page = read_drive_file_page(response->body);
        if (!page)
            return std::unexpected("invalid Google Drive collection listing: " + page.error());
        // With this flag set Drive has not searched everything, and accepting the page would make
        // existing files look absent.
        if (page->incomplete_search)
            return std::unexpected(
                std::string("Google Drive returned an incomplete collection search"));
        for (auto& f : page->files) files.push_back(std::move(f));
        // An absent token is the normal end, even on a page without files. A token that is present
        // must be non-empty and within the size limit before it goes into the next URL.
        if (!page->next_page_token) return files;
        if (page->next_page_token->empty() ||
            page->next_page_token->size() > DRIVE_PAGE_TOKEN_MAX_BYTES)
            return std::unexpected(
                std::string("Google Drive returned an invalid pagination token"));
        page_token = std::move(page->next_page_token);
    }
}

}  // namespace morrowdesk::drive_sync
