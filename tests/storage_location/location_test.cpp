/*
 * Builds a small home folder in a temporary directory and checks how paths inside it are
 * classified, canonicalized and, where needed, replaced by another data root. The fixture supplies
 * folders and an in-memory environment; a test adds its variables and Dropbox settings first and
 * then calls context(), which reads them at that moment. Expected kinds are compared through their
 * description text, so a failed check prints readable words. The mount table tests need no
 * fixture, because they feed literal mount lines to the lookup.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "db_store/db_test_support.hpp"
#include "storage_location/storage_location.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {
namespace {

namespace sl = morrowdesk::storage_location;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// code under test can read it at once.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// tmp is declared before home because home is built from its path.
class LocationTest : public ::testing::Test {
protected:
    LocationTest() : home(tmp.path() / "home") {
        for (const char* d :
             {"Dropbox", "OneDrive", "OneDrive2", "Shared/Box", "OneDrive - Contoso",
              "Dropbox (Team)", "Google Drive", "plain", "net/share"})
            fs::create_directories(home / d);
        env.vars["HOME"] = home.string();
    }
    sl::LocationContext context() {
        // The lambda keeps a pointer to the fixture, so a context must not outlive its test.
        // Everything below net counts as a network mount, without a real one.
        return sl::LocationContext::from_environment(env, [this](const fs::path& p) {
            return sl::path_starts_with(p, fs::canonical(home / "net"));
        });
    }

    TempDir tmp;
    fs::path home;
    sl::Environment env;
};

TEST_F(LocationTest, ClassifiesBySyncRootsAndNetworkMounts) {
    // Both variables point at folders whose names say something else, so these matches can come
    // only from the environment.
    env.vars["OneDrive"] = (home / "Shared").string();
    env.vars["OneDriveCommercial"] = (home / "Google Drive").string();
    write(home / ".dropbox" / "info.json", R"({"personal":{"path":""},"business":{"path":")" +
                                               (home / "Shared" / "Box").string() + R"("}})");
    const auto dropbox = sl::LocationKind::sync_folder(sl::SyncClient::Dropbox);
    const auto onedrive = sl::LocationKind::sync_folder(sl::SyncClient::OneDrive);
    struct Case {
        fs::path path;
        sl::LocationKind kind;
    };
    const std::vector<Case> cases = {
        {home / "Dropbox" / "a.mwdb", dropbox},
        {home / "OneDrive" / "x" / "y", onedrive},
        {home / "OneDrive2" / "x", sl::LocationKind::local()},  // not inside OneDrive
        {home / "Shared" / "Box" / "x", dropbox},               // the deeper root wins
        {home / "Shared" / "y", onedrive},
        // Two equally deep roots: the one found later (the home folder's) decides.
        {home / "Google Drive" / "z", sl::LocationKind::sync_folder(sl::SyncClient::GoogleDrive)},
        {home / "OneDrive - Contoso" / "q", onedrive},
        {home / "Dropbox (Team)" / "q", dropbox},
        {home / "plain" / "q", sl::LocationKind::local()},
        {home / "DROPBOX" / "a", sl::LocationKind::local()},  // names are case-sensitive
        {home / "net" / "share" / "missing" / "deeper", sl::LocationKind::network()},
    };
    auto ctx = context();
    for (const auto& c : cases) {
        EXPECT_EQ(ctx.classify(c.path).describe(), c.kind.describe()) << c.path;
    }
}

TEST_F(LocationTest, BrokenDropboxInfoIsIgnored) {
    write(home / ".dropbox" / "info.json", "{not json");
    auto ctx = context();
    // OneDrive2 and Shared are not counted: a name has to match fully or carry a recognized
    // suffix, as "OneDrive - Contoso" and "Dropbox (Team)" do.
    EXPECT_EQ(ctx.sync_roots.size(), 5u);  // Dropbox, Google Drive, OneDrive + the two entries
}

TEST_F(LocationTest, Descriptions) {
    EXPECT_EQ(sl::LocationKind::local().describe(), "local storage");
    EXPECT_EQ(sl::LocationKind::sync_folder(sl::SyncClient::OneDrive).describe(),
              "a OneDrive folder");
    EXPECT_EQ(sl::LocationKind::sync_folder(sl::SyncClient::GoogleDrive).describe(),
              "a Google Drive folder");
    EXPECT_EQ(sl::LocationKind::network().describe(), "a network location");
}

TEST_F(LocationTest, DataRootMovesOutOfASyncFolderWhenItCan) {
    LogCapture log;
    // Only the Dropbox part of this path exists, so the choice has to work for a folder not yet
    // created.
    const fs::path synced = home / "Dropbox" / "data" / "app.morrowdesk.desktop";
    EXPECT_EQ(sl::choose_local_data_root(synced, env, context()),
              home / ".local" / "share" / "app.morrowdesk.desktop");
    EXPECT_TRUE(
        log.has("local_data_root: '" + synced.string() +
                "' is inside a Dropbox folder; looking for an alternative local directory"));

    const fs::path local = home / "plain" / "app.morrowdesk.desktop";
    EXPECT_EQ(sl::choose_local_data_root(local, env, context()), local);

    // Without a home folder there is no alternative: the default stays.
    sl::Environment no_home;
    no_home.vars["OneDrive"] = (home / "OneDrive").string();
    const fs::path in_onedrive = home / "OneDrive" / "app.morrowdesk.desktop";
    // With HOME unset, the OneDrive variable is the only source of a sync root, and a null network
    // check is accepted.
    auto ctx = sl::LocationContext::from_environment(no_home, nullptr);
    EXPECT_EQ(sl::choose_local_data_root(in_onedrive, no_home, ctx), in_onedrive);
}

TEST_F(LocationTest, CanonicalPrefixMarksExistingPaths) {
    const fs::path canon = fs::canonical(home);
    // An existing path comes back with a trailing separator. Path comparison sees that as an extra
    // empty element, so the expected value needs it too.
    EXPECT_EQ(sl::canonicalize_existing_prefix(home / "plain"), canon / "plain" / "");
    EXPECT_EQ(sl::canonicalize_existing_prefix(home / "." / "plain" / "new" / "f.mwdb"),
              canon / "plain" / "new" / "f.mwdb");
    EXPECT_EQ(sl::canonicalize_existing_prefix("relative/none"),
              fs::canonical(".") / "relative" / "none");
}

TEST(MountTable, FindsTheMountOfAPathAndItsType) {
    // The mount point is the fifth field and the type follows the lone dash. A space in a mount
    // point is written as \040, which the lookup must decode.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/nas rw shared:2 - nfs4 nas:/export rw\n"
        "41 22 0:36 / /home/u/remote\\040box rw - fuse.sshfs u@h: rw\n"
        "42 40 0:37 / /mnt/nas/local rw - tmpfs tmpfs rw\n";
    struct Case {
        const char* path;
        const char* type;
    };
    // /mnt/nasty shares only letters with /mnt/nas and so belongs to the root mount, while
    // /mnt/nas/local/f lies under two mounts and takes the deeper one, tmpfs.
    for (const Case& c :
         {Case{"/home/u/x", "ext4"}, Case{"/mnt/nas/a", "nfs4"}, Case{"/mnt/nasty", "ext4"},
          Case{"/home/u/remote box/f", "fuse.sshfs"}, Case{"/mnt/nas/local/f", "tmpfs"}}) {
        EXPECT_EQ(sl::mount_fs_type_for(c.path, mountinfo), c.type) << c.path;
    }
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"})
        EXPECT_TRUE(sl::fs_type_is_network(t)) << t;
    // Plain "fuse" says nothing about a remote end, so only the named subtype above counts as
    // network.
    for (const char* t : {"ext4", "btrfs", "tmpfs", "fuse"})
        EXPECT_FALSE(sl::fs_type_is_network(t)) << t;
}

}  // namespace
}  // namespace morrowdesk::test
