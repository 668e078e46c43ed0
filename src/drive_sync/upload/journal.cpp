// Publication journals: what a save or sync has chosen (snapshot, Drive ids, upload sessions),
// kept on disk so a later attempt resumes with the same bytes and the same Drive files. A
// journal that does not fit is never used, rewritten or deleted.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::models {

using drive_sync::upload::InitialSaveJournal;

// Keeps a publication journal as JSON in a journal directory, next to the staged snapshot it
// describes, and finds it again on a later attempt. The key functions hash what identifies an
// attempt, and the write function stores the record. The two loaders share one path: read the
// text, parse it, compare it with the caller's account, document and directory, then compare the
// snapshot with the recorded size and SHA-256. They answer with no journal when the file is
// absent, a journal when everything fits, and an error otherwise. The device id in the app data
// directory is handled separately.
MD_RECORD(InitialSaveJournal, "", req("schemaVersion", &R::schema_version),
          req("accountSub", &R::account_sub), req("sourcePath", &R::source_path),
          req("displayName", &R::display_name), req("portfolioId", &R::portfolio_id),
          req("deviceId", &R::device_id), req("createdAt", &R::created_at),
          opt("sourceOperatingSystem", &R::source_operating_system),
          opt("sourceComputerName", &R::source_computer_name), req("folderId", &R::folder_id),
          opt("parentFolderId", &R::parent_folder_id),
          req("snapshotFolderId", &R::snapshot_folder_id),
          req("snapshotFileId", &R::snapshot_file_id), req("manifestFileId", &R::manifest_file_id),
          req("snapshotPath", &R::snapshot_path), req("snapshotSize", &R::snapshot_size),
          req("snapshotSha256", &R::snapshot_sha256),
          opt("syncParentRevision", &R::sync_parent_revision),
          dft("syncParentManifestFileIds", &R::sync_parent_manifest_file_ids),
          req("sessions", &R::sessions));

}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync::upload {

namespace fs = std::filesystem;

namespace {

// The buffer has room for the largest digest OpenSSL knows. EVP_Digest sets n to the length really
// written, 32 bytes for SHA-256, and the rest of the buffer holds nothing usable.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return encode_hex(std::span<const unsigned char>(digest, n));
}

// The whole file, or none when it cannot be opened or read (a folder in its place included).
std::optional<std::string> read_whole(const fs::path& path) {
    // Opening a folder read-only succeeds on Linux, so it is the first read that fails and gives
    // none for it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any byte arrives. That is no failure of the file,
        // so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty file gives an empty string, not none, so the caller reports it as corrupt text
    // rather than as unreadable.
    return out;
}

// Paths compared component by component: separators doubled or trailing make no difference.
bool same_components(const fs::path& a, const fs::path& b) {
    // The comparison is textual: "/a//b/" and "/a/./b" both become "/", "a", "b". Symbolic links
    // are not followed and neither path has to exist.
    auto ia = a.lexically_normal();
    auto ib = b.lexically_normal();
    std::vector<std::string> ca, cb;
    for (const auto& c : ia)
        if (!c.empty()) ca.push_back(c.string());
    for (const auto& c : ib)
        if (!c.empty()) cb.push_back(c.string());
    return ca == cb;
}

// The wording that differs between a save and a sync, so that load_pending can serve both. The
// views point at string literals, which live as long as the program.
struct JournalTexts {
    std::string_view unreadable;
    std::string_view corrupt;
    std::string_view snapshot_changed;
    std::string_view resumed_log;
};

constexpr JournalTexts SAVE_TEXTS{
    "Could not read pending Drive save journal",
    "Pending Drive save journal is corrupt; preserve it for recovery",
    "The pending Drive snapshot changed; preserve the journal for recovery",
    "Google Drive initial save journal resumed operation_id="};
constexpr JournalTexts SYNC_TEXTS{
    "Could not read the pending cloud sync journal",
    "The pending cloud sync journal is corrupt; preserve it for recovery",
    "The pending cloud snapshot changed; preserve its journal for recovery",
    "Google Drive sync journal resumed operation_id="};

// Reads and parses "journal.json" when it exists; the check runs before the snapshot test.
std::expected<std::optional<InitialSaveJournal>, std::string> load_pending(
    const fs::path& journal_dir, const JournalTexts& texts, std::string_view operation_id,
    const std::function<std::expected<void, std::string>(const InitialSaveJournal&)>& check) {
    // Three outcomes must stay apart for the caller: an empty optional means there is nothing to
    // resume, a journal means resume with it, and an error means a journal is there but must not
    // be used. Turning an error into an empty optional would let a new attempt start over the
    // pending one.
    const fs::path file = journal_dir / JOURNAL_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<InitialSaveJournal>{};
    // Logged as soon as the file is found, so the line also appears for a journal that is then
    // refused.
    logging::info(ACCESS_LOG_TARGET, "{}{}", texts.resumed_log, base::quoted_for_log(operation_id));
    auto text = read_whole(file);
    if (!text) return std::unexpected(std::string(texts.unreadable));
    auto journal = parse_initial_save_journal(*text);
    if (!journal) return std::unexpected(std::string(texts.corrupt));
    MD_TRY(check(*journal));
    // The check above proved that "snapshotPath" names this file; test it under its own name.
    MD_ASSIGN_OR_RETURN(auto same, local_portfolio_matches_baseline(
                                       journal_dir / STAGED_SNAPSHOT_FILE, journal->snapshot_size,
                                       journal->snapshot_sha256));
    // A failure of the comparison itself has already been returned with its own text. This message
    // is for a comparison that worked and found other bytes than those recorded, which must not be
    // sent under the ids chosen for the old ones.
    if (!same) return std::unexpected(std::string(texts.snapshot_changed));
    return std::optional<InitialSaveJournal>(std::move(*journal));
}

}  // namespace

// The field table at the top of the file drives both this and the writer below, so a field added
// there is read and written alike. A new field given as required would make journals already on
// disk fail to parse.
std::expected<InitialSaveJournal, std::string> parse_initial_save_journal(std::string_view text) {
    return models::parse_record_text<InitialSaveJournal>(text);
}

std::string initial_save_journal_text(const InitialSaveJournal& journal) {
    return models::write_record_indented(journal);
}

std::expected<void, std::string> write_initial_save_journal(const fs::path& path,
                                                            const InitialSaveJournal& journal) {
    return link_store::write_drive_metadata_text(path, initial_save_journal_text(journal));
}

// The app data directory is derived from where the link store lives, so the two cannot drift
// apart.
std::expected<fs::path, std::string> drive_app_data_dir() {
    MD_ASSIGN_OR_RETURN(auto store, link_store::drive_link_store_path());
    return store.parent_path();
}

// Symbolic links and relative parts are resolved, so different spellings of one document give the
// same text, and with it the same journal key. The document has to exist, otherwise the system's
// error text is returned.
std::expected<std::string, std::string> source_path_text(const fs::path& document) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(document, ec);
    if (ec) return std::unexpected(ec.message());
    return models::to_valid_utf8(canonical.string());
}

// The line break keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would hash
// the same text. Changing this format would make pending journals stored under the old keys
// impossible to find.
std::string save_journal_key(std::string_view subject, std::string_view source_path) {
    return sha256_hex(std::string(subject) + "\n" + std::string(source_path));
}

// The parent manifest ids are part of the key, so a sync from other parents gets another key.
// Their order counts too: "a", "b" and "b", "a" give different hashes. With no ids the text still
// ends in a line break, which keeps it distinct from the save key of the same account and path.
std::string sync_journal_key(std::string_view subject, std::string_view source_path,
                             const std::vector<std::string>& parent_manifest_ids) {
    std::string text = std::string(subject) + "\n" + std::string(source_path) + "\n";
    for (std::size_t i = 0; i < parent_manifest_ids.size(); ++i) {
        if (i > 0) text += "\n";
        text += parent_manifest_ids[i];
    }
    return sha256_hex(text);
}

std::string journal_time_text(std::chrono::system_clock::time_point at) {
    const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
    // Rounding down rather than towards zero keeps the fraction from going negative before 1970:
    // half a second before the epoch becomes second -1 plus 500,000,000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const auto frac = (ns - secs).count();
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    // The fraction takes the shortest of three widths that loses nothing: 250,000,000 ns gives
    // ".250", 1,500,000 ns gives ".001500" and 1,500 ns gives ".000001500". A whole second gets no
    // fraction at all.
    if (frac != 0) {
        if (frac % 1'000'000 == 0)
            out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0)
            out += fmt::format(".{:06}", frac / 1'000);
        else
            out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

std::expected<void, std::string> validate_initial_save_journal(const InitialSaveJournal& journal,
                                                               std::string_view subject,
                                                               std::string_view source_path,
                                                               const fs::path& journal_dir) {
    // The snapshot path is checked along with the account and document, because a journal copied
    // from another directory would otherwise describe a snapshot other than the one staged here.
    if (journal.schema_version != 1 || journal.account_sub != subject ||
        journal.source_path != source_path ||
        !same_components(journal.snapshot_path, journal_dir / STAGED_SNAPSHOT_FILE))
        return std::unexpected(std::string(SAVE_JOURNAL_MISMATCH));
    return {};
}

std::expected<std::optional<InitialSaveJournal>, std::string> load_pending_save_journal(
    const fs::path& journal_dir, std::string_view subject, std::string_view source_path,
    std::string_view operation_id) {
    return load_pending(journal_dir, SAVE_TEXTS, operation_id, [&](const InitialSaveJournal& j) {
        return validate_initial_save_journal(j, subject, source_path, journal_dir);
    });
}

std::expected<std::optional<InitialSaveJournal>, std::string> load_pending_sync_journal(
    const fs::path& journal_dir, const SyncJournalExpectation& expected,
    std::string_view operation_id) {
    return load_pending(
        journal_dir, SYNC_TEXTS, operation_id,
        [&](const InitialSaveJournal& j) -> std::expected<void, std::string> {
            // A sync journal must also continue from the same portfolio, parent revision and
            // parent manifests. If one of them has moved on, the recorded snapshot was made
            // against another starting point and is refused as a mismatch.
            if (j.schema_version != 1 || j.account_sub != expected.subject ||
                j.source_path != expected.source_path || j.portfolio_id != expected.portfolio_id ||
                j.sync_parent_revision != std::optional(expected.parent_revision) ||
                j.sync_parent_manifest_file_ids != expected.parent_manifest_ids ||
                !same_components(j.snapshot_path, journal_dir / STAGED_SNAPSHOT_FILE))
                return std::unexpected(std::string(SYNC_JOURNAL_MISMATCH));
            return {};
        });
}

std::expected<std::string, std::string> read_or_create_device_id(const fs::path& app_data_dir) {
    const fs::path file = app_data_dir / DEVICE_ID_FILE;
    std::error_code ec;
    // An existing file that cannot be read or is not a JSON string is an error and is left in
    // place. Making a new id instead would silently turn this device into another one.
    if (fs::exists(file, ec)) {
        auto text = read_whole(file);
        if (!text) return std::unexpected(std::string("Could not read Drive device identity"));
        auto value = models::parse_json_text(*text);
        if (!value || !value->is_string())
            return std::unexpected(std::string("Drive device identity is corrupt"));
        return value->get<std::string>();
    }
    const std::string id = random_url_safe_token();
    // The id is returned after it has been stored. If the write fails the caller gets the error,
    // not an id that the next call would not find again.
    MD_TRY(link_store::write_drive_metadata_text(file, nlohmann::json(id).dump()));
    return id;
}

}  // namespace morrowdesk::drive_sync::upload
