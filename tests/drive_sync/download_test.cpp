// Download of plain Drive portfolio files against the fake Drive: metadata rules, transfer
// failures, the change check, staging and the SQLite checks, storing at a destination, progress.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/drive_collection.hpp"
#include "support/activation.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::test {
namespace {

namespace ds = drive_sync;
namespace fs = std::filesystem;

// Each case takes valid metadata, changes one field and names the expected error, with an empty
// text for success. The order of the checks therefore hardly matters here.
TEST(DriveDownloadMetadataRules, ValidationTable) {
    // The starting point sits on the limits on purpose: an upper-case extension, an upper-case
    // checksum and exactly 100 × 1024 × 1024 = 104857600 bytes. All are accepted, while 104857601
    // is refused below.
    const ds::DriveDownloadMetadata good{
        .id = "f1",
        .name = "Depot.MWDB",
        .mime_type = "application/octet-stream",
        .size = "104857600",
        .sha256_checksum = std::string(64, 'A'),
        .version = "2",
        .parents = {"p"},
        .capabilities = ds::DriveFileCapabilities{.can_download = true}};
    using Change = std::function<void(ds::DriveDownloadMetadata&)>;
    // What Drive leaves out counts against the file: missing capabilities are treated like
    // can_download = false, and a missing size like one that is too large. The extension must end
    // the name, so "Depot.mwdb.bak" fails, and a Google spreadsheet is refused even when it is
    // named .mwdb.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, ""},
        {[](auto& m) { m.id = "f2"; }, "Google Drive returned metadata for a different file"},
        {[](auto& m) { m.drive_id = "shared"; }, "Shared Drive portfolios are not supported"},
        {[](auto& m) { m.name = "Depot.mwdb.bak"; },
         "Selected Google Drive file is not a supported .mwdb portfolio"},
        {[](auto& m) { m.mime_type = "application/vnd.google-apps.spreadsheet"; },
         "Selected Google Drive file is not a supported .mwdb portfolio"},
        {[](auto& m) { m.capabilities.reset(); },
         "Google Drive does not allow this portfolio to be downloaded"},
        {[](auto& m) { m.capabilities->can_download = false; },
         "Google Drive does not allow this portfolio to be downloaded"},
        {[](auto& m) { m.version = ""; }, "Google Drive file is missing version metadata"},
        {[](auto& m) { m.size = "104857601"; },
         "Google Drive portfolio size is missing or exceeds the download limit"},
        {[](auto& m) { m.size = "0"; },
         "Google Drive portfolio size is missing or exceeds the download limit"},
        {[](auto& m) { m.size = "12a"; },
         "Google Drive portfolio size is missing or exceeds the download limit"},
        {[](auto& m) { m.size.reset(); },
         "Google Drive portfolio size is missing or exceeds the download limit"},
        {[](auto& m) { m.sha256_checksum = std::string(63, 'a'); },
         "Google Drive returned an invalid SHA-256 checksum"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto m = good;
        // The change is made to a copy, so no case inherits the damage of the one before.
        cases[i].first(m);
        auto r = ds::validate_download_metadata(m, "f1");
        EXPECT_EQ(r ? std::string() : r.error(), cases[i].second) << "case " << i;
    }
    // The checksum comes back in lower case, so it can be compared directly with a locally
    // computed hex digest.
    EXPECT_EQ(ds::validate_download_metadata(good, "f1")->sha256, std::string(64, 'a'));
    // The local name is checked separately from the metadata: it needs the .mwdb extension and
    // must hold no control character such as the 0x01 in the next check.
    EXPECT_EQ(ds::drive_download_target("/x", "Depot.txt").error(),
              "Google Drive portfolio filename is invalid");
    EXPECT_EQ(ds::drive_download_target("/x", "a\x01.mwdb").error(),
              "Google Drive portfolio filename is invalid");
}

class DriveDownloadTest : public DriveAccountTest {
protected:
    // Fills in name, content and parent only where the caller left them empty, so a case states
    // just the field it is about. Deliberately empty content can't be tested through this helper,
    // since it would be replaced.
    std::string add_portfolio(FakeDriveFile f = {}) {
        if (f.name.empty()) f.name = "Depot.mwdb";
        if (f.content.empty()) f.content = portfolio_bytes();
        if (f.parents.empty()) f.parents = {"root"};
        return drive_.add(std::move(f));
    }
    // Turns the result into plain text, with an empty string for success, so a download that
    // wrongly succeeds shows up as a mismatch.
    std::string download_error(const std::string& id, const std::string& op = "op-1") {
        auto r = ds::download_drive_portfolio_with_filename(id, op, std::nullopt);
        return r ? std::string() : r.error();
    }
    // Files left under the staging folder.
    std::vector<std::string> staged_files() {
        std::vector<std::string> out;
        std::error_code ec;
        // The error-code form yields an empty list when the staging folder does not exist, which
        // is a normal state if the download was refused early. Only regular files are listed, so
        // empty folders left behind do not count.
        for (auto it = fs::recursive_directory_iterator(data_root() / "drive-imports", ec);
             !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(it->path().filename().string());
        return out;
    }
};

// The full path of a good download: staging location, returned metadata, progress events, log
// lines and the optional local name.
TEST_F(DriveDownloadTest, VerifiedDownloadIsStagedUnderItsDriveNameWithProgress) {
    // add_portfolio makes its default content with a call of its own, so the comparisons below
    // rely on portfolio_bytes returning the same bytes each time.
    const std::string content = portfolio_bytes();
    const auto id = add_portfolio({.name = "Depot.MWDB", .parents = {"folder-1"}});
    LogCapture log;
    auto file = ds::download_drive_portfolio_with_filename(id, "op-1", std::nullopt);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->name, "Depot.MWDB");
    EXPECT_EQ(file->size, content.size());
    EXPECT_EQ(file->sha256, sha256_hex(content));
    EXPECT_EQ(file->parent_folder_id, "folder-1");
    const fs::path path = file->path;
    EXPECT_EQ(path.filename(), "Depot.MWDB");
    // The layout is drive-imports, then a folder with a name of 43 characters, then the file. The
    // folder in between lets downloads of the same file name lie side by side.
    EXPECT_EQ(path.parent_path().parent_path(), data_root() / "drive-imports");
    EXPECT_EQ(path.parent_path().filename().string().size(), 43u);
    EXPECT_EQ(read_file(path), content);
    const std::string size = std::to_string(content.size());
    // The transfer reports its start and its end; the later phases repeat the full size, since no
    // more bytes are moved. "complete" has to come last, after checksum and database checks,
    // because it tells the listener that the file can be used.
    EXPECT_EQ(
        event_lines(),
        (std::vector<std::string>{
            "snapshot 0/" + size, "snapshot " + size + "/" + size, "verifying " + size + "/" + size,
            "validating " + size + "/" + size, "complete " + size + "/" + size}));
    // Compared as text, so the order of the keys counts too. Here operationId comes first; the
    // upload payload tested at the end of the file is in alphabetical order.
    EXPECT_EQ(
        events().front().dump(),
        R"({"operationId":"op-1","direction":"download","phase":"snapshot","transferredBytes":0,"totalBytes":)" +
            size + R"(,"message":"Downloading portfolio snapshot"})");
    // Only the first "snapshot" event is logged.
    EXPECT_TRUE(
        log.has("Google Drive download phase=snapshot operation_id=\"op-1\" transferred_bytes=0 "
                "total_bytes=Some(" +
                size + ")"));
    // The end of the transfer is an event but not a log line; a large file would otherwise flood
    // the log with progress.
    EXPECT_FALSE(log.has("phase=snapshot operation_id=\"op-1\" transferred_bytes=" + size));
    EXPECT_TRUE(
        log.has("Google Drive portfolio download completed operation_id=op-1 bytes=" + size));

    // The file name of a managed download chooses the local name only.
    auto named = ds::download_drive_portfolio_with_filename(id, "op-2", std::string("Mine.mwdb"));
    // The result keeps the name from Drive even though the file on disk has the chosen one, so
    // code that needs the local name must take it from the path.
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(fs::path(named->path).filename(), "Mine.mwdb");
    EXPECT_EQ(named->name, "Depot.MWDB");
}

// A portfolio kept in WAL mode is opened for its checks like any other; afterwards its folder
// holds the downloaded file alone, with no -wal or -shm under the staging name.
TEST_F(DriveDownloadTest, AWalModePortfolioLeavesOnlyItsFileInTheFolder) {
    TempDir dir;
    const auto seed = dir.path() / "wal.mwdb";
    {
        // The connection has to close before the file is read. SQLite then folds the -wal file
        // back into the database, so the bytes read below are complete on their own.
        auto conn = db_store::open_and_init_db_at_path(seed);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL"));
    }
    const std::string content = read_file(seed);
    // Byte 18 of the SQLite header is the write version, and 2 stands for WAL. Without this check
    // the test could pass on an ordinary database and prove nothing.
    ASSERT_EQ(content.at(18), 2) << "not a WAL-mode file";
    const auto id = add_portfolio({.content = content});
    auto file = ds::download_drive_portfolio_with_filename(id, "op-1", std::nullopt);
    ASSERT_TRUE(file) << file.error();
    // Opening a WAL database can create -wal and -shm files beside it. They must be gone before
    // the file is renamed, or they would stay behind under the old name.
    EXPECT_EQ(staged_files(), std::vector<std::string>{"Depot.mwdb"});
    // The checks must not change the file either: its bytes still match what was uploaded, and so
    // does the checksum.
    EXPECT_EQ(read_file(file->path), content);
}

// The operation ID is checked before the file ID, as the second line shows: both are bad there,
// and the operation ID is the one reported.
TEST_F(DriveDownloadTest, IdsAreCheckedBeforeAnyRequest) {
    EXPECT_EQ(download_error("x", "bad op"), "Drive transfer operation ID is invalid");
    EXPECT_EQ(download_error("a/b", "bad op"), "Drive transfer operation ID is invalid");
    // 1025 characters are too long, and an empty ID is refused. A slash or a dot could change the
    // path of the request URL, so neither is let through.
    for (const std::string& bad :
         {std::string(1025, 'a'), std::string(), std::string("a/b"), std::string("a.b")})
        EXPECT_EQ(download_error(bad), "Google Drive file ID is invalid") << bad;
    EXPECT_TRUE(drive_.requests().empty());
}

// Each case breaks one step of the download, from the metadata to the database check. Whatever had
// been written by then must be removed again.
TEST_F(DriveDownloadTest, TransferFailuresLeaveNothingStaged) {
    const std::string content = portfolio_bytes();
    struct Case {
        FakeDriveFile file;
        std::string error;
    };
    // With N bytes of content, the first case declares N - 1 and fails on the length stated in the
    // response. The next two close the connection instead of stating a length, so the bytes are
    // counted: a declared N - 1 is exceeded during the transfer, and a declared N + 1 is found one
    // short at its end. "Notes.mwdb" passes size and checksum and fails only when SQLite opens it.
    const std::vector<Case> cases = {
        {{.size_override = std::to_string(content.size() - 1)},
         "Google Drive download length did not match file metadata"},
        {{.size_override = std::to_string(content.size() - 1), .media_close_delimited = true},
         "Google Drive download exceeded the declared size"},
        {{.size_override = std::to_string(content.size() + 1), .media_close_delimited = true},
         "Google Drive download size did not match file metadata"},
        {{.sha256_override = std::string(64, '0')},
         "Google Drive portfolio SHA-256 verification failed"},
        {{.name = "Notes.mwdb", .content = "plain text, not a database"},
         "downloaded file is not a readable SQLite database: file is not a database"},
        {{.can_download = false}, "Google Drive does not allow this portfolio to be downloaded"},
        {{.drive_id = "shared"}, "Shared Drive portfolios are not supported"},
    };
    for (const auto& c : cases) {
        auto f = c.file;
        const auto id = add_portfolio(std::move(f));
        EXPECT_EQ(download_error(id), c.error);
    }
    // Checked once after the loop, so a leftover from any of the cases is caught.
    EXPECT_TRUE(staged_files().empty());

    const auto missing = drive_.add({.name = "Gone.mwdb", .parents = {"root"}, .content = content});
    // The failure is set for the metadata address, so this download ends before any content is
    // requested.
    drive_.fail_next("/drive/v3/files/" + missing, FakeResponse{.status = 404, .body = "{}"});
    EXPECT_EQ(download_error(missing),
              "Google Drive file metadata request failed with HTTP 404 Not Found");
}

// The file is sound SQLite with correct size and checksum but has only a table "t". Being readable
// is not enough; the portfolio check has to pass before the file may take its final name.
TEST_F(DriveDownloadTest, AValidDatabaseThatIsNotAPortfolioNeverGetsItsName) {
    TempDir dir;
    const auto p = dir.path() / "other.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
        // Closed before the file is read back, so that the uploaded bytes are the finished
        // database.
        sqlite3_close(db);
    }
    const auto id = add_portfolio({.name = "Other.mwdb", .content = read_file(p)});
    const auto error = download_error(id);
    EXPECT_FALSE(error.empty());
    // front() would be invalid on an empty list, but gtest evaluates the streamed message only
    // when the check fails, and then the list has an entry.
    EXPECT_TRUE(staged_files().empty()) << staged_files().front();
}

TEST_F(DriveDownloadTest, AVersionChangeDuringTheTransferIsRefused) {
    const auto id = add_portfolio();
    // The hook fires on the content request, after the metadata has been read. Only the version
    // number moves and the bytes stay the same, so size and checksum still match and just a second
    // look at the metadata can reveal the change.
    drive_.set_before_request([&](const FakeRequest& r) {
        if (r.target.find("alt=media") != std::string::npos)
            drive_.update(id, [](auto& f) { ++f.version; });
    });
    EXPECT_EQ(download_error(id),
              "Google Drive portfolio changed during download; retry the operation");
    EXPECT_TRUE(staged_files().empty());
}

// First the refused destinations, then a good one, then a second download over a linked file. A
// refusal must leave the staged file in place, so the user can choose another destination without
// downloading again.
TEST_F(DriveDownloadTest, StoringCopiesOverTheDestinationAndDropsItsLinks) {
    const auto id = add_portfolio();
    auto handle = portfolio_ops::make_documents_app_handle();
    auto& app = *handle;
    TempDir out;
    // The folder "new" does not exist yet, so storing has to create it.
    const fs::path target = out.path() / "new" / "Depot.mwdb";

    auto file = ds::download_drive_portfolio_with_filename(id, "op-1", std::nullopt).value();
    const std::string staged = file.path;
    EXPECT_EQ(ds::store_drive_download(app, file, out.path() / "Depot.txt").error(),
              "Google Drive portfolio filename is invalid");
    EXPECT_EQ(ds::store_drive_download(app, file, out.path() / "..").error(),
              "Choose a valid local portfolio filename");
    // Copying the staged file onto itself and then removing the staged copy would destroy the
    // download, so this destination is refused.
    EXPECT_EQ(ds::store_drive_download(app, file, staged).error(),
              "The local destination cannot be the staged Drive download");
    EXPECT_TRUE(fs::exists(staged));

    ASSERT_TRUE(ds::store_drive_download(app, file, target)) << "store";
    // Storing updates the caller's record to the new location. The path is the canonical one, with
    // symbolic links resolved, and the link saved below uses the same form.
    EXPECT_EQ(file.path, fs::canonical(target).string());
    EXPECT_FALSE(fs::exists(staged));
    auto conn = db_store::open_read_only_connection(target);
    ASSERT_TRUE(conn);
    // The stored copy is opened read-only and checked as a portfolio, which shows that it is
    // complete and not just present.
    EXPECT_TRUE(db_store::verify_recovered_portfolio_db(*conn));

    // A linked local file loses its link when a plain download replaces it.
    ds::link_store::DrivePortfolioLink link{.account_sub = "sub-1",
                                            .portfolio_id = "pf",
                                            .manifest_file_id = "m",
                                            .display_name = "Depot.mwdb",
                                            .local_working_copy_path = file.path,
                                            .base_revision = 1,
                                            .baseline_snapshot_id = "s",
                                            .baseline_sha256 = std::string(64, 'a'),
                                            .baseline_size = 1,
                                            .manifest_version = "1"};
    // The link ties this local path to a synchronized portfolio and a base revision. After a plain
    // download replaces the file, that base no longer describes its content, so a link left in
    // place would compare against the wrong state.
    ASSERT_TRUE(ds::link_store::save_drive_link(link));
    auto again = ds::download_drive_portfolio_with_filename(id, "op-2", std::nullopt).value();
    ASSERT_TRUE(ds::store_drive_download(app, again, target));
    EXPECT_TRUE(ds::link_store::load_drive_links().value().empty());
}

// The active document is edited through a separate working copy. Replacing only the document would
// leave the old working copy in use, and its content could later be written over the download.
TEST_F(DriveDownloadTest, StoringOverTheActiveDocumentWritesItBackAndDiscardsItsWorkingCopy) {
    auto handle = portfolio_ops::make_documents_app_handle();
    auto& app = *handle;
    TempDir out;
    const fs::path active = out.path() / "Active.mwdb";
    { std::ofstream(active, std::ios::binary) << portfolio_bytes(); }
    // Activation creates the working copy whose path is looked up below. That path must be taken
    // before storing, because the file is gone afterwards.
    auto activated =
        portfolio_ops::activate_portfolio_path(app, edges_without_upper_modules(), active.string());
    ASSERT_TRUE(activated) << activated.error();
    ASSERT_EQ(workspace_store::active_document_path(app), active);
    auto working = workspace_store::working_copy_for_document(app, active);
    ASSERT_TRUE(working) << working.error();

    const auto id = add_portfolio({.name = "Depot.mwdb", .content = portfolio_bytes()});
    auto file = ds::download_drive_portfolio_with_filename(id, "op-1", std::nullopt).value();
    auto stored = ds::store_drive_download(app, file, active);
    ASSERT_TRUE(stored) << stored.error();
    // The active document is a valid destination, and the record then points at it like at any
    // other.
    EXPECT_EQ(file.path, fs::canonical(active).string());
    // The working copy was dropped, so the next opening imports the downloaded file.
    EXPECT_FALSE(fs::exists(*working));
}

}  // namespace
}  // namespace morrowdesk::test

namespace morrowdesk::test {
namespace {

// Drive stops taking the cached access token long before it would expire (revoked, password
// changed). The token is dropped and refreshed once; a refused refresh asks to reconnect.
class DriveRejectedTokenTest : public DriveDownloadTest {
protected:
    // The endpoint's handler reads token_answer on each request, so a test can change the next
    // answer without a new server. The server must exist before its address goes into the
    // environment, which the order of the members ensures.
    DriveRejectedTokenTest()
        : token_endpoint_([this](const FakeRequest&) { return token_answer; }),
          token_env_("MORROWDESK_GOOGLE_TOKEN_ENDPOINT", token_endpoint_.url("/token")),
          client_env_("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID", "client-1.apps.example.test") {
        EXPECT_TRUE(ds::store_refresh_token("sub-1", "rt-1"));
    }
    // A minimal valid answer: it names no scope and brings no new refresh token, so the stored
    // "rt-1" stays in use.
    static FakeResponse grant(const std::string& token) {
        return {.body =
                    nlohmann::json{
                        {"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}}
                        .dump()};
    }
    std::size_t refreshes() const { return token_endpoint_.requests().size(); }

    // Declared before the server so that it is built first and destroyed last; the handler reads
    // it for as long as the server runs.
    FakeResponse token_answer = grant("at-new");
    FakeHttpServer token_endpoint_;
    EnvGuard token_env_;
    EnvGuard client_env_;
};

// Runs the same two rounds for an operation that fetches its token itself and for one that is
// handed a token by its caller. The second is the harder case, since the rejected token is an
// argument and must be replaced inside the call.
TEST_F(DriveRejectedTokenTest, ARejectedCachedTokenIsRefreshedOnce) {
    const auto id = add_portfolio();
    using Operation = std::function<std::expected<void, std::string>()>;
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"download",
         [&]() -> std::expected<void, std::string> {
             MD_TRY(ds::download_drive_portfolio_with_filename(id, "op-1", std::nullopt));
             return {};
         }},
        {"listing",
         []() -> std::expected<void, std::string> {
             MD_ASSIGN_OR_RETURN(auto token, ds::get_drive_access_token());
             MD_TRY(ds::list_drive_files_page(token, std::nullopt));
             return {};
         }},
    };
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        sign_in("sub-1");  // "tok", cached and an hour from expiry
        // Drive now accepts only "at-new" while "tok" is still cached. The first request is
        // refused, one refresh brings "at-new", and the repeated request succeeds: one refresh
        // more than before.
        drive_.set_token("at-new");
        token_answer = grant("at-new");
        const auto before = refreshes();

        auto done = run();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(refreshes(), before + 1);
        // The new token has to replace the rejected one in the session. If it served only the
        // repeated request, this call would refresh again and the count below would be off.
        EXPECT_EQ(*ds::get_drive_access_token(), "at-new");  // kept for what follows
        EXPECT_EQ(refreshes(), before + 1);

        // The grant itself was revoked: the refresh's answer asks the user to reconnect.
        sign_in("sub-1");
        // Second round: Drive refuses "tok" once more, but now the refresh is refused as well,
        // with the status and code that discard the stored token.
        drive_.set_token("at-newer");
        token_answer = {.status = 400, .body = R"({"error":"invalid_grant"})"};
        auto refused = run();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("Reconnect the Google account"), std::string::npos)
            << refused.error();
        EXPECT_EQ(*ds::load_refresh_token("sub-1"), std::nullopt);
        // The discard removed both the subject and the refresh token. Both are put back, or the
        // next operation would fail for want of an account instead of for the reason under test.
        ASSERT_TRUE(ds::store_active_subject("sub-1"));
        ASSERT_TRUE(ds::store_refresh_token("sub-1", "rt-1"));
    }
}

TEST_F(DriveRejectedTokenTest, AFreshTokenDriveAlsoRefusesIsNotRetriedAgainAndAgain) {
    const auto id = add_portfolio();
    // Drive accepts neither the cached token nor those the endpoint hands out, so a retry without
    // a limit would never end.
    drive_.set_token("only-this");
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        token_answer = grant("at-" + std::to_string(attempt));
        auto failed = download_error(id);
        EXPECT_NE(failed.find("HTTP 401"), std::string::npos) << failed;
        // One refresh per operation, never a loop of them.
        EXPECT_EQ(refreshes(), attempt);
    }
}

TEST(DriveUploadProgress, PayloadAndLogLines) {
    LogCapture log;
    std::vector<std::string> payloads;
    // The sink receives every event by name, so the filter keeps unrelated ones out of the count.
    // The lambda refers to the local vector, which is why the sink is cleared before the test
    // ends.
    platform::set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
        if (name == ds::DRIVE_TRANSFER_PROGRESS_EVENT) payloads.push_back(payload.dump());
    });
    ds::upload::upload_progress("op-u", "uploading", 1'048'576, 2'500'000,
                                "Uploading portfolio snapshot");
    // An unknown total is passed as an empty value. It becomes null in the payload and None in the
    // log, so it cannot be mistaken for a total of 0 bytes.
    ds::upload::upload_progress("op-u", "preparing", 0, std::nullopt,
                                "Creating a consistent portfolio snapshot");
    ds::upload::upload_progress("op-u", "complete", 2'500'000, 2'500'000,
                                "Portfolio synchronized to the cloud");
    platform::set_event_sink({});
    // All three calls send an event, but "uploading" is left out of the log, as that phase can
    // repeat many times in one transfer.
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(
        payloads[1],
        R"({"direction":"upload","message":"Creating a consistent portfolio snapshot","operationId":"op-u",)"
        R"("phase":"preparing","totalBytes":null,"transferredBytes":0})");
    EXPECT_FALSE(log.has("phase=uploading"));
    EXPECT_TRUE(
        log.has("Google Drive upload phase=preparing operation_id=\"op-u\" transferred_bytes=0 "
                "total_bytes=None"));
    EXPECT_TRUE(
        log.has("phase=complete operation_id=\"op-u\" transferred_bytes=2500000 "
                "total_bytes=Some(2500000)"));
}

}  // namespace
}  // namespace morrowdesk::test
