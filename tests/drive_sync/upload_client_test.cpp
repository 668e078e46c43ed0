// The per-operation Drive client and the application folder against the fake Drive.

#include <gtest/gtest.h>

#include "drive_sync/upload_support.hpp"

namespace morrowdesk::test {
namespace {

// Drives the Drive client and the application-folder functions against a fake Drive, checking the
// requests sent as well as the results. A test places files on the fake, queues ids or answers,
// and then makes the call; a queued answer replaces the next matching one, so it has to be set
// just before the call it is meant for. The first tests cover folders, metadata and ids, the later
// ones the choice of the application folder and whether the destination in an upload journal is
// kept or replaced.
const std::string FOLDER(drive_sync::DRIVE_FOLDER_MIME_TYPE);

// Matches the exact target, so a prepared answer hits the creation of a folder and not the GET
// that reads it back.
bool is_post_to_files(const FakeRequest& r) {
    return r.method == "POST" && r.target == "/drive/v3/files";
}

TEST_F(DriveUploadTest, CreateFolderConfirmsWhatDriveHolds) {
    auto client = api();
    ASSERT_TRUE(client.create_folder("F1", "Family", "P1"));
    auto posts = requests("/drive/v3/files", "POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(
        posts[0].body,
        R"({"id":"F1","mimeType":"application/vnd.google-apps.folder","name":"Family","parents":["P1"]})");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(posts[0].header("authorization"), "Bearer tok");
    // The folder is read back once after the POST, with all the fields needed to compare its
    // identity.
    EXPECT_EQ(
        requests("/drive/v3/files/"
                 "F1?fields=id%2Cname%2CmimeType%2Cparents%2Csize%2Cversion%2Ctrashed%2CdriveId",
                 "GET")
            .size(),
        1u);

    // Again with the same id: 409, and the folder read back is ours.
    EXPECT_TRUE(client.create_folder("F1", "Family", "P1"));
    // The id belongs to a file of another name, type or parent.
    const std::string mismatch(up::IDENTITY_MISMATCH);
    EXPECT_EQ(client.create_folder("F1", "Other", "P1").error(), mismatch);
    EXPECT_EQ(client.create_folder("F1", "Family", "P2").error(), mismatch);
    // Name and parent fit; only the type is not that of a folder.
    drive.add({.id = "X1", .name = "Family", .parents = {"P1"}});
    EXPECT_EQ(client.create_folder("X1", "Family", "P1").error(), mismatch);
    // "root" accepts whatever parent id Drive reports.
    add_folder("R1", "Morrowdesk", {"0AbCdRootId"});
    EXPECT_TRUE(client.create_folder("R1", "Morrowdesk", "root"));

    // Accepted, but nothing can be read back.
    drive.fail_next_request(is_post_to_files, FakeResponse{.status = 200, .body = "{}"});
    EXPECT_EQ(client.create_folder("F9", "Lost", "P1").error(),
              "Created Drive folder could not be confirmed");
    drive.fail_next_request(is_post_to_files, FakeResponse{.status = 500});
    EXPECT_EQ(client.create_folder("F9", "Lost", "P1").error(),
              "Google Drive folder creation failed with HTTP 500 Internal Server Error");
}

// An existing collection is recognised by its id, type and parent, so a new name is accepted,
// while a trashed, shared or moved folder is refused.
TEST_F(DriveUploadTest, PortfolioFolderAcceptsARenamedCollectionOnly) {
    auto client = api();
    add_folder("C1", "Renamed by the user", {"APP"});
    const auto before = drive.requests().size();
    ASSERT_TRUE(client.create_portfolio_folder("C1", "Family", "APP"));
    EXPECT_EQ(drive.requests().size(), before + 1);  // the metadata read only

    const std::string mismatch(up::IDENTITY_MISMATCH);
    drive.update("C1", [](FakeDriveFile& f) { f.trashed = true; });
    EXPECT_EQ(client.create_portfolio_folder("C1", "Family", "APP").error(), mismatch);
    // Takes the folder out of the trash in the same step, so the drive id is the only thing wrong
    // with it.
    drive.update("C1", [](FakeDriveFile& f) {
        f.trashed = false;
        f.drive_id = "shared";
    });
    EXPECT_EQ(client.create_portfolio_folder("C1", "Family", "APP").error(), mismatch);
    // Restores the folder completely; the refusal that follows can come only from the other
    // parent.
    drive.update("C1", [](FakeDriveFile& f) { f.drive_id.reset(); });
    EXPECT_EQ(client.create_portfolio_folder("C1", "Family", "ELSEWHERE").error(), mismatch);

    // A missing collection is created under the cleaned name; a bad name creates nothing.
    ASSERT_TRUE(client.create_portfolio_folder("C2", " Family.mwdb ", "APP"));
    EXPECT_EQ(drive.file("C2")->name, "Family");
    EXPECT_EQ(client.create_portfolio_folder("C3", "a/b", "APP").error(),
              std::string(up::SAVE_NAME_ERROR));
    EXPECT_FALSE(drive.file("C3"));
}

TEST_F(DriveUploadTest, MetadataAndReplacementIds) {
    auto client = api();
    // An unknown id is a successful call with an empty result, so a caller can tell "not there"
    // from a failed request.
    auto missing = client.metadata("nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    drive.fail_next("/drive/v3/files/x", FakeResponse{.status = 403, .body = "{}"});
    EXPECT_EQ(client.metadata("x").error(), "Google Drive request failed with HTTP 403 Forbidden");
    // The answer has no mimeType and is refused although the status is 200.
    drive.fail_next("/drive/v3/files/x",
                    FakeResponse{.status = 200, .body = R"({"id":"x","name":"n"})"});
    EXPECT_EQ(client.metadata("x").error(), "Invalid Google Drive response");
    // A key that appears twice is refused, even with equal values; an ordinary JSON parse would
    // accept it.
    drive.fail_next(
        "/drive/v3/files/x",
        FakeResponse{.status = 200, .body = R"({"id":"x","id":"x","name":"n","mimeType":"m"})"});
    EXPECT_EQ(client.metadata("x").error(), "Invalid Google Drive response");

    drive.queue_generated_ids({"fresh-1"});
    EXPECT_EQ(client.generate_replacement_id().value_or("?"), "fresh-1");
    EXPECT_EQ(requests("/drive/v3/files/generateIds").at(0).target,
              "/drive/v3/files/generateIds?count=1&space=drive&type=files");

    // The id Drive hands out already belongs to a file, so it must not be used for a new one.
    drive.add({.id = "taken", .name = "a"});
    drive.queue_generated_ids({"taken"});
    EXPECT_EQ(client.generate_replacement_id().error(),
              "Drive returned an invalid replacement file identity");
    // An empty list and a missing list are different errors: the first is a valid answer without
    // an id, the second is not a valid answer.
    drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.body = R"({"ids": []})"});
    EXPECT_EQ(client.generate_replacement_id().error(),
              "Drive did not return a replacement file identity");
    drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.body = R"({"kind": "x"})"});
    EXPECT_EQ(client.generate_replacement_id().error(), "Invalid Google Drive response");
    drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.status = 429});
    EXPECT_EQ(client.generate_replacement_id().error(),
              "Google Drive request failed with HTTP 429 Too Many Requests");
}

// The ids are accepted only as a complete set: exactly as many as requested, all of them strings,
// none repeated.
TEST_F(DriveUploadTest, PublicationIdsAreCheckedAsAWhole) {
    auto client = api();
    const std::string four(up::FOUR_IDS_ERROR);
    struct Case {
        std::string body;
        std::string result;  // the ids joined by ",", or the error
    };
    // In the fourth case the count is right but "a" comes twice, which gives the same error as a
    // wrong count. A number in the list or a repeated key is reported as an invalid response
    // instead.
    const std::vector<Case> cases = {
        {R"({"ids": ["a", "b", "c", "d"], "space": "drive"})", "a,b,c,d"},
        {R"({"ids": ["a", "b", "c"]})", four},
        {R"({"ids": ["a", "b", "c", "d", "e"]})", four},
        {R"({"ids": ["a", "b", "c", "a"]})", four},
        {R"({"ids": [1, "b", "c", "d"]})", "Invalid Google Drive response"},
        {R"({"ids": ["a"], "ids": ["a"]})", "Invalid Google Drive response"},
    };
    for (const auto& c : cases) {
        // Despite its name, this call is used here to supply a chosen body, not a failing status.
        drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.body = c.body});
        auto r = up::reserve_publication_ids(client, 4, four);
        std::string got;
        if (r) {
            for (const auto& id : *r) got += (got.empty() ? "" : ",") + id;
        } else {
            got = r.error();
        }
        EXPECT_EQ(got, c.result) << c.body;
    }
    EXPECT_EQ(requests("/drive/v3/files/generateIds").back().target,
              "/drive/v3/files/generateIds?count=4&space=drive&type=files");
    // An HTTP failure keeps its own message; the text passed in is used only when the ids do not
    // fit.
    drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.status = 500});
    EXPECT_EQ(up::reserve_publication_ids(client, 2, up::REVISION_IDS_ERROR).error(),
              "Google Drive request failed with HTTP 500 Internal Server Error");
}

TEST_F(DriveUploadTest, ClientSendFailureKeepsTheCauseOut) {
    // Nothing is expected to listen on this port, so the connection itself fails. The guard
    // restores the endpoint at the end of the test.
    EnvGuard dead("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", "http://127.0.0.1:1/drive/v3/files");
    // The fixed text is compared in full, so neither the address nor the reason of the failure may
    // appear in it.
    EXPECT_EQ(api().metadata("x").error(), std::string(up::SEND_FAILED));
}

// Snapshots count when they lie in the collection itself or in its snapshot folder. The extension
// is matched without regard to case, and manifests and other files are left out.
TEST_F(DriveUploadTest, CollectionSnapshotsSearchTheSnapshotFolders) {
    add_folder("COL", "Family", {"APP"});
    add_folder("SNAP", "snapshots", {"COL"});
    drive.add({.id = "direct", .name = "direct.MWDB", .parents = {"COL"}});
    drive.add({.id = "s1", .name = "a.mwdb", .parents = {"SNAP"}});
    drive.add({.id = "s2", .name = "b.mwdb", .parents = {"SNAP"}});
    drive.add({.id = "m", .name = "database-current.json", .parents = {"COL"}});
    drive.add({.id = "s3", .name = "notes.txt", .parents = {"SNAP"}});
    auto found = api().collection_snapshots("COL", "SNAP");
    ASSERT_TRUE(found) << found.error();
    std::vector<std::pair<std::string, std::string>> got;
    // Each hit is paired with the folder it was found in, so the test also checks where it came
    // from.
    for (const auto& s : *found) got.emplace_back(s.file.id, s.folder_id);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"direct", "COL"}, {"s1", "SNAP"}, {"s2", "SNAP"}}));
    // SNAP is passed in and is also a child of the collection, yet it may be listed only once.
    EXPECT_EQ(requests("/drive/v3/files?").size(), 2u);  // the collection and SNAP once
}

// ---- application folder ----------------------------------------------------------------------

TEST_F(DriveUploadTest, AppFolderQueryUrlIsExact) {
    auto url = up::build_app_drive_folder_query_url(std::nullopt);
    ASSERT_TRUE(url);
    EXPECT_EQ(
        *url,
        drive.files_endpoint() +
            "?corpora=user&spaces=drive&q=%27root%27+in+parents+and+name+%3D+%27Morrowdesk%27"
            "+and+mimeType+%3D+%27application%2Fvnd.google-apps.folder%27+and+trashed+%3D+false"
            "&pageSize=100&orderBy=createdTime"
            "&fields=nextPageToken%2CincompleteSearch%2Cfiles%28id%2Cname%2CmimeType%2Cparents%"
            "2Ctrashed%2CdriveId%29");
    // The token is encoded as a form value, so the space in "tok en" turns into a plus sign.
    EXPECT_TRUE(up::build_app_drive_folder_query_url("tok en")->ends_with("&pageToken=tok+en"));
    EnvGuard bad("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", "not a url");
    EXPECT_TRUE(up::build_app_drive_folder_query_url(std::nullopt)
                    .error()
                    .starts_with("invalid Google Drive files endpoint: "));
}

TEST_F(DriveUploadTest, EnsureAppFolderCreatesUnderRootOrPicksTheOldest) {
    // Look-alikes that are not the application folder.
    add_folder("lower", "morrowdesk", {"root"});
    add_folder("trashed", "Morrowdesk", {"root"});
    drive.update("trashed", [](FakeDriveFile& f) { f.trashed = true; });
    add_folder("shared", "Morrowdesk", {"root"});
    drive.update("shared", [](FakeDriveFile& f) { f.drive_id = "team"; });
    drive.add({.id = "plain", .name = "Morrowdesk", .parents = {"root"}});

    // None of the four look-alikes may be taken, so a folder has to be created, and it gets this
    // id.
    drive.queue_generated_ids({"APP1"});
    auto client = api();
    auto created = up::ensure_app_drive_folder(client);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, "APP1");
    EXPECT_EQ(drive.file("APP1")->name, "Morrowdesk");
    EXPECT_EQ(drive.file("APP1")->parents, std::vector<std::string>{"root"});
    EXPECT_EQ(requests("/drive/v3/files/generateIds").at(0).target,
              "/drive/v3/files/generateIds?count=1&space=drive&type=files");

    // A younger second folder (another installation): the oldest stays the one.
    add_folder("APP2", "Morrowdesk", {"root"}, "2027-01-01T00:00:00.000Z");
    auto ids = up::find_app_drive_folder_ids(client.http(), "tok");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"APP1", "APP2"}));
    EXPECT_EQ(up::ensure_app_drive_folder(client).value_or("?"), "APP1");
    // Still the single request from the creation above: the second call found a folder and
    // reserved no id.
    EXPECT_EQ(requests("/drive/v3/files/generateIds").size(), 1u);

    // The empty listing hides both folders and forces the path that creates one, which then
    // receives no id.
    fail_listing(FakeResponse{.body = R"({"files": []})"});
    drive.fail_next("/drive/v3/files/generateIds", FakeResponse{.body = R"({"ids": []})"});
    EXPECT_EQ(up::ensure_app_drive_folder(client).error(),
              "Google Drive did not return a valid app-folder identity");
}

TEST_F(DriveUploadTest, AppFolderPagingAndListingRefusals) {
    auto client = api();
    // Gives "ok:" and the last id found, or the error text, so each case below is a single
    // comparison.
    auto lookup = [&]() {
        auto r = up::find_app_drive_folder_ids(client.http(), "tok");
        return r ? std::string("ok:") + (r->empty() ? "" : r->back()) : r.error();
    };
    // A token that is absent leaves the key out, while an empty one is written; the two must be
    // treated differently.
    auto page = [](const std::string& files, const std::optional<std::string>& token) {
        nlohmann::json p = {{"files", nlohmann::json::parse(files)}};
        if (token) p["nextPageToken"] = *token;
        return FakeResponse{.body = p.dump()};
    };
    const std::string folder = R"([{"id":"A","name":"Morrowdesk","mimeType":")" + FOLDER + R"("}])";
    const std::string long_token(8192, 't');

    // Queued answers are used in order. The first page has no files but carries a token, so the
    // search must go on to the second page to find "A".
    fail_listing(page("[]", long_token));
    fail_listing(page(folder, std::nullopt));
    EXPECT_EQ(lookup(), "ok:A");
    auto pages = requests("/drive/v3/files?");
    EXPECT_TRUE(pages.back().target.ends_with("&pageToken=" + long_token));

    // One character more than the token of 8192 accepted above, and the listing is refused.
    fail_listing(page(folder, std::string(8193, 't')));
    EXPECT_EQ(lookup(), "Google Drive returned an invalid app-folder page token");
    // An empty token is an error and not the end of the list.
    fail_listing(page(folder, ""));
    EXPECT_EQ(lookup(), "Google Drive returned an invalid app-folder page token");
    // The page holds a usable folder, but a search that Drive calls incomplete is refused as a
    // whole.
    fail_listing(FakeResponse{.body = R"({"files":)" + folder + R"(,"incompleteSearch":true})"});
    EXPECT_EQ(lookup(), "Google Drive returned an incomplete app-folder search");
    fail_listing(FakeResponse{.body = R"({"files":[{"name":"Morrowdesk","mimeType":"x"}]})"});
    EXPECT_EQ(lookup(), "Google Drive returned an invalid app-folder listing");
    // The message from Drive is added to the error without its outer spaces.
    fail_listing(FakeResponse{.status = 403, .body = R"({"error":{"message":"  quota  "}})"});
    EXPECT_EQ(lookup(), "Google Drive file listing failed with HTTP 403 Forbidden: quota");
    // The client was made before this guard, yet the lookup fails: the endpoint is read at the
    // time of the call and not kept from the start.
    EnvGuard dead("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", "http://127.0.0.1:1/drive/v3/files");
    EXPECT_EQ(lookup(), "Google Drive app-folder lookup failed");
}

// A journal with four ids of its own, a recorded application folder and one open upload session.
// Each call builds a new one, so a test can compare a used journal with the untouched values.
up::InitialSaveJournal destination_journal() {
    up::InitialSaveJournal j;
    j.folder_id = "COL";
    j.parent_folder_id = "APP1";
    j.snapshot_folder_id = "SNAP";
    j.snapshot_file_id = "FILE";
    j.manifest_file_id = "MAN";
    j.sessions = {{"FILE", "https://example.invalid/upload"}};
    return j;
}

TEST_F(DriveUploadTest, UploadDestinationIsKeptReplacedOrRefused) {
    add_folder("APP1", "Morrowdesk", {"root"});
    add_folder("APP2", "Morrowdesk", {"root"}, "2027-01-01T00:00:00.000Z");
    auto client = api();
    const auto path = home.path() / "j" / "journal.json";

    // Not created yet, under a known application folder: kept.
    auto journal = destination_journal();
    // False means that the destination was kept. The journal must then be unchanged and is not
    // written to disk.
    EXPECT_EQ(up::prepare_upload_destination(client, path, journal), false);
    EXPECT_EQ(journal, destination_journal());
    EXPECT_FALSE(std::filesystem::exists(path));

    // Existing and valid in the younger application folder: kept, too.
    add_folder("COL", "Family", {"APP2"});
    add_folder("SNAP", "snapshots", {"COL"});
    EXPECT_EQ(up::prepare_upload_destination(client, path, journal), false);
    EXPECT_TRUE(up::verify_upload_destination(client, journal));

    // The user renamed the snapshot folder, then moved it out of the collection.
    drive.update("SNAP", [](FakeDriveFile& f) { f.name = "old"; });
    const std::string snap_outside =
        "Google Drive snapshot folder is outside the upload collection; retry the upload";
    EXPECT_EQ(up::verify_upload_destination(client, journal).error(), snap_outside);
    // Puts the right name back while moving the folder, so only the wrong parent can cause the
    // second refusal.
    drive.update("SNAP", [](FakeDriveFile& f) {
        f.name = "snapshots";
        f.parents = {"APP1"};
    });
    EXPECT_EQ(up::verify_upload_destination(client, journal).error(), snap_outside);

    // The collection was moved out of the application folder: a new destination.
    drive.update("COL", [](FakeDriveFile& f) { f.parents = {"root"}; });
    EXPECT_EQ(up::verify_upload_destination(client, journal).error(),
              "Google Drive upload destination is outside Morrowdesk; retry the upload");
    // The ids are used in this order: collection, snapshot folder, snapshot file, manifest.
    drive.queue_generated_ids({"n1", "n2", "n3", "n4"});
    EXPECT_EQ(up::prepare_upload_destination(client, path, journal), true);
    EXPECT_EQ(journal.folder_id, "n1");
    // With two application folders to choose from, the new destination goes into the older one.
    EXPECT_EQ(journal.parent_folder_id, "APP1");
    EXPECT_EQ(journal.snapshot_folder_id, "n2");
    EXPECT_EQ(journal.snapshot_file_id, "n3");
    EXPECT_EQ(journal.manifest_file_id, "n4");
    // The recorded session belonged to the old snapshot id, so it cannot be used for the new one.
    EXPECT_TRUE(journal.sessions.empty());
    // Reads the journal back from disk: a save interrupted after this point would resume with the
    // new ids and not with the old ones.
    EXPECT_EQ(up::parse_initial_save_journal(read_file(path)).value(), journal);

    // No collection and no recorded application folder: replaced as well.
    auto orphan = destination_journal();
    orphan.folder_id = "gone";
    // Without a recorded parent, a collection that is not on Drive gives nothing to check, so the
    // destination cannot be kept.
    orphan.parent_folder_id.reset();
    EXPECT_EQ(up::prepare_upload_destination(client, path, orphan), true);
    EXPECT_EQ(orphan.parent_folder_id, "APP1");
    // No ids are queued for this call, so the test asks only that the old one is gone.
    EXPECT_NE(orphan.folder_id, "gone");
}

// These functions work on plain values, so no fixture and no fake Drive are needed.
TEST(DriveAppFolder, MembershipTests) {
    const std::vector<std::string> apps = {"A1", "A2"};
    // The base case has two parents, of which only "A2" is an application folder; one match is
    // enough.
    up::CreatedFile folder{.id = "C",
                           .name = "n",
                           .mime_type = FOLDER,
                           .parents = std::vector<std::string>{"x", "A2"}};
    EXPECT_TRUE(up::collection_is_in_app_folder(folder, apps));
    EXPECT_FALSE(up::collection_is_in_app_folder(folder, {}));
    // Changes one field on a copy, so each result below depends on that field alone.
    auto changed = [&](auto change) {
        auto f = folder;
        change(f);
        return up::collection_is_in_app_folder(f, apps);
    };
    EXPECT_FALSE(changed([](up::CreatedFile& f) { f.mime_type = "text/plain"; }));
    EXPECT_FALSE(changed([](up::CreatedFile& f) { f.trashed = true; }));
    // An explicit false counts the same as the field left unset in the base case.
    EXPECT_TRUE(changed([](up::CreatedFile& f) { f.trashed = false; }));
    EXPECT_FALSE(changed([](up::CreatedFile& f) { f.drive_id = "d"; }));
    // A parent list that is missing and one that is empty both mean that the folder lies in no
    // application folder.
    EXPECT_FALSE(changed([](up::CreatedFile& f) { f.parents.reset(); }));
    EXPECT_FALSE(changed([](up::CreatedFile& f) { f.parents = std::vector<std::string>{}; }));

    // While the collection does not exist on Drive, the recorded parent decides: "A1" is known,
    // "B" is not, and no record at all is refused.
    EXPECT_TRUE(up::journal_destination_is_valid("A1", std::nullopt, apps));
    EXPECT_FALSE(up::journal_destination_is_valid("B", std::nullopt, apps));
    EXPECT_FALSE(up::journal_destination_is_valid(std::nullopt, std::nullopt, apps));
    // A folder found on Drive decides by itself; the recorded parent plays no part.
    EXPECT_TRUE(up::journal_destination_is_valid("B", folder, apps));
}

}  // namespace
}  // namespace morrowdesk::test
