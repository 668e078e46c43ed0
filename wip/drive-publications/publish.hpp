// ---- publications: save and link, sync (save_and_link.cpp, sync.cpp) -------------------------

struct DriveSyncOutcome {
    enum class Status { Synced, UpToDate, RecoveredHead, Conflict };
    Status status = Status::Synced;
    std::optional<link_store::DrivePortfolioLink> link;  // all but Conflict
    std::uint64_t local_revision = 0;                     // Conflict
    std::vector<DriveRevisionHead> heads;                 // Conflict
};
// {"status": "synced"|"upToDate"|"recoveredHead", "link": {...}} or
// {"status": "conflict", "localRevision": n, "heads": [...]}.
std::string drive_sync_outcome_json_text(const DriveSyncOutcome& outcome);

inline constexpr std::string_view SAVE_ACTIVE_CHANGED =
    "The active portfolio changed during Save And Link; retry from the original portfolio";
inline constexpr std::string_view SYNC_ACTIVE_CHANGED = "The active portfolio changed during cloud sync";

// The first upload of the active portfolio (revision 1), a resumed one, or the link to a
// same-named managed portfolio; an already linked document is synced instead.
std::expected<DriveSyncOutcome, std::string> save_and_link_to_google_drive(
    db_store::AppHandle& app, std::string_view name, std::string_view operation_id);
// Publishes the next revision of the active linked portfolio, or reports it up to date or in
// conflict. `resolution` "overwriteCloud" publishes whatever the cloud holds.
std::expected<DriveSyncOutcome, std::string> sync_drive_portfolio(
    db_store::AppHandle& app, std::string_view operation_id,
    const std::optional<std::string>& resolution);

struct SyncFolders {
    std::optional<std::string> collection_folder_id;
    std::optional<std::string> snapshot_folder_id;
};
std::expected<SyncFolders, std::string> discover_sync_folders(
    const DriveUploadApi& api, const link_store::DrivePortfolioLink& link);
bool linked_snapshot_is_missing(const std::optional<CreatedFile>& file);
