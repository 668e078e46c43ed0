// Manifests: the record reader, the validation table, the written forms and names, the checks of
// a manifest file's metadata, and the revision graph.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_sync/drive_sync.hpp"

namespace morrowdesk::test {
namespace {

namespace ds = drive_sync;

const std::string HEX64(64, 'a');

// A valid first revision without any optional field. The tests change one thing at a time from
// here, and ordered_json keeps the insertion order when the text is written.
nlohmann::ordered_json valid_manifest() {
    return {{"schemaVersion", 1}, {"portfolioId", "pf"},
            {"revision", 1},      {"snapshotId", "s1"},
            {"fileId", "f1"},     {"file", "database-1.mwdb"},
            {"sha256", HEX64},    {"size", 10},
            {"deviceId", "d"},    {"createdAt", "2026-01-02T03:04:05Z"}};
}

// Gives an empty string for success, so a table can use "" for a manifest that must be accepted.
std::string parse_error(const nlohmann::ordered_json& j) {
    auto r = ds::DriveManifest::parse_current_json(j.dump());
    return r ? std::string() : r.error();
}

TEST(DriveManifestReading, RecordReaderRules) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Holds the required fields except schemaVersion and size, which the cases add around it with
    // good or bad values.
    const std::string base =
        R"("portfolioId":"p","revision":1,"snapshotId":"s","fileId":"f","file":"a.mwdb","sha256":"x","deviceId":"d","createdAt":"t")";
    // Fields are judged in text order and the first problem ends the reading. That is why the case
    // with revision 1.0 puts it in front: it fails on its type before base can repeat the field.
    // The schemaVersion 4294967296 is 2^32, one more than a u32 can hold.
    const std::vector<Case> cases = {
        {"{\"schemaVersion\":1," + base + ",\"size\":\"10\"}",
         "invalid type: string \"10\", expected u64"},
        {"{\"schemaVersion\":1," + base + ",\"size\":10,\"parentRevision\":-1}",
         "invalid value: integer `-1`, expected u64"},
        {"{\"revision\":1.0,\"schemaVersion\":1," + base + ",\"size\":10}",
         "invalid type: floating point"},
        {"{\"schemaVersion\":4294967296," + base + ",\"size\":10}",
         "invalid value: integer `4294967296`, expected u32"},
        {"{\"schemaVersion\":1," + base + ",\"size\":10,\"parentManifestFileIds\":null}",
         "invalid type: null, expected a sequence"},
        {"{" + base + "}", "missing field `schemaVersion`"},
        {"{\"schemaVersion\":1," + base + ",\"size\":10,\"deviceId\":\"e\"}",
         "duplicate field `deviceId`"},
    };
    for (const auto& c : cases) {
        auto r = ds::read_drive_manifest(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only the start of the message is compared, and the next line just asks for some
        // position, so the cases do not depend on exact columns.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    // The plain reader lets through an unknown field, a null parentRevision and schema version 2.
    // The version is judged by parse_current_json, as the end of this test shows.
    auto ok = ds::read_drive_manifest("{\"schemaVersion\":2,\"comment\":[1]," + base +
                                      ",\"size\":10,\"parentRevision\":null}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->parent_revision, std::nullopt);
    EXPECT_TRUE(ok->parent_manifest_file_ids.empty());

    auto missing_file = valid_manifest();
    missing_file.erase("fileId");
    EXPECT_TRUE(parse_error(missing_file)
                    .starts_with("invalid Drive manifest JSON: missing field `fileId` at line 1"));
    // The portfolio identity is looked at before anything else. Here it wins over the unsupported
    // version, and in the next check a blank identity wins over a revision of the wrong type.
    EXPECT_EQ(parse_error({{"schemaVersion", 2}}), "Drive manifest portfolio identity is missing");
    EXPECT_EQ(parse_error({{"portfolioId", "  "}, {"revision", "x"}}),
              "Drive manifest portfolio identity is missing");
    auto v2 = valid_manifest();
    v2["schemaVersion"] = 2;
    EXPECT_EQ(parse_error(v2), "unsupported Drive manifest schema version: 2");
}

TEST(DriveManifestReading, ValidationTable) {
    using Change = std::function<void(nlohmann::ordered_json&)>;
    // 33 distinct parent IDs, one more than allowed: the cases below accept the first 32 and
    // refuse all 33. Being distinct, they cannot fail as duplicates.
    const std::vector<std::string> ids33 = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 33; ++i) v.push_back("p" + std::to_string(i));
        return v;
    }();
    // Each entry changes the valid manifest and gives the expected error. Note the tab, which is
    // accepted in file but refused in originalFilename, as is U+0085, the control character
    // written as bytes c2 85. The extension check is case-sensitive.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, ""},
        {[](auto& m) { m["parentManifestFileIds"] = nlohmann::ordered_json::array(); }, ""},
        {[](auto& m) { m["parentRevision"] = 0; },
         "Drive manifest parent revision is inconsistent"},
        {[](auto& m) { m["parentManifestFileIds"] = {"x"}; },
         "Drive manifest parent identities are inconsistent"},
        {[](auto& m) {
             // A later revision needs the revision just before it as its parent, here 4 for 5, but
             // may leave out the parent IDs. The next case drops parentRevision and is refused.
             m["revision"] = 5;
             m["parentRevision"] = 4;
         },
         ""},
        {[](auto& m) { m["revision"] = 5; }, "Drive manifest parent revision is inconsistent"},
        {[&](auto& m) {
             m["revision"] = 5;
             m["parentRevision"] = 4;
             m["parentManifestFileIds"] =
                 std::vector<std::string>(ids33.begin(), ids33.begin() + 32);
         },
         ""},
        {[&](auto& m) {
             m["revision"] = 5;
             m["parentRevision"] = 4;
             m["parentManifestFileIds"] = ids33;
         },
         "Drive manifest parent identities are inconsistent"},
        {[](auto& m) {
             // The numbers are right and the count is within the limit, so the repeated ID is the
             // only thing left to refuse.
             m["revision"] = 5;
             m["parentRevision"] = 4;
             m["parentManifestFileIds"] = {"a", "a"};
         },
         "Drive manifest parent identity is invalid"},
        {[](auto& m) { m["revision"] = 0; }, "Drive manifest revision must be greater than zero"},
        {[](auto& m) { m["manifestFileId"] = "\xc3\xa9"; }, "Drive manifest identity is invalid"},
        {[](auto& m) { m["fileId"] = " "; }, "Drive manifest fileId is invalid"},
        {[](auto& m) { m["deviceId"] = std::string(257, 'd'); },
         "Drive manifest deviceId is invalid"},
        {[](auto& m) { m["file"] = "database-1.MWDB"; },
         "Drive manifest snapshot filename is invalid"},
        {[](auto& m) { m["file"] = "a\tb.mwdb"; }, ""},
        {[](auto& m) { m["file"] = "a/b.mwdb"; }, "Drive manifest snapshot filename is invalid"},
        {[](auto& m) { m["originalFilename"] = "a\tb.mwdb"; },
         "Drive manifest original filename is invalid"},
        {[](auto& m) { m["originalFilename"] = "a\xc2\x85.mwdb"; },
         "Drive manifest original filename is invalid"},
        {[](auto& m) { m["sourceComputerName"] = " "; },
         "Drive manifest source computer metadata is invalid"},
        {[](auto& m) { m["size"] = 0; }, "Drive manifest snapshot size must be greater than zero"},
        {[](auto& m) { m["sha256"] = std::string(64, 'A'); },
         "Drive manifest SHA-256 must be 64 lowercase hexadecimal characters"},
        {[](auto& m) { m["createdAt"] = "2026-01-02 03:04"; },
         "Drive manifest createdAt must be an RFC 3339 timestamp"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto m = valid_manifest();
        cases[i].first(m);
        EXPECT_EQ(parse_error(m), cases[i].second) << "case " << i << ": " << m.dump();
    }
    auto m = ds::DriveManifest::parse_current_json(valid_manifest().dump()).value();
    // The same manifest parsed without an error one line up; it fails only when it is checked
    // against a particular portfolio.
    EXPECT_EQ(m.validate("other").error(),
              "Drive manifest portfolio identity does not match the selected portfolio");
}

TEST(DriveManifestReading, WrittenFormsAndNames) {
    auto m = ds::read_drive_manifest(valid_manifest().dump()).value();
    // The result form is compact and writes parentRevision as null when it is absent, whereas the
    // manifest's own ID and an empty parent list are left out entirely.
    EXPECT_EQ(
        ds::drive_manifest_result_text(m),
        R"({"schemaVersion":1,"portfolioId":"pf","revision":1,"parentRevision":null,"snapshotId":"s1","fileId":"f1",)"
        R"("file":"database-1.mwdb","sha256":")" +
            HEX64 + R"(","size":10,"deviceId":"d","createdAt":"2026-01-02T03:04:05Z"})");
    m.manifest_file_id = "mf";
    m.parent_manifest_file_ids = {"p"};
    // The file form is indented by two spaces and carries the manifest's own ID and its parents.
    // Reading it back must give an equal manifest, so a field that is written but not read would
    // show here.
    const auto file_form = ds::drive_manifest_file_text(m);
    EXPECT_NE(
        file_form.find(
            "\n  \"manifestFileId\": \"mf\",\n  \"parentManifestFileIds\": [\n    \"p\"\n  ],"),
        std::string::npos)
        << file_form;
    EXPECT_EQ(ds::read_drive_manifest(file_form).value(), m);

    // Revision 1 has a fixed name and ignores the second argument. Later revisions are padded to
    // six digits, so 12 becomes 000012.
    EXPECT_EQ(ds::drive_manifest_file_name(1, "x"), "database-current.json");
    EXPECT_EQ(ds::drive_manifest_file_name(12, "abc"), "database-revision-000012-abc.json");
    // A name must match from start to end and in exact case, but nothing is required between the
    // revision prefix and .json, so database-revision-.json passes.
    for (auto [name, ok] :
         std::vector<std::pair<std::string, bool>>{{"database-revision-.json", true},
                                                   {"Database-current.json", false},
                                                   {"database-revision-1.JSON", false},
                                                   {"database-revision-1.json.bak", false}})
        EXPECT_EQ(ds::is_drive_manifest_name(name), ok) << name;

    ds::DriveManifest named = m;
    named.original_filename = "Mine.mwdb";
    EXPECT_EQ(ds::drive_portfolio_display_filename(named, "Depot"), "Mine.mwdb");
    // A snapshot name of this numbered form means nothing to a user, so the folder name is used,
    // and .mwdb is added unless it is already there in lower case: Depot.MWDB becomes
    // Depot.MWDB.mwdb. Another name, such as snap.mwdb below, is kept. An original filename comes
    // before both.
    m.file = "database-000003-abc.mwdb";
    EXPECT_EQ(ds::drive_portfolio_display_filename(m, "Depot"), "Depot.mwdb");
    EXPECT_EQ(ds::drive_portfolio_display_filename(m, "Depot.mwdb"), "Depot.mwdb");
    EXPECT_EQ(ds::drive_portfolio_display_filename(m, "Depot.MWDB"), "Depot.MWDB.mwdb");
    m.file = "snap.mwdb";
    EXPECT_EQ(ds::drive_portfolio_display_filename(m, "Depot"), "snap.mwdb");
}

TEST(DriveManifestReading, ManifestFileMetadataRules) {
    // This metadata sits right at the edge of what is accepted: the size is 1024 * 1024, the
    // largest allowed, and the checksum is in upper case.
    const ds::DriveDownloadMetadata good{
        .id = "m1",
        .name = "database-current.json",
        .mime_type = "application/json",
        .size = "1048576",
        .sha256_checksum = std::string(64, 'F'),
        .version = "3",
        .parents = {"c"},
        .capabilities = ds::DriveFileCapabilities{.can_download = true}};
    using Change = std::function<void(ds::DriveDownloadMetadata&)>;
    // The size arrives as text, so it must be present, consist of digits only, be above zero and
    // stay within the limit; 1048577 is one too many. A missing capabilities block counts as not
    // downloadable.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto& m) { m.id = "m2"; }, "Google Drive returned metadata for a different manifest"},
        {[](auto& m) { m.drive_id = "d"; }, "Shared Drive portfolios are not supported"},
        {[](auto& m) { m.name = "notes.json"; },
         "Selected Google Drive file is not an Morrowdesk portfolio manifest"},
        {[](auto& m) { m.mime_type = "application/vnd.google-apps.document"; },
         "Selected Google Drive file is not an Morrowdesk portfolio manifest"},
        {[](auto& m) { m.capabilities.reset(); },
         "Google Drive does not allow this portfolio manifest to be downloaded"},
        {[](auto& m) { m.version = " "; }, "Google Drive manifest is missing version metadata"},
        {[](auto& m) { m.size = "1048577"; },
         "Google Drive manifest size is missing or exceeds the limit"},
        {[](auto& m) { m.size = "0"; },
         "Google Drive manifest size is missing or exceeds the limit"},
        {[](auto& m) { m.size = "12a"; },
         "Google Drive manifest size is missing or exceeds the limit"},
        {[](auto& m) { m.size.reset(); },
         "Google Drive manifest size is missing or exceeds the limit"},
        {[](auto& m) { m.sha256_checksum = std::string(63, 'a'); },
         "Google Drive returned an invalid manifest checksum"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh copy for each case keeps the changes from adding up and hiding which check
        // failed.
        auto m = good;
        cases[i].first(m);
        auto r = ds::validate_manifest_file_metadata(m, "m1");
        EXPECT_EQ(r ? std::string() : r.error(), cases[i].second) << "case " << i;
    }
    auto r = ds::validate_manifest_file_metadata(good, "m1").value();
    EXPECT_EQ(r.size, 1048576u);
    // The checksum comes back in lower case, so it can be compared directly with a hash written in
    // lower-case digits.
    EXPECT_EQ(r.sha256, std::string(64, 'f'));

    // A new version number and missing capabilities do not count as a change, so an edit that
    // leaves the compared fields alone does not disturb a read in progress. A different parent
    // list does count.
    auto later = good;
    later.version = "4";
    later.capabilities.reset();
    EXPECT_TRUE(ds::drive_manifest_metadata_is_unchanged(good, later));
    later.parents = {"c", "d"};
    EXPECT_FALSE(ds::drive_manifest_metadata_is_unchanged(good, later));
}

// Fills in only what the revision graph needs. The parent revision is derived as revision - 1, so
// a record is consistent in itself and a case can go wrong only through its parents or portfolio.
ds::DriveManifestRecord record(const std::string& id, std::uint64_t revision,
                               std::vector<std::string> parents, std::string portfolio = "pf") {
    ds::DriveManifestRecord r;
    r.manifest.portfolio_id = std::move(portfolio);
    r.manifest.revision = revision;
    if (revision > 1) r.manifest.parent_revision = revision - 1;
    r.manifest.parent_manifest_file_ids = std::move(parents);
    r.manifest.created_at = "2026-01-02T03:04:05Z";
    r.manifest_file.id = id;
    return r;
}

// Turns the heads into strings such as c@3. An error becomes the only entry, so one comparison
// covers both outcomes.
std::vector<std::string> head_ids(const std::vector<ds::DriveManifestRecord>& records) {
    auto heads = ds::drive_manifest_heads(records);
    if (!heads) return {heads.error()};
    std::vector<std::string> out;
    for (const auto& h : *heads)
        out.push_back(h.manifest_file_id + "@" + std::to_string(h.revision));
    return out;
}

TEST(DriveRevisionGraph, HeadsOrderAndChainRules) {
    // A head is a manifest that no other record names as its parent. Here a is named by b and b by
    // c, which leaves c.
    EXPECT_EQ(head_ids({record("a", 1, {}), record("b", 2, {"a"}), record("c", 3, {"b"})}),
              std::vector<std::string>{"c@3"});
    // Heads of equal revision are ordered by ID, so b comes before z although z was listed first.
    EXPECT_EQ(head_ids({record("a", 1, {}), record("z", 2, {"a"}), record("b", 2, {"a"})}),
              (std::vector<std::string>{"b@2", "z@2"}));
    // A parent that is not in the list is accepted, as happens once old revisions have been
    // pruned. The order is highest revision first, which puts d before a.
    EXPECT_EQ(head_ids({record("a", 1, {}), record("d", 4, {"gone"})}),
              (std::vector<std::string>{"d@4", "a@1"}));
    // When the parent is present, its revision must be exactly one lower. Here d has revision 4
    // but its parent b has 2, so the chain is refused.
    EXPECT_EQ(head_ids({record("a", 1, {}), record("b", 2, {"a"}), record("d", 4, {"b"})}),
              std::vector<std::string>{"Drive revision chain is inconsistent"});
    EXPECT_EQ(head_ids({record("a", 1, {}, "other"), record("b", 2, {"a"})}),
              std::vector<std::string>{"Drive revision parent identity is inconsistent"});
    EXPECT_EQ(head_ids({record("a", 1, {"x"})}),
              std::vector<std::string>{"Revision 1 cannot have parent manifests"});
    EXPECT_EQ(head_ids({}),
              std::vector<std::string>{"Google Drive portfolio has no manifest head"});

    // The record has no filename to offer, so the name falls back to Portfolio.mwdb; modifiedTime
    // is taken from the manifest's created_at.
    auto head = ds::drive_manifest_heads({record("a", 1, {})}).value().front();
    EXPECT_EQ(
        ds::drive_revision_head_json_text(head),
        R"({"manifestFileId":"a","revision":1,"name":"Portfolio.mwdb","modifiedTime":"2026-01-02T03:04:05Z"})");

    ds::link_store::DrivePortfolioLink link;
    link.base_revision = 7;
    // With no records the collection is new, and the highest revision comes from the link, so
    // counting goes on from 7.
    auto empty = ds::drive_sync_parent_state(link, {}).value();
    EXPECT_TRUE(empty.is_new_collection);
    EXPECT_EQ(empty.highest_revision, 7u);
    // As soon as records exist, they decide: the highest revision is 2 although the link still
    // says 7. Both heads are returned, so the next revision can name both as parents.
    auto two = ds::drive_sync_parent_state(
                   link, {record("a", 1, {}), record("z", 2, {"a"}), record("b", 2, {"a"})})
                   .value();
    EXPECT_FALSE(two.is_new_collection);
    EXPECT_EQ(two.highest_revision, 2u);
    EXPECT_EQ(two.head_manifest_file_ids, (std::vector<std::string>{"b", "z"}));
}

TEST(DriveTransferProgressRules, OperationIdsAndSnapshotCadence) {
    // Letters of both cases, digits, hyphen and underscore are allowed, up to 128 characters. The
    // refused list below holds one character more, the empty string, a dot, a space and a
    // non-ASCII letter.
    for (const std::string& ok :
         {std::string(128, 'a'), std::string("3f2b8c1e-9a4d-4c7e-8f00-1234567890ab"),
          std::string("A_z-9")})
        EXPECT_TRUE(ds::validate_transfer_operation_id(ok)) << ok;
    for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"),
                                   std::string("a b"), std::string("\xc3\xa9")})
        EXPECT_EQ(ds::validate_transfer_operation_id(bad).error(),
                  "Drive transfer operation ID is invalid")
            << bad;

    // Replays a transfer in steps of chunk bytes and collects the points that are reported, after
    // a starting 0. The rule is created anew for each run, since it is asked repeatedly during one
    // transfer.
    auto run = [](std::uint64_t size, std::uint64_t chunk) {
        ds::SnapshotProgressRule rule;
        std::vector<std::uint64_t> out{0};
        for (std::uint64_t r = chunk; r <= size; r += chunk)
            if (rule.should_emit(std::min(r, size), size)) out.push_back(std::min(r, size));
        return out;
    };
    EXPECT_EQ(run(100, 100), (std::vector<std::uint64_t>{0, 100}));
    // The steps at 100,000 and 200,000 stay silent and 300,000 is reported; 400,000 and 500,000
    // are silent again, and 600,000 is the end.
    EXPECT_EQ(run(600'000, 100'000), (std::vector<std::uint64_t>{0, 300'000, 600'000}));
    // A step that lands on the end of the snapshot is reported once, not once for the distance and
    // again for the end.
    EXPECT_EQ(run(262'144, 262'144), (std::vector<std::uint64_t>{0, 262'144}));
}

}  // namespace
}  // namespace morrowdesk::test
