// Portfolio names on Drive, the choice among same-named entries, the account check and the
// source computer name.

#include <gtest/gtest.h>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "drive_sync/google_fixture.hpp"

namespace morrowdesk::test {
namespace {

namespace up = drive_sync::upload;

TEST(DriveNames, SaveNameRules) {
    const std::string refused(up::SAVE_NAME_ERROR);
    struct Case {
        std::string input;
        std::string result;  // the cleaned name, or the error
    };
    // Surrounding whitespace goes first, Unicode spaces included, then one .mwdb ending in any
    // case. There is no second trim, so "Family .mwdb" keeps its inner space, and a second .mwdb
    // stays. The limit of 180 applies after that and counts UTF-8 bytes: 180 letters plus .mwdb
    // pass, while 60 letters and 41 euro signs are only 101 characters but 60 + 41 * 3 = 183 bytes
    // and are refused. ".mwdb" and blanks fail because nothing is left.
    const std::vector<Case> cases = {
        {"  Family.MWDB  ", "Family"},
        {"Family.mwdb.mwdb", "Family.mwdb"},
        {"Family .mwdb", "Family "},
        {"\u3000Ünïcode\u00a0", "Ünïcode"},
        {"Report.json", "Report.json"},
        {std::string(180, 'a'), std::string(180, 'a')},
        {std::string(180, 'a') + ".mwdb", std::string(180, 'a')},
        {std::string(181, 'a'), refused},
        {std::string(60, 'x') +
             "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
             "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
             "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
             "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac",
         refused},
        {"a/b", refused},
        {"a\\b", refused},
        {"a\tb", refused},
        {"a\u0085b", refused},
        {".", refused},
        {"..", refused},
        {".mwdb", refused},
        {"   ", refused},
    };
    // Both functions must give the same name or the same error for every input; a rule changed in
    // one has to change in the other.
    for (const auto& c : cases) {
        auto r = up::validate_save_name(c.input);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.input;
        auto folder = up::portfolio_folder_name(c.input);
        EXPECT_EQ(folder ? *folder : folder.error(), c.result) << c.input;
    }
}

// Names match when they differ only in letter case, outer spaces or a .mwdb ending. Case folding
// has to cover non-ASCII letters, as the Ü and ï in the second spelling show.
TEST(DriveNames, MatchKeysAndSnapshotNames) {
    const std::string key = up::normalize_portfolio_match_name("Family Ünïcode");
    for (const char* same : {"  Family Ünïcode ", "FAMILY ÜNÏCODE", "Family Ünïcode.MWDB"})
        EXPECT_EQ(up::normalize_portfolio_match_name(same), key) << same;
    EXPECT_NE(up::normalize_portfolio_match_name("Family2"), key);

    // Looks only at the ending, ignoring case, so a bare ".mwdb" counts here although it is
    // refused as a save name. Without the dot it does not count.
    EXPECT_TRUE(up::is_portfolio_snapshot_name("a.MwDb"));
    EXPECT_TRUE(up::is_portfolio_snapshot_name(".mwdb"));
    EXPECT_FALSE(up::is_portfolio_snapshot_name("a.mwdb.json"));
    EXPECT_FALSE(up::is_portfolio_snapshot_name("mwdb"));
}

// The MIME type is the same for every entry, so the tests tell managed portfolios from plain files
// by their names and times alone. Managed entries carry the portfolio's name in the original
// filename, plain ones in the name itself.
drive_sync::DriveFile entry(std::string id, std::string name, std::optional<std::string> uploaded,
                            std::optional<std::string> original = {},
                            std::optional<std::string> created = {}) {
    return {.id = std::move(id),
            .name = std::move(name),
            .mime_type = "application/json",
            .original_filename = std::move(original),
            .created_time = std::move(created),
            .uploaded_at = std::move(uploaded)};
}

TEST(DriveNames, NewestSameNamedPortfolio) {
    const std::string unknown = "Could not determine the newest same-named Google Drive portfolio";
    auto pick = [](std::vector<drive_sync::DriveFile> v) -> std::string {
        auto r = up::newest_drive_portfolio(std::move(v));
        if (!r) return r.error();
        return *r ? (*r)->id : "<none>";
    };
    const std::string m = "database-current.json";
    EXPECT_EQ(pick({}), "<none>");
    // A lone entry is chosen even without a time, as there is nothing to compare it with.
    EXPECT_EQ(pick({entry("a", m, std::nullopt)}), "a");
    // Times are compared as instants, not as text. 11:00+01:00 is 10:00 UTC, the same as a, so c
    // at 10:30:00.5 is newest, although b has the greatest string.
    EXPECT_EQ(
        pick({entry("a", m, "2026-01-01T10:00:00Z"), entry("b", m, "2026-01-01T11:00:00+01:00"),
              entry("c", m, "2026-01-01T10:30:00.5Z")}),
        "c");
    // With equal times the pick is b, which is listed first and also has the greater id.
    EXPECT_EQ(pick({entry("b", m, "2026-01-01T10:00:00Z"), entry("a", m, "2026-01-01T10:00:00Z")}),
              "b");
    // Once there are two entries, one missing or unreadable time fails the whole choice instead of
    // dropping that entry, since it might be the newest.
    EXPECT_EQ(pick({entry("a", m, "2026-01-01T10:00:00Z"), entry("b", m, std::nullopt)}), unknown);
    EXPECT_EQ(pick({entry("a", m, "yesterday"), entry("b", m, "2026-01-01T10:00:00Z")}), unknown);
    // A plain file without uploadedAt falls back to its creation time.
    EXPECT_EQ(pick({entry("a", "x.mwdb", std::nullopt, {}, "2026-02-01T00:00:00Z"),
                    entry("b", m, "2026-01-01T00:00:00Z")}),
              "a");

    // Both undesired candidates are newer than the right answer: "plain" (2030) is not a managed
    // entry, and "other" (2027) has a different name. Of the two that match "Family" after
    // folding, "new" from March beats "old" from January.
    std::vector<drive_sync::DriveFile> listing = {
        entry("plain", "Family.mwdb", std::nullopt, {}, "2030-01-01T00:00:00Z"),
        entry("old", m, "2026-01-01T00:00:00Z", "family.MWDB"),
        entry("new", "database-revision-000002-x.json", "2026-03-01T00:00:00Z", " FAMILY.mwdb"),
        entry("other", m, "2027-01-01T00:00:00Z", "Other.mwdb"),
    };
    auto chosen = up::select_latest_matching_managed_portfolio(listing, "Family");
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((*chosen)->id, "new");
    // Only a plain file has the name, which is a successful empty result and not an error.
    auto none = up::select_latest_matching_managed_portfolio({listing[0]}, "Family");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Four entries form two groups by folded name. In the Family group the managed entry wins over
    // a plain file four years newer; in the Solo group, with plain files only, the later one, p2,
    // wins.
    auto merged = up::consolidate_drive_portfolio_entries(
        {entry("plain", "Family.mwdb", std::nullopt, {}, "2030-01-01T00:00:00Z"),
         entry("managed", m, "2026-01-01T00:00:00Z", "FAMILY.mwdb"),
         entry("p1", "Solo.mwdb", std::nullopt, {}, "2026-01-01T00:00:00Z"),
         entry("p2", "solo.mwdb", std::nullopt, {}, "2026-05-01T00:00:00Z")});
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->size(), 2u);
    EXPECT_EQ((*merged)[0].id, "managed");
    EXPECT_EQ((*merged)[1].id, "p2");
}

TEST(DriveNames, SourceComputerNameFallsBack) {
    EnvGuard computer("COMPUTERNAME", "  desk-1 ");
    EnvGuard host("HOSTNAME", "host-2");
    struct Case {
        std::optional<std::string> hostname_output;
        std::optional<std::string> expected;
    };
    // The hostname program's output is tried first, with its final newline removed. It is passed
    // over when there is none, when it has a line break inside or when it is longer than 255
    // characters; then COMPUTERNAME is used, trimmed to "desk-1".
    const std::vector<Case> cases = {
        {"box\n", "box"},
        {std::nullopt, "desk-1"},
        {std::string(256, 'h'), "desk-1"},
        {"two\nlines", "desk-1"},
        {std::string(255, 'h'), std::string(255, 'h')},
    };
    for (const auto& c : cases) {
        // The runner outlives this statement and holds a reference to c, so it must be replaced
        // before c goes away. The next round does that, and the block below does it after the
        // last.
        up::set_hostname_runner_for_testing([&] { return c.hostname_output; });
        EXPECT_EQ(up::current_source_computer_name(), c.expected);
    }
    {
        // A control character makes COMPUTERNAME unusable as well, which leaves HOSTNAME as the
        // third choice.
        EnvGuard bad("COMPUTERNAME", "a\x01");
        up::set_hostname_runner_for_testing([] { return std::nullopt; });
        EXPECT_EQ(up::current_source_computer_name(), "host-2");
    }
    // The runner is shared by the whole process; an empty one brings back the real lookup, so
    // later tests do not inherit the stub.
    up::set_hostname_runner_for_testing({});
    // The real program runs on this machine.
    EXPECT_TRUE(up::current_source_computer_name().has_value());
    EXPECT_EQ(up::current_source_operating_system(), "Linux");
}

TEST(DriveNames, UploadFilename) {
    EXPECT_EQ(up::portfolio_upload_filename("/a/b/Family.mwdb").value_or("?"), "Family.mwdb");
    // The byte 0xff cannot occur in UTF-8. A path with no last component, such as "/", gives the
    // same error.
    EXPECT_EQ(up::portfolio_upload_filename("/a/b/\xff.mwdb").error(),
              "Portfolio filename is not valid UTF-8");
    EXPECT_EQ(up::portfolio_upload_filename("/").error(), "Portfolio filename is not valid UTF-8");
}

class DriveAccountCheck : public GoogleFixture {};

TEST_F(DriveAccountCheck, FailsWhenTheAccountMoved) {
    const std::string changed(up::ACCOUNT_CHANGED_ERROR);
    connected_account("sub-1");
    // Read after connecting, so that it belongs to the session under test. The check needs both
    // the subject and this number to match.
    const auto generation = drive_sync::DRIVE_SESSION_GENERATION.load();
    EXPECT_TRUE(up::ensure_save_account("sub-1", generation));
    EXPECT_EQ(up::ensure_save_account("sub-2", generation).error(), changed);
    // Disconnect and connect the same account again: the generation moved.
    drive_sync::DRIVE_SESSION_GENERATION.fetch_add(1);
    EXPECT_EQ(up::ensure_save_account("sub-1", generation).error(), changed);
    ASSERT_TRUE(drive_sync::delete_active_subject());
    // Passes the current generation, so the deleted subject is the only possible reason for the
    // refusal.
    EXPECT_EQ(up::ensure_save_account("sub-1", drive_sync::DRIVE_SESSION_GENERATION.load()).error(),
              changed);
}

}  // namespace
}  // namespace morrowdesk::test
