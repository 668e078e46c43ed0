// The Google Drive account commands' slots; drive_sync answers them as they are.

#include "command_ops/command_ops.hpp"
#include "drive_sync/drive_sync.hpp"
#include "lib/host_internal.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {

namespace {

// A missing email is written as an explicit null, so both keys are present in every answer, as in
// {"sub": "u1", "email": null}.
command_ops::DriveConnectionStatusJson status_json(const drive_sync::DriveConnectionStatus& s) {
    command_ops::DriveConnectionStatusJson out = command_ops::DriveConnectionStatusJson::object();
    out["sub"] = s.sub;
    out["email"] = s.email ? nlohmann::ordered_json(*s.email) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace

// Fills the slots of the given table and also registers the link marker, with the same behaviour
// as the one install_operations sets.
void install_drive_account_operations(command_ops::Operations& ops) {
    workspace_store::set_drive_link_marker([](const workspace_store::WorkspaceEntry& entry) {
        return drive_sync::link_store::mark_drive_link_pending_upload(entry.document_path);
    });
    using command_ops::DriveConnectionStatusJson;
    using command_ops::Expected;
    ops.connect_google_drive = []() -> Expected<DriveConnectionStatusJson> {
        auto status = drive_sync::connect_google_drive();
        if (!status) return std::unexpected(status.error());
        return status_json(*status);
    };
    ops.disconnect_google_drive = [] { return drive_sync::disconnect_google_drive(); };
    ops.list_drive_portfolio_links = []() -> Expected<command_ops::DrivePortfolioLinksJson> {
        auto links = drive_sync::link_store::load_drive_links();
        if (!links) return std::unexpected(links.error());
        // The link store's own text form is parsed back into JSON, so its layout is defined in one
        // place. Text that does not parse would throw here, not come back as an error.
        return nlohmann::ordered_json::parse(drive_sync::link_store::links_json_text(*links));
    };
    ops.drive_connection_status = []() -> Expected<std::optional<DriveConnectionStatusJson>> {
        auto status = drive_sync::drive_connection_status();
        if (!status) return std::unexpected(status.error());
        // Success without a status: the outer value is set and the inner optional is empty, which
        // keeps "no connection to report" apart from a failed lookup, returned as an error above.
        if (!*status) return std::optional<DriveConnectionStatusJson>{};
        return std::optional(status_json(**status));
    };
}

}  // namespace morrowdesk::lib
