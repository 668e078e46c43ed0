// The Drive picker's listing against the fake Drive: plain and managed entries, collections
// outside the application folder, consolidation and paging.

#include <gtest/gtest.h>

#include "drive_sync/drive_collection.hpp"
#include "support/log_capture.hpp"

namespace morrowdesk::test {
namespace {

namespace ds = drive_sync;

// Adds two shorthands to the account fixture: tests fill the fake Drive through the inherited
// members, fetch a listing through list() and compare it through names().
class PortfolioListingTest : public DriveAccountTest {
protected:
    // Without a token the listing starts at the first page; with one it continues from there.
    std::expected<ds::DriveFilePage, std::string> list(
        std::optional<std::string> token = std::nullopt) {
        return ds::list_drive_files_page("tok", token);
    }
    // Joins the name shown to the user and the name of the file on Drive. They are equal for a
    // plain file, as in "Alpha.MWDB|Alpha.MWDB", and differ for a managed portfolio, whose Drive
    // file is a manifest.
    static std::vector<std::string> names(const ds::DriveFilePage& page) {
        std::vector<std::string> out;
        for (const auto& f : page.files)
            out.push_back(f.original_filename.value_or(f.name) + "|" + f.name);
        return out;
    }
};

TEST_F(PortfolioListingTest, PlainAndManagedEntriesOnePerPortfolioName) {
    // Created before the listing runs, so that the messages checked at the end are captured.
    LogCapture log;
    drive_.add({.name = "Alpha.MWDB", .parents = {"root"}, .content = portfolio_bytes()});
    drive_.add({.name = "Shared.mwdb",
                .parents = {"root"},
                .content = "x",
                .shared_with_me = "2026-01-01T00:00:00Z"});
    drive_.add({.name = "notes.txt", .parents = {"root"}, .content = "x"});
    // A plain file of the same name as the managed portfolio gives way to it.
    drive_.add({.name = "depot.mwdb", .parents = {"root"}, .content = portfolio_bytes()});
    // The second revision names the first as its parent and so replaces it; only the second may
    // appear in the listing.
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    const auto r2 = publish(c, 2, {r1.manifest_id});
    // A collection outside the application folder is left out, its snapshot files included.
    const auto outside = collection("Elsewhere", std::string("root"));
    // The outside collection gets a portfolio name of its own, so if it were listed it would show
    // up as a further entry and not vanish behind Depot.
    publish(outside, 1, {}, [](auto& m) { m["originalFilename"] = "Elsewhere.mwdb"; });

    auto page = list();
    ASSERT_TRUE(page) << page.error();
    EXPECT_FALSE(page->next_page_token);
    // Of all the files added, two entries remain. The upper-case extension is accepted, while the
    // shared file and the text file are left out.
    EXPECT_EQ(names(*page),
              (std::vector<std::string>{
                  "Alpha.MWDB|Alpha.MWDB",
                  "Depot.mwdb|" + drive_sync::drive_manifest_file_name(2, r2.manifest_id)}));
    // A managed entry is put together from two files: its id is that of the manifest, its upload
    // time that of the snapshot.
    const auto& managed = page->files[1];
    EXPECT_EQ(managed.id, r2.manifest_id);
    EXPECT_EQ(managed.uploaded_at, drive_.file(r2.snapshot_id)->created_time);
    EXPECT_EQ(managed.source_computer_name, "desk");
    EXPECT_EQ(managed.source_operating_system, "Linux");
    EXPECT_TRUE(
        log.has("Google Drive portfolio listing started app_folder_count=1 continuation=false"));
    EXPECT_TRUE(
        log.has("Google Drive portfolio listing excluded collection outside discovered app folders "
                "app_folder_count=1"));
    EXPECT_TRUE(
        log.has("Google Drive portfolio listing resolved entry_count=2 downloadable_count=2"));
}

// Both second revisions name r1 as parent and neither names the other, so the collection ends in
// two heads with the same portfolio name.
TEST_F(PortfolioListingTest, TwoHeadsConsolidateToTheNewestSnapshotAndTheCollectionIsReadOnce) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    publish(c, 2, {r1.manifest_id});
    const auto late = publish(c, 2, {r1.manifest_id});
    drive_.update(late.snapshot_id, [](auto& f) { f.created_time = "2026-02-01T00:00:00.000Z"; });
    auto page = list();
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->files.size(), 1u);
    EXPECT_EQ(page->files[0].id, late.manifest_id);
    // Counts the requests asking for the children of the collection folder; %27 is the encoded
    // quote around its id. Several manifests share that folder, yet it may be listed only once.
    std::size_t listings_of_collection = 0;
    for (const auto& r : drive_.requests())
        if (r.target.find("%27" + c.folder + "%27+in+parents") != std::string::npos)
            ++listings_of_collection;
    EXPECT_EQ(listings_of_collection, 1u);

    // Without any snapshot time the newest cannot be told.
    drive_.update(late.snapshot_id, [](auto& f) { f.created_time = "not a time"; });
    // One head with an unreadable time fails the listing; the other is not picked silently.
    EXPECT_EQ(list().error(), "Could not determine the newest same-named Google Drive portfolio");
}

TEST_F(PortfolioListingTest, PlainFilesWhoseFolderCannotBeReadStayListed) {
    LogCapture log;
    // The parent folder does not exist in the fake Drive, so asking for its metadata gives a 404.
    // For a plain file that is only logged, and the entry stays.
    const auto id = drive_.add({.name = "Beta.mwdb", .parents = {"gone-folder"}, .content = "x"});
    auto page = list();
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->files.size(), 1u);
    EXPECT_EQ(page->files[0].id, id);
    EXPECT_TRUE(
        log.has("Google Drive snapshot-folder discovery unavailable: Google Drive file metadata "
                "request failed with HTTP 404 Not Found"));

    // A manifest whose folder cannot be read fails the whole listing.
    drive_.add({.name = "database-current.json", .parents = {"gone-too"}, .content = "{}"});
    // Beta.mwdb could still be listed at this point, but the error takes precedence over a partial
    // result.
    EXPECT_EQ(list().error(), "Google Drive file metadata request failed with HTTP 404 Not Found");
}

TEST_F(PortfolioListingTest, PagingAndPageFailures) {
    // One file per page makes the two files span two pages. The call without a token follows the
    // pages and returns both; the call starting at "page-1" returns just the second.
    drive_.set_page_size(1);
    drive_.add({.name = "A.mwdb", .parents = {"root"}, .content = "x"});
    drive_.add({.name = "B.mwdb", .parents = {"root"}, .content = "x"});
    auto all = list();
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->files.size(), 2u);
    auto rest = list(std::string("page-1"));
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(names(*rest), std::vector<std::string>{"B.mwdb|B.mwdb"});

    // Both refusals concern the arguments: a blank access token and a page token of 8193
    // characters.
    EXPECT_EQ(ds::list_drive_files_page(" ", std::nullopt).error(),
              "Google Drive access token is missing");
    EXPECT_EQ(list(std::string(8193, 'p')).error(), "Google Drive page token is invalid");
    // Answers with status 200, so the errors below come from the body alone.
    const auto page = [](const std::string& body) {
        return FakeResponse{.status = 200, .body = body};
    };
    struct Case {
        std::string body;
        std::string error;
    };
    // The first case hands back the token the listing was started with, which would otherwise make
    // it ask for the same page forever. An empty next token is an error too and not the end of the
    // list. Column 10 in the last case is the position of the 7 in the body.
    const std::vector<Case> cases = {
        {R"({"files":[],"nextPageToken":"page-0"})", "Google Drive repeated a pagination token"},
        {R"({"files":[],"incompleteSearch":true})",
         "Google Drive returned an incomplete My Drive search"},
        {R"({"files":[],"nextPageToken":""})", "Google Drive returned an invalid pagination token"},
        {R"({"files":[{"id":"","name":"a.mwdb","mimeType":"x"}]})",
         "Google Drive returned a file with missing identity metadata"},
        {R"({"files":7})",
         "invalid Google Drive file listing response: invalid type: integer `7`, expected a "
         "sequence at line 1 column 10"},
    };
    for (const auto& c : cases) {
        // The application-folder query goes first; the listing page is the second request.
        drive_.set_before_request([&, seen = std::make_shared<int>(0)](const FakeRequest& r) {
            // The prepared answer is queued once per case, when the ordered query turns up. The
            // counter sits behind a shared pointer because a lambda that is not mutable cannot
            // change a value it captured by copy.
            if (r.target.find("orderBy=modifiedTime") != std::string::npos && ++*seen == 1)
                drive_.fail_next("/drive/v3/files", page(c.body));
        });
        EXPECT_EQ(list(std::string("page-0")).error(), c.error) << c.body;
    }
    // The hook refers to variables of the loop above, so it has to be removed before the next
    // listing.
    drive_.set_before_request({});
    drive_.fail_next(
        "/drive/v3/files",
        FakeResponse{.status = 403, .body = R"({"error":{"message":"  Rate limited  "}})"});
    // Google's own message is trimmed and added after the HTTP status.
    EXPECT_EQ(list().error(),
              "Google Drive file listing failed with HTTP 403 Forbidden: Rate limited");
}

TEST(DriveListingRules, CandidatesCollectionsAndConsolidation) {
    using F = ds::DriveFile;
    // The extension is compared without regard to case and has to end the name, so "X.mwdb.json"
    // is no candidate. Manifests qualify by their file name; a file shared with the user does not
    // qualify.
    EXPECT_TRUE(ds::is_drive_file_listing_candidate(F{.id = "a", .name = "X.MWDB"}));
    EXPECT_TRUE(
        ds::is_drive_file_listing_candidate(F{.id = "a", .name = "database-revision-9.json"}));
    EXPECT_FALSE(ds::is_drive_file_listing_candidate(
        F{.id = "a", .name = "X.mwdb", .shared_with_me_time = "t"}));
    EXPECT_FALSE(ds::is_drive_file_listing_candidate(F{.id = "a", .name = "X.mwdb.json"}));

    const ds::DriveDownloadMetadata folder{
        .id = "c", .name = "Depot", .mime_type = FOLDER_MIME, .parents = {"app"}};
    // A collection belongs to the application when its parent is the given application folder.
    // With no such folder known nothing belongs, and a folder on a shared drive is refused even if
    // its parent matches.
    EXPECT_TRUE(ds::is_app_drive_collection(folder, std::string("app")));
    EXPECT_FALSE(ds::is_app_drive_collection(folder, std::nullopt));
    auto shared = folder;
    shared.drive_id = "d";
    EXPECT_FALSE(ds::is_app_drive_collection(shared, std::string("app")));

    std::vector<std::string> ids;
    // The folder name has to match in case. Entries that are trashed, lie on a shared drive or
    // have no id are skipped; a missing trashed flag counts the same as false, so 1 and 6 remain.
    ds::collect_app_folder_candidates(
        {{.id = "1", .name = "Morrowdesk", .mime_type = FOLDER_MIME},
         {.id = "2", .name = "morrowdesk", .mime_type = FOLDER_MIME},
         {.id = "3", .name = "Morrowdesk", .mime_type = FOLDER_MIME, .trashed = true},
         {.id = "4", .name = "Morrowdesk", .mime_type = FOLDER_MIME, .drive_id = "d"},
         {.name = "Morrowdesk", .mime_type = FOLDER_MIME},
         {.id = "6", .name = "Morrowdesk", .mime_type = FOLDER_MIME, .trashed = false}},
        ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "6"}));

    // Names are compared trimmed and without regard to case, which gives two groups. Among the
    // plain files p1 and p2 the later creation time wins. In the other group m1 is managed and
    // beats p3, although p3 has a time and m1 has none.
    auto out = ds::upload::consolidate_drive_portfolio_entries(
        {F{.id = "p1", .name = "b.mwdb", .created_time = "2026-01-01T00:00:00Z"},
         F{.id = "p2", .name = " B.MWDB", .created_time = "2026-01-02T00:00:00Z"},
         F{.id = "m1", .name = "database-current.json", .original_filename = "A.mwdb"},
         F{.id = "p3", .name = "a.mwdb", .created_time = "2026-03-01T00:00:00Z"}});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    // The result does not follow the input order: m1 came third but leads, as "A.mwdb" sorts
    // before "B.MWDB".
    EXPECT_EQ(out->at(0).id, "m1");
    EXPECT_EQ(out->at(1).id, "p2");
}

}  // namespace
}  // namespace morrowdesk::test
