// Drive's file records, request URLs and the folder listing against the fake Drive.

#include <gtest/gtest.h>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "support/fake_drive.hpp"

namespace morrowdesk::test {
namespace {

namespace ds = drive_sync;

// Pins which JSON shapes are accepted and the exact text of each refusal, including the position.
TEST(DriveRecords, PageAndMetadataReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Columns count from 1 and mark the last character read. In the second case the null fills
    // columns 35 to 38, so 38 is reported. A missing field is noticed at the closing brace of its
    // object, and a duplicate at the end of the repeated key. Null is refused for incompleteSearch
    // and parents, although leaving either out is fine.
    const std::vector<Case> cases = {
        {R"({"files": []})", ""},
        {R"({"files": [], "incompleteSearch": null})",
         "invalid type: null, expected a boolean at line 1 column 38"},
        {R"({"nextPageToken": "x"})", "missing field `files` at line 1 column 22"},
        {R"({"files": [{"id": "a", "name": "n", "mimeType": "m", "size": 1024}]})",
         "invalid type: integer `1024`, expected a string at line 1 column 65"},
        {R"({"files": [{"id": "a", "name": "n", "mimeType": "m", "parents": null}]})",
         "invalid type: null, expected a sequence at line 1 column 68"},
        {R"({"files": [{"id": "b", "id": "a", "name": "n", "mimeType": "m"}]})",
         "duplicate field `id` at line 1 column 27"},
        {R"({"files": [{"name": "n"}]})", "missing field `id` at line 1 column 24"},
        {R"({"files": [null]})",
         "invalid type: null, expected struct DriveFile at line 1 column 15"},
        {"{\"files\": []} x", "trailing characters at line 1 column 15"},
        {"{\"files\": []} \n ", ""},
    };
    // A successful read is mapped to an empty string, so one comparison covers both outcomes.
    for (const auto& c : cases) {
        auto r = ds::read_drive_file_page(c.text);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
    }
    // The unknown keys kind, trashed and other must be skipped without an error. The second record
    // shows that id, name and mimeType have to be present but may be empty.
    auto page = ds::read_drive_file_page(
        R"({"kind": "x", "files": [{"id": "a", "name": "n", "mimeType": "m", "size": "1024", "trashed": false,
            "capabilities": {"canDownload": true, "other": 1}}, {"id": "", "name": "", "mimeType": "", "capabilities": null}]})");
    ASSERT_TRUE(page) << page.error();
    EXPECT_FALSE(page->incomplete_search);
    // The size stays text, as Drive sends 64-bit numbers as JSON strings.
    EXPECT_EQ(page->files[0].size, "1024");
    EXPECT_EQ(page->files[0].capabilities, (ds::DriveFileCapabilities{.can_download = true}));
    EXPECT_TRUE(page->files[1].parents.empty());
    // Null capabilities read as no value, whereas an empty object, tested further down, reads as a
    // value with default members.
    EXPECT_EQ(page->files[1].capabilities, std::nullopt);
    // Unset optional fields are written as null instead of being dropped, and parents is written
    // as an empty array. The comparison is on text, so key order counts too.
    EXPECT_EQ(
        ds::drive_file_json_text(page->files[1]),
        R"({"id":"","name":"","mimeType":"","size":null,"originalFilename":null,"createdTime":null,)"
        R"("uploadedAt":null,"sourceOperatingSystem":null,"sourceComputerName":null,"modifiedTime":null,)"
        R"("version":null,"headRevisionId":null,"sharedWithMeTime":null,"parents":[],"capabilities":null})");

    // Reading does not check the form of the checksum: text that is no digest comes through
    // unchanged.
    auto meta = ds::read_drive_download_metadata(
        R"({"id": "a", "name": "n", "mimeType": "m", "sha256Checksum": "not-a-digest", "capabilities": {}})");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->sha256_checksum, "not-a-digest");
    EXPECT_EQ(meta->capabilities, ds::DriveFileCapabilities{});
}

// Sets up only the endpoint, with no session or credential store, because the listing calls below
// are handed the client and token directly. drive_ has to stay above endpoint_, whose value comes
// from it.
class DriveFilesTest : public ::testing::Test {
protected:
    DriveFilesTest()
        : endpoint_("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", drive_.files_endpoint()) {}
    FakeDrive drive_{"tok"};
    EnvGuard endpoint_;
};

TEST_F(DriveFilesTest, UrlBuildersAndListingErrors) {
    const std::string base = drive_.files_endpoint();
    // The slash in an id is escaped, so the id stays one path segment. Spaces become %20 in the
    // path but + in the query strings below.
    EXPECT_EQ(ds::build_drive_file_url("a/b c", true).value(), base + "/a%2Fb%20c?alt=media");
    EXPECT_EQ(ds::build_drive_file_url("x", false).value(),
              base +
                  "/x?fields=id%2Cname%2CmimeType%2Csize%2CcreatedTime%2Csha256Checksum%2CdriveId%"
                  "2Cversion%2Cparents%2Ccapabilities%28canDownload%29");
    // An empty page token is still sent, as a trailing "pageToken=". Cutting off the base removes
    // the part that depends on where the fake listens.
    EXPECT_EQ(ds::build_drive_files_url(std::string()).value().substr(base.size()),
              "?corpora=user&spaces=drive&q=trashed+%3D+false&pageSize=100&orderBy=modifiedTime+"
              "desc&fields="
              "nextPageToken%2CincompleteSearch%2Cfiles%28id%2Cname%2CoriginalFilename%2CmimeType%"
              "2Csize%2C"
              "createdTime%2CmodifiedTime%2Cparents%2CsharedWithMeTime%2Ccapabilities%"
              "28canDownload%29%29&pageToken=");
    // 1024 characters is the longest folder id accepted; the loop below starts with one more. It
    // also refuses an empty id, a quote, a space and a character outside ASCII.
    EXPECT_TRUE(ds::build_drive_collection_files_url(std::string(1024, 'a'), std::nullopt));
    for (std::string bad : {std::string(1025, 'a'), std::string(""), std::string("a'b"),
                            std::string("a b"), std::string("\xc3\xa9")})
        EXPECT_EQ(ds::build_drive_collection_files_url(bad, std::nullopt).error(),
                  "Google Drive collection folder ID is invalid");
    // File ids are judged more loosely than folder ids: a slash and even an empty id pass here.
    // Under the broken endpoint below, the plain id "a" is rejected.
    EXPECT_FALSE(ds::any_drive_file_id_rejected({"a", "b/c", ""}));
    {
        // The inner guard overrides the fixture's endpoint for this block and puts it back at the
        // closing brace. This works only if the code reads the variable on each call.
        EnvGuard broken("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", "not a url");
        EXPECT_TRUE(ds::build_drive_file_url("a", true).error().starts_with(
            "invalid Google Drive files endpoint: "));
        EXPECT_TRUE(ds::any_drive_file_id_rejected({"a"}));
    }

    EXPECT_EQ(
        ds::format_drive_file_listing_error(403, R"({"error": {"message": "  Rate limit \n"}})"),
        "Google Drive file listing failed with HTTP 403 Forbidden: Rate limit");
    // A body that is not JSON, a blank message and a missing error object each leave just the
    // status line, with no trailing colon.
    EXPECT_EQ(ds::format_drive_file_listing_error(500, "<html>"),
              "Google Drive file listing failed with HTTP 500 Internal Server Error");
    EXPECT_EQ(ds::format_drive_file_listing_error(500, R"({"error": {"message": "   "}})"),
              "Google Drive file listing failed with HTTP 500 Internal Server Error");
    EXPECT_EQ(ds::format_drive_file_listing_error(599, "{}"),
              "Google Drive file listing failed with HTTP 599 <unknown status code>");
    // Of the 400 characters, 300 survive, which bounds how much server text ends up in an error.
    const std::string long_message(400, 'm');
    EXPECT_EQ(
        ds::format_drive_file_listing_error(
            400, nlohmann::json{{"error", {{"message", long_message}}}}.dump()),
        "Google Drive file listing failed with HTTP 400 Bad Request: " + std::string(300, 'm'));
}

TEST_F(DriveFilesTest, FolderListingPagesInOrderAndRefusesBadAnswers) {
    const auto client = ds::drive_http_client();
    // An empty folder is a success with no files and costs one request.
    EXPECT_TRUE(ds::list_drive_folder_files(client, "tok", "empty").value().empty());
    EXPECT_EQ(drive_.requests().size(), 1u);

    // With pages of 100, these 250 files arrive as 100, 100 and 50, hence the three requests
    // expected below. The two files added next, one in another folder and one trashed, must not
    // show up in the count.
    for (int i = 0; i < 250; ++i)
        drive_.add({.id = "f" + std::to_string(i), .name = "n", .parents = {"col"}});
    drive_.add({.name = "elsewhere", .parents = {"other"}});
    drive_.add({.name = "trashed", .parents = {"col"}, .trashed = true});
    drive_.set_page_size(100);
    // Taken as a baseline because the empty listing above has already made a request.
    const auto before = drive_.requests().size();
    auto files = ds::list_drive_folder_files(client, "tok", "col");
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 250u);
    EXPECT_EQ(files->at(0).id, "f0");
    EXPECT_EQ(files->at(249).id, "f249");
    EXPECT_EQ(drive_.requests().size() - before, 3u);
    EXPECT_EQ(drive_.requests().back().header("authorization"), "Bearer tok");

    struct Case {
        FakeResponse response;
        std::string error;
    };
    // An empty page token is refused rather than read as the end of the list, and 8193 bytes is
    // one over the limit. The folder still holds its 250 files, so an "ok" here would mean the bad
    // answer was ignored.
    const std::vector<Case> cases = {
        {{.status = 403, .body = R"({"error":{"message":"nope"}})"},
         "Google Drive file listing failed with HTTP 403 Forbidden: nope"},
        {{.body = R"({"files":[],"incompleteSearch":true})"},
         "Google Drive returned an incomplete collection search"},
        {{.body = R"({"files":[],"nextPageToken":""})"},
         "Google Drive returned an invalid pagination token"},
        {{.body = R"({"files":[],"nextPageToken":")" + std::string(8193, 't') + "\"}"},
         "Google Drive returned an invalid pagination token"},
        {{.body = R"({"files":{}})"},
         "invalid Google Drive collection listing: invalid type: map, expected a sequence at line "
         "1 column 9"},
    };
    for (const auto& c : cases) {
        // Queues the bad answer for the next matching request, which is the first page of the
        // listing below.
        drive_.fail_next("/drive/v3/files", c.response);
        auto r = ds::list_drive_folder_files(client, "tok", "col");
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.error);
    }
    // A token of 8192 bytes is followed (the fake reads it as the first page again).
    drive_.fail_next("/drive/v3/files", {.body = R"({"files":[],"nextPageToken":"page-)" +
                                                 std::string(8187, '0') + "\"}"});
    // The prefix "page-" is 5 bytes, and 8187 zeros bring it to 8192. The prepared first answer
    // lists no files, so the 250 come from the requests that follow it.
    EXPECT_EQ(ds::list_drive_folder_files(client, "tok", "col").value().size(), 250u);
}

}  // namespace
}  // namespace morrowdesk::test
