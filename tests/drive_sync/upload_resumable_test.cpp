// The resumable upload with its journal-kept session and the read-back verification, against
// the fake Drive's chunked protocol.

#include <gtest/gtest.h>

#include "drive_sync/upload_support.hpp"

namespace morrowdesk::test {
namespace {

namespace fs = std::filesystem;

bool is_chunk(const FakeRequest& r) {
    return r.method == "PUT" && r.target.starts_with("/upload/drive/v3/files") &&
           !r.header("content-range").starts_with("bytes */");
}
bool is_status_query(const FakeRequest& r) {
    return r.method == "PUT" && r.header("content-range").starts_with("bytes */");
}

// The fixture plays the part of the caller. It owns the in-memory journal, the file id and the
// name that upload() works on, and some tests depend on upload() changing them in place. Tests
// compare this journal with on_disk(), because a restart can rely only on what reached the disk.
class ResumableUploadTest : public DriveUploadTest {
protected:
    // The body runs after the base class has redirected the endpoints and the members below exist.
    // The 2,500,000 staged bytes give two full chunks of 1,048,576 and a last one of 402,848, so a
    // run covers a first, a middle and a short final chunk.
    ResumableUploadTest() {
        add_folder("SNAP", "snapshots", {"COL"});
        journal.snapshot_file_id = "FILE";
        journal.manifest_file_id = "MAN";
        journal_path = home.path() / "j" / "journal.json";
        staged = home.path() / "j" / "snapshot.mwdb";
        write_file(staged, pattern_bytes(2'500'000));
    }

    std::expected<up::CreatedFile, std::string> run(
        std::string mime = std::string(up::SNAPSHOT_MIME_TYPE)) {
        return client.upload(journal_path, journal, file_id, name, "SNAP", staged, mime, "op-1");
    }
    // Reads the file afresh on each call, so it shows what was really saved and not what the
    // journal member holds. A journal that doesn't parse makes value() throw, which fails the
    // test.
    up::InitialSaveJournal on_disk() {
        return up::parse_initial_save_journal(read_file(journal_path)).value();
    }
    std::vector<std::string> chunk_ranges() {
        std::vector<std::string> out;
        for (const auto& r : drive.requests())
            if (is_chunk(r)) out.push_back(r.header("content-range"));
        return out;
    }

    // Members are initialised after the base constructor, so api() is called when the environment
    // already points at the fake Drive.
    up::DriveUploadApi client = api();
    up::InitialSaveJournal journal;
    fs::path journal_path, staged;
    std::string file_id = "FILE";
    std::string name = "Family.mwdb";
};

TEST_F(ResumableUploadTest, NewUploadGoesUpInChunksAndIsReadBack) {
    auto file = run();
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->id, "FILE");
    EXPECT_EQ(drive.file("FILE")->content, pattern_bytes(2'500'000));
    EXPECT_EQ(drive.file("FILE")->parents, std::vector<std::string>{"SNAP"});

    auto posts = requests("/upload/drive/v3/files", "POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/upload/drive/v3/files?uploadType=resumable");
    // The body is compared as text, so the key order counts as well as the values. The id is sent
    // by the client, which is what lets a retry aim at the same file instead of creating a second
    // one.
    EXPECT_EQ(
        posts[0].body,
        R"({"id":"FILE","mimeType":"application/x-sqlite3","name":"Family.mwdb","parents":["SNAP"]})");
    EXPECT_EQ(posts[0].header("x-upload-content-type"), "application/x-sqlite3");
    EXPECT_EQ(posts[0].header("x-upload-content-length"), "2500000");
    // Both ends of a range are inclusive: the first chunk ends at 1048575 and the next starts at
    // 1048576, and the last ends at 2499999, one below the total.
    EXPECT_EQ(chunk_ranges(),
              (std::vector<std::string>{"bytes 0-1048575/2500000", "bytes 1048576-2097151/2500000",
                                        "bytes 2097152-2499999/2500000"}));
    std::vector<std::string> seen;
    for (const auto& e : progress()) {
        seen.push_back(e.phase + " " + std::to_string(e.transferred) + "/" +
                       (e.total ? std::to_string(*e.total) : "null"));
        EXPECT_EQ(e.operation_id, "op-1");
    }
    // An uploading event follows each chunk that leaves more to send. The last chunk yields no
    // event of its own: the full count first appears with the verifying phase.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"uploading 1048576/2500000", "uploading 2097152/2500000",
                                        "verifying 2500000/2500000"}));
    EXPECT_EQ(progress().back().text,
              R"({"direction":"upload","message":"Verifying uploaded file","operationId":"op-1",)"
              R"("phase":"verifying","totalBytes":2500000,"transferredBytes":2500000})");
    EXPECT_EQ(requests("/drive/v3/files/FILE?alt=media").size(), 1u);
    // The session was on disk before any byte went up; it stays until the caller clears up.
    EXPECT_EQ(on_disk().sessions.size(), 1u);
    EXPECT_TRUE(
        log.has(R"(Google Drive upload started operation_id="op-1" mime=application/x-sqlite3)"));
    EXPECT_TRUE(
        log.has("Google Drive upload phase=verifying operation_id=\"op-1\" "
                "transferred_bytes=2500000 total_bytes=Some(2500000)"));
    // Chunk progress goes out as events only; of the two phases, just verifying is written to the
    // log.
    EXPECT_FALSE(log.has("phase=uploading"));
    for (const auto& r : drive.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

TEST_F(ResumableUploadTest, ResumesAfterARestartFromTheAcknowledgedOffset) {
    // The counter lives in the mutable lambda and moves only on chunk PUTs, because && stops at
    // the first false operand. Metadata reads and the session POST therefore don't shift which
    // request gets the 503.
    drive.fail_next_request(
        [n = 0](const FakeRequest& r) mutable { return is_chunk(r) && ++n == 2; },
        FakeResponse{.status = 503});
    // The first chunk went through; the second was refused.
    auto first = run();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(),
              "Drive upload failed with HTTP 503 Service Unavailable; retry to resume");
    // A new process: only what is on disk is known.
    journal = on_disk();
    ASSERT_EQ(journal.sessions.count("FILE"), 1u);
    // Remembers how many requests the first run made, so that erasing that many from the front
    // leaves just those of the second run.
    const auto before = drive.requests().size();

    auto second = run();
    ASSERT_TRUE(second) << second.error();
    auto later = drive.requests();
    later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> steps;
    for (const auto& r : later) steps.push_back(r.method + " " + r.header("content-range"));
    // GETs carry no content range, hence the bare trailing space. The second run opens no new
    // session, as there is no POST: it asks how much arrived, learns that 1,048,576 bytes did, and
    // continues with the second chunk without sending the first again.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "GET ", "PUT bytes */2500000", "PUT bytes 1048576-2097151/2500000",
                         "PUT bytes 2097152-2499999/2500000", "GET ", "GET "}));
    EXPECT_TRUE(log.has(R"(Google Drive resumable upload resumed operation_id="op-1")"));
    EXPECT_EQ(drive.file("FILE")->content, pattern_bytes(2'500'000));
}

TEST_F(ResumableUploadTest, ExpiredSessionIsForgottenOnDiskFirst) {
    // The address lies on the fake's own endpoint, so it passes the destination check and the
    // failure comes from the session itself.
    journal.sessions["FILE"] = drive.upload_endpoint() + "?uploadType=resumable&upload_id=gone";
    ASSERT_TRUE(up::write_initial_save_journal(journal_path, journal));
    auto expired = run();
    EXPECT_EQ(expired.error(),
              "Drive upload session expired; retry to restart with the same file identity");
    // The session has to vanish from both copies. If it stayed on disk, a restarted program would
    // load it and run into the same expired session again.
    EXPECT_TRUE(on_disk().sessions.empty());
    EXPECT_TRUE(journal.sessions.empty());

    // 410 is not an expiry: the session stays for the next attempt.
    journal.sessions["FILE"] = drive.upload_endpoint() + "?uploadType=resumable&upload_id=kept";
    ASSERT_TRUE(up::write_initial_save_journal(journal_path, journal));
    drive.fail_next_request(is_status_query, FakeResponse{.status = 410});
    EXPECT_EQ(run().error(), "Drive upload status check failed with HTTP 410 Gone");
    EXPECT_EQ(on_disk().sessions.count("FILE"), 1u);
    // Covers both halves of the test: neither the expired session nor the 410 makes the same call
    // open a replacement. A restart is left to the next attempt.
    EXPECT_TRUE(requests("/upload/drive/v3/files", "POST").empty());
}

TEST_F(ResumableUploadTest, AcknowledgementsMustAdvanceWithinTheChunk) {
    // The second chunk (bytes 1048576-2097151) answered with no progress, or with more than sent.
    for (const std::string range : {"bytes=0-1048575", "bytes=0-2097152"}) {
        // Each round must open a fresh session. Resuming one left by the round before could start
        // beyond the first chunk, and the count to the second chunk would then pick a different
        // request.
        journal.sessions.clear();
        drive.fail_next_request(
            [n = 0](const FakeRequest& r) mutable { return is_chunk(r) && ++n == 2; },
            FakeResponse{.status = 308, .headers = {{"Range", range}}});
        EXPECT_EQ(run().error(), "Drive returned an inconsistent upload acknowledgement") << range;
    }
    // This range has no end number, so it fails while being parsed, before any comparison with the
    // chunk, and gives a different message from the two above.
    drive.fail_next_request([](const FakeRequest& r) { return is_chunk(r); },
                            FakeResponse{.status = 308, .headers = {{"Range", "bytes=0-"}}});
    journal.sessions.clear();
    EXPECT_EQ(run().error(), "Drive returned an invalid resumable upload range");
}

TEST_F(ResumableUploadTest, AlreadyHeldFileIsOnlyVerified) {
    // Name, type, parent and content all agree with the staged file, which is what allows the
    // upload to be skipped.
    drive.add({.id = "FILE",
               .name = "Family.mwdb",
               .mime_type = "application/x-sqlite3",
               .parents = {"SNAP"},
               .content = pattern_bytes(2'500'000)});
    // Drive already holds it: verified without any upload request.
    auto held = run();
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(requests("/upload/").empty());
    // The verification of a file already present stays silent towards the progress display, unlike
    // the one that follows an upload.
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(log.has("Google Drive previously uploaded file verified operation_id=\"op-1\""));
}

TEST_F(ResumableUploadTest, ReadBackRetriesOnlyPassingFailures) {
    auto media = [](const FakeRequest& r) {
        return r.target.find("alt=media") != std::string::npos;
    };
    // Each call queues one answer, so the first two read-backs fail and the third reaches the real
    // content. The waits between them double from 2000 to 4000 ms.
    drive.fail_next_request(media, FakeResponse{.status = 503});
    drive.fail_next_request(media, FakeResponse{.status = 503});
    ASSERT_TRUE(run());
    EXPECT_EQ(sleeps(), (std::vector<long>{2000, 4000}));
    EXPECT_TRUE(
        log.has("Google Drive upload read-back attempt 1 failed: Drive upload read-back failed "
                "with HTTP 503 Service Unavailable"));
    EXPECT_TRUE(log.has("Google Drive upload read-back attempt 2 failed"));

    struct Case {
        FakeResponse answer;
        std::string error;
    };
    // One byte too many is caught by the size limit, whereas one byte too few shows up only as a
    // hash mismatch, as does content of the right length with other bytes. A 404 is final at the
    // first attempt.
    const std::vector<Case> cases = {
        {FakeResponse{.status = 404}, "Drive upload read-back failed with HTTP 404 Not Found"},
        {FakeResponse{.body = pattern_bytes(2'500'001)},
         "Drive upload read-back exceeded the staged size"},
        {FakeResponse{.body = pattern_bytes(2'499'999)},
         "Drive upload read-back hash did not match the staged file"},
        {FakeResponse{.body = std::string(2'500'000, 'x')},
         "Drive upload read-back hash did not match the staged file"},
    };
    for (const auto& c : cases) {
        drive.fail_next_request(media, c.answer);
        EXPECT_EQ(client.verify_file("FILE", staged).error(), c.error);
    }
    EXPECT_EQ(sleeps().size(), 2u);  // none of these waited
    // Three refusals use up all three attempts. Only two waits are added, because nothing is
    // waited for after the last attempt, so the recorded list grows from two entries to four.
    for (int i = 0; i < 3; ++i) drive.fail_next_request(media, FakeResponse{.status = 429});
    EXPECT_EQ(client.verify_file("FILE", staged).error(),
              "Drive upload read-back failed with HTTP 429 Too Many Requests");
    EXPECT_EQ(sleeps(), (std::vector<long>{2000, 4000, 2000, 4000}));
}

TEST_F(ResumableUploadTest, MismatchedFileRotatesTheIdentityOnce) {
    // An old manifest left under the reserved id, trashed.
    file_id = "MAN";
    name = "database-revision-000002-MAN.json";
    // Name and parent are as expected, so the trashed flag is what makes this file unusable under
    // the reserved id.
    drive.add({.id = "MAN", .name = name, .parents = {"SNAP"}, .content = "{}", .trashed = true});
    write_file(staged, R"({"portfolioId":"p","manifestFileId":"MAN","revision":2})");
    // This address would fail the destination check if it were used, so the successful run also
    // shows that the old id's session is not carried over to the new id.
    journal.sessions["MAN"] = "https://stale.invalid/";
    drive.queue_generated_ids({"MAN2"});
    auto r = run(std::string(up::MANIFEST_MIME_TYPE));
    ASSERT_TRUE(r) << r.error();
    // The id occurs in several places that must change together: the caller's variable, the file
    // name, both copies of the journal, the staged manifest and the uploaded content. One left
    // behind would make the manifest name a file other than itself.
    EXPECT_EQ(file_id, "MAN2");
    EXPECT_EQ(name, "database-revision-000002-MAN2.json");
    EXPECT_EQ(journal.manifest_file_id, "MAN2");
    EXPECT_EQ(on_disk().manifest_file_id, "MAN2");
    EXPECT_EQ(on_disk().sessions.count("MAN"), 0u);
    EXPECT_EQ(nlohmann::json::parse(read_file(staged))["manifestFileId"], "MAN2");
    EXPECT_EQ(nlohmann::json::parse(drive.file("MAN2")->content)["manifestFileId"], "MAN2");

    // A snapshot id that the journal does not reserve is never rotated.
    file_id = "STRAY";
    // The journal now reserves FILE and MAN2, and STRAY is neither, so the call ends in an error
    // instead of taking a new id.
    drive.add(
        {.id = "STRAY", .name = "x.mwdb", .parents = {"SNAP"}, .content = "1", .trashed = true});
    EXPECT_EQ(run().error(), "Mismatched Drive file is not part of the saved upload");
}

TEST_F(ResumableUploadTest, StagedSizeIsCheckedBeforeASessionOpens) {
    // Zero bytes lies just below the accepted range, and the resize below goes one byte above it.
    // A missing file is told apart from both by its own message.
    write_file(staged, "");
    EXPECT_EQ(run().error(), "Staged upload size is outside the supported limit");
    fs::resize_file(staged, drive_sync::DRIVE_TRANSFER_LIMIT_BYTES + 1);
    EXPECT_EQ(run().error(), "Staged upload size is outside the supported limit");
    fs::remove(staged);
    EXPECT_EQ(run().error(), "Staged upload is missing");
    EXPECT_TRUE(requests("/upload/").empty());
    EXPECT_EQ(drive.requests().size(), 3u);  // the metadata reads only
}

TEST_F(ResumableUploadTest, SessionsElsewhereNeverSeeTheToken) {
    drive.fail_next(
        "/upload/drive/v3/files",
        FakeResponse{
            .headers = {{"Location", "https://attacker.example/upload/drive/v3/files?x=1"}}});
    EXPECT_EQ(run().error(), "Unexpected Drive upload session destination");
    // The address is checked before it is stored, so a refused one can't be picked up by a later
    // run.
    EXPECT_TRUE(journal.sessions.empty());
    drive.fail_next("/upload/drive/v3/files", FakeResponse{});
    EXPECT_EQ(run().error(), "Drive did not return an upload session");
    drive.fail_next("/upload/drive/v3/files", FakeResponse{.status = 403});
    EXPECT_EQ(run().error(),
              "Drive resumable upload initialization failed with HTTP 403 Forbidden");
    // A stored session that points elsewhere is refused before the status query.
    journal.sessions["FILE"] = "http://127.0.0.1:1/upload/drive/v3/files";
    EXPECT_EQ(run().error(), "Unexpected Drive upload session destination");
    // Across all four runs neither a status query nor a chunk was sent to the fake.
    EXPECT_TRUE(requests("/upload/", "PUT").empty());
}

// The offset is the inclusive end plus one, so "bytes=0-0" means that one byte has arrived. With a
// total of 2,500,000, an end of 2499999 is the highest accepted. No header at all means that
// nothing has arrived and gives 0, not an error.
TEST(DriveUploadRules, AcknowledgedOffsets) {
    const std::string invalid = "Drive returned an invalid resumable upload range";
    struct Case {
        std::optional<std::string> range;
        std::string result;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "0"},
        {"bytes=0-0", "1"},
        {"bytes=0-+1048575", "1048576"},
        {"bytes=0-2499999", "2500000"},
        {"bytes=0-2500000", invalid},
        {"bytes=5-9", invalid},
        {"bytes=0-", invalid},
        {"bytes=0-1 ", invalid},
        {"bytes 0-1", invalid},
        {"bytes=0-99999999999999999999999", invalid},
    };
    for (const auto& c : cases) {
        auto r = up::acknowledged_offset(c.range, 2'500'000);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.range.value_or("none");
    }
}

// Scheme, host, port and path must equal those of the configured endpoint, and user info or a
// fragment is refused. The query is free, since it carries the session id, and an explicit :443
// equals the https default. Text that is no absolute URL gets a separate message.
TEST(DriveUploadRules, SessionUrlsMustStayOnTheUploadEndpoint) {
    EnvGuard endpoint("MORROWDESK_GOOGLE_DRIVE_UPLOAD_ENDPOINT",
                      "https://www.googleapis.com/upload/drive/v3/files");
    const std::string elsewhere = "Unexpected Drive upload session destination";
    struct Case {
        std::string url;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=x", "ok"},
        {"https://www.googleapis.com:443/upload/drive/v3/files", "ok"},
        {"https://www.googleapis.com/upload/drive/v3/files", "ok"},
        {"http://www.googleapis.com/upload/drive/v3/files", elsewhere},
        {"https://evil.example/upload/drive/v3/files", elsewhere},
        {"https://www.googleapis.com/upload/drive/v3/files/x", elsewhere},
        {"https://www.googleapis.com:8443/upload/drive/v3/files", elsewhere},
        {"https://me@www.googleapis.com/upload/drive/v3/files", elsewhere},
        {"https://me:pw@www.googleapis.com/upload/drive/v3/files", elsewhere},
        {"https://www.googleapis.com/upload/drive/v3/files#f", elsewhere},
        {"/upload/drive/v3/files", "Invalid Drive upload session"},
        {"not a url", "Invalid Drive upload session"},
    };
    for (const auto& c : cases) {
        auto r = up::validate_upload_session(c.url);
        EXPECT_EQ(r ? "ok" : r.error(), c.result) << c.url;
    }
}

TEST(DriveUploadRules, SizeAndLocation) {
    up::CreatedFile f{.id = "a", .name = "n", .mime_type = "m", .size = "+10"};
    EXPECT_TRUE(up::uploaded_file_matches_expected_size_and_location(f, 10));
    EXPECT_FALSE(up::uploaded_file_matches_expected_size_and_location(f, 11));
    // Each change is made alone on a fresh copy of a file that passes, so a refusal can only come
    // from that change. "1e1" equals 10 as a number but is refused, as sizes must be plain
    // integers, and the last value is too large for 64 bits.
    for (auto change : std::vector<std::function<void(up::CreatedFile&)>>{
             [](up::CreatedFile& x) { x.trashed = true; },
             [](up::CreatedFile& x) { x.drive_id = "d"; },
             [](up::CreatedFile& x) { x.size.reset(); }, [](up::CreatedFile& x) { x.size = "1e1"; },
             [](up::CreatedFile& x) { x.size = "99999999999999999999999"; }}) {
        auto g = f;
        change(g);
        EXPECT_FALSE(up::uploaded_file_matches_expected_size_and_location(g, 10));
    }
}

}  // namespace
}  // namespace morrowdesk::test
