// Archive extraction from files made in the test, the confinement rules, install markers and
// runtime.json, and the runtime status with its locations.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "models/sidecar_codec.hpp"
#include "sidecar_runtime/runtime_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sr = morrowdesk::sidecar_runtime;
namespace fs = std::filesystem;
using morrowdesk::test::EnvGuard;
using morrowdesk::test::make_tar;
using morrowdesk::test::make_zip;
using morrowdesk::test::read_file;
using morrowdesk::test::TarEntry;
using morrowdesk::test::TempDir;
using morrowdesk::test::write_file;
using morrowdesk::test::ZipEntry;

namespace {

// Returns the full path of the new file, so a test can build an archive in memory and hand it to
// the extractor in one expression.
fs::path put(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    write_file(p, bytes);
    return p;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// drops the file type bits and keeps the permissions with setuid, setgid and sticky.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // Folders get a trailing slash, so an expected list tells a folder "lib/" from a file of the
    // same name.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    // Directory iteration has no fixed order, so without the sort the comparison with a literal
    // list could fail at random.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Each zip entry gives its name, content, compression method and, where it matters, its mode. The
// methods are written as zip method numbers, and each entry's file name says which one it
// exercises.
TEST(RuntimeArchives, ZipEntriesOfEveryMethodExtract) {
    TempDir dir;
    // Each compressed entry appends its own letter to this text, so content that ends up under the
    // wrong name shows.
    const std::string text(5000, 'x');
    const fs::path zip = put(dir, "r.zip",
                             make_zip({{"top/", "", 0, 040755},
                                       {"top/stored.txt", "stored", 0},
                                       {"top/deflate.txt", text + "d", 8},
                                       {"top/bzip2.txt", text + "b", 12},
                                       {"top/zstd.txt", text + "z", 93},
                                       {"top/xz.txt", text + "x", 95},
                                       {"top/deep/er/node", "#!/bin/sh\n", 8, 0100755}}));
    // The folder does not exist yet; zip extraction has to create it.
    const fs::path out = dir.path() / "out";
    ASSERT_TRUE(sr::extract_archive_bytes(zip, "https://h/r.zip", out));
    EXPECT_EQ(read_file(out / "top/stored.txt"), "stored");
    EXPECT_EQ(read_file(out / "top/deflate.txt"), text + "d");
    EXPECT_EQ(read_file(out / "top/bzip2.txt"), text + "b");
    EXPECT_EQ(read_file(out / "top/zstd.txt"), text + "z");
    EXPECT_EQ(read_file(out / "top/xz.txt"), text + "x");
    EXPECT_EQ(mode_of(out / "top/deep/er/node") & 0111, 0111u) << "execute bits restored";
    // The entry carries no mode of its own, and that must not leave it executable.
    EXPECT_EQ(mode_of(out / "top/stored.txt") & 0111, 0u);
}

// Entries are extracted in order and nothing is rolled back: a.txt stays on disk when b.txt,
// stored with a method the reader does not accept, fails. Callers must therefore expect a partly
// filled folder after an error.
TEST(RuntimeArchives, ZipUnreadableEntryFailsAfterTheEntriesBeforeIt) {
    TempDir dir;
    const fs::path zip = put(dir, "r.zip", make_zip({{"a.txt", "a", 0}, {"b.txt", "bbbb", 9}}));
    const fs::path out = dir.path() / "out";
    auto r = sr::extract_zip_bytes(zip, out);
    ASSERT_FALSE(r);
    // Entries are counted from zero, so "#1" is b.txt, the second one.
    EXPECT_EQ(r.error().rfind("failed to read zip entry #1: ", 0), 0u) << r.error();
    EXPECT_EQ(read_file(out / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(out / "b.txt"));

    // Bytes that are no zip fail when the archive is opened, before any entry, and so carry a
    // different prefix.
    const fs::path junk = put(dir, "junk.zip", "not a zip at all");
    EXPECT_EQ(sr::extract_zip_bytes(junk, out).error().rfind(
                  "failed to open runtime archive as zip: ", 0),
              0u);
}

// A name is judged by its steps and not by where it would end: "a/../b.txt" resolves to a place
// inside the folder and is refused all the same.
TEST(RuntimeArchives, ZipPathsLeavingTheFolderAreRefused) {
    const struct {
        // This is a std::string because one name contains a NUL. Its explicit length of 11 keeps
        // all of "ok", the NUL and "evil.txt"; as a plain literal it would end at "ok" and be a
        // valid name.
        std::string name;
        std::string reason;
    } cases[] = {
        {"../evil.txt", "'..' step"},  {"a/../../evil.txt", "'..' step"},
        {"a/../b.txt", "'..' step"},   {"/abs.txt", "absolute path"},
        {"C:\\x.txt", "drive prefix"}, {std::string("ok\0evil.txt", 11), "NUL character"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path zip =
            put(dir, "r.zip", make_zip({{"fine.txt", "f", 0}, {c.name, "evil", 0}}));
        // The destination lies two levels down, so that an escape stays within the temporary
        // folder and can be seen. Both "../evil.txt" and "a/../../evil.txt" would land in
        // deep/evil.txt, which is checked below.
        const fs::path out = dir.path() / "deep" / "out";
        auto r = sr::extract_zip_bytes(zip, out);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind("failed to read zip entry #", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "deep" / "evil.txt"));
        EXPECT_FALSE(fs::exists("/abs.txt"));
    }
}

// Link targets are read in two ways, as tar defines them. The symbolic link's "a.js" is relative
// to the link's own folder, while the hard link's "node/lib/a.js" is a path from the root of the
// archive.
TEST(RuntimeArchives, TarXzKeepsModesTimesAndLinksInside) {
    TempDir dir;
    const fs::path archive =
        put(dir, "node.tar.xz",
            make_tar({{"node/", "", 0755, TarEntry::Dir},
                      {"node/bin/node", "ELF", 0755},
                      {"node/README", "read me", 0444},
                      {"node/lib/a.js", "a", 0644},
                      {"node/lib/b.js", "", 0644, TarEntry::Symlink, "a.js"},
                      {"node/lib/c.js", "", 0644, TarEntry::Hardlink, "node/lib/a.js"}},
                     false));
    const fs::path out = dir.path() / "out";
    // The tar tests create the destination first, unlike the zip tests, which leave that to the
    // extractor.
    fs::create_directories(out);
    auto r = sr::extract_archive_bytes(archive, "https://h/node-v22.tar.xz", out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out / "node/bin/node"), "ELF");
    EXPECT_EQ(mode_of(out / "node/bin/node") & 0111, 0111u);
    EXPECT_EQ(mode_of(out / "node/README") & 0222, 0u) << "read-only stays read-only";
    EXPECT_NE(mode_of(out / "node/lib/a.js") & 0200, 0u);
    // The link text must be kept as it was, not rewritten to an absolute path, or moving the
    // unpacked folder would break it.
    EXPECT_EQ(fs::read_symlink(out / "node/lib/b.js"), "a.js");
    // The hard link's own entry has no content, so reading "a" shows that it shares the data of
    // a.js.
    EXPECT_EQ(read_file(out / "node/lib/c.js"), "a");
    EXPECT_EQ(fs::last_write_time(out / "node/bin/node").time_since_epoch(),
              fs::last_write_time(out / "node/lib/a.js").time_since_epoch());
    struct stat st {};
    ::stat((out / "node/bin/node").c_str(), &st);
    // A fixed time in the past shows that the file time comes from the archive and not from the
    // clock during extraction.
    EXPECT_EQ(st.st_mtime, 1'700'000'000);
}

// Covers entry names as well as link targets. In the "symlink out" case the second entry would be
// written through the link, so the link itself has to be refused before "lib/x" is reached.
TEST(RuntimeArchives, TarPathsAndLinksLeavingTheFolderAreRefused) {
    const struct {
        const char* label;
        std::vector<TarEntry> entries;
        std::string reason;
    } cases[] = {
        {"dot-dot", {{"node/../../x", "evil"}}, "'..' step"},
        {"absolute", {{"/node/bin/node", "evil"}}, "absolute path"},
        {"symlink out",
         {{"lib", "", 0777, TarEntry::Symlink, "../../outside"}, {"lib/x", "evil"}},
         "leaves the destination"},
        {"absolute symlink",
         {{"lib", "", 0777, TarEntry::Symlink, "/tmp"}},
         "leaves the destination"},
        {"hard link out", {{"h", "", 0644, TarEntry::Hardlink, "../secret"}}, "'..' step"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "secret", "s");
        const fs::path archive = put(dir, "a.tar.xz", make_tar(c.entries, false));
        // From out/lib the target "../../outside" resolves to "outside" directly in the temporary
        // folder, which is why that path is checked after the extraction.
        const fs::path out = dir.path() / "a" / "out";
        fs::create_directories(out);
        auto r = sr::extract_archive_bytes(archive, "https://h/a.tar.xz", out);
        ASSERT_FALSE(r) << c.label;
        // The tar message names the destination folder, while the zip message names the entry's
        // index.
        EXPECT_EQ(
            r.error().rfind("failed to extract tar.xz entry into '" + out.string() + "': ", 0), 0u)
            << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.label << ": " << r.error();
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
        EXPECT_FALSE(fs::exists(dir.path() / "outside"));
    }
}

// The file is a valid zip throughout, so the refusals can come only from the URL. The match is
// exact and case-sensitive at the very end: ".ZIP" and a query after ".zip" both fail, and ".zi"
// covers a URL shorter than the suffix.
TEST(RuntimeArchives, ArchiveKindComesFromTheUrlEnding) {
    TempDir dir;
    const fs::path zip = put(dir, "a.zip", make_zip({{"f", "f", 0}}));
    for (const char* url : {"https://h/a.ZIP", "https://h/a.zip?download=1", "https://h/a.tgz",
                            "https://h/a.tar.gz", ".zi"}) {
        auto r = sr::extract_archive_bytes(zip, url, dir.path() / "out");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), std::string("unsupported archive format for URL: ") + url);
    }
    const fs::path not_xz = put(dir, "b.tar.xz", "garbage");
    // This URL has an accepted ending, so the garbage gets past the choice of format and fails in
    // the reader.
    fs::create_directories(dir.path() / "o2");
    EXPECT_EQ(sr::extract_archive_bytes(not_xz, "https://h/b.tar.xz", dir.path() / "o2")
                  .error()
                  .rfind("failed to read tar.xz archive entries: ", 0),
              0u);
}

// Only a leading "package/" is removed. "package/lib/index.js" becomes "lib/index.js", while
// "node/extra.js" has another first folder and keeps its whole path. The scope in "@scope/pkg"
// becomes a folder level of its own.
TEST(RuntimeArchives, NpmTarballStripsPackageFolder) {
    TempDir dir;
    const fs::path tgz = put(dir, "p.tgz",
                             make_tar({{"package", "", 0755, TarEntry::Dir},
                                       {"package/package.json", "{}"},
                                       {"package/lib/index.js", "x"},
                                       {"node/extra.js", "y"}},
                                      true));
    const fs::path modules = dir.path() / "node_modules";
    ASSERT_TRUE(sr::extract_npm_tarball_bytes(tgz, "@scope/pkg", modules));
    EXPECT_EQ(tree(modules / "@scope/pkg"),
              (std::vector<std::string>{"lib/", "lib/index.js", "node/", "node/extra.js",
                                        "package.json"}));

    // With "package/" removed, the rest is "../../outside.js". Seen from node_modules/evil that is
    // outside.js beside node_modules, and the message quotes this shortened name.
    const fs::path evil = put(dir, "e.tgz", make_tar({{"package/../../outside.js", "evil"}}, true));
    auto r = sr::extract_npm_tarball_bytes(evil, "evil", modules);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("failed to extract npm entry '../../outside.js' for 'evil': ", 0), 0u)
        << r.error();
    EXPECT_FALSE(fs::exists(dir.path() / "outside.js"));
    EXPECT_FALSE(fs::exists(modules / "outside.js"));
    // The package name becomes part of the destination, so it is checked too: "../escape" would
    // put a harmless archive next to node_modules.
    EXPECT_FALSE(sr::extract_npm_tarball_bytes(tgz, "../escape", modules));
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    const fs::path bad = put(dir, "bad.tgz", "not gzip");
    EXPECT_EQ(sr::extract_npm_tarball_bytes(bad, "p", modules)
                  .error()
                  .rfind("failed to read npm tarball for 'p': ", 0),
              0u);
}

// The target's three missing parent folders are made by the copy itself, and the mode goes along
// with the bytes, since a node binary without its execute bits could not be started.
TEST(RuntimeArchives, CopyCreatesParentsAndKeepsExecutableBit) {
    TempDir dir;
    write_file(dir.path() / "node", "bin");
    fs::permissions(dir.path() / "node", fs::perms(0755));
    ASSERT_TRUE(sr::copy_file_with_parents(dir.path() / "node", dir.path() / "a/b/c/node"));
    EXPECT_EQ(read_file(dir.path() / "a/b/c/node"), "bin");
    EXPECT_EQ(mode_of(dir.path() / "a/b/c/node") & 0111, 0111u);
    EXPECT_EQ(sr::copy_file_with_parents(dir.path() / "missing", dir.path() / "x")
                  .error()
                  .rfind("failed to copy '", 0),
              0u);
}

// The two markers are empty files whose presence is the message. Writing them needs an existing
// folder, replaces old content and may be repeated.
TEST(RuntimeMarkers, MarkersMetadataAndPlatformFolder) {
    TempDir dir;
    auto missing = sr::write_install_markers(dir.path() / "nope");
    ASSERT_FALSE(missing);
    // The message names DEPENDENCIES_VALIDATED, which shows that this marker is attempted before
    // INSTALLATION_COMPLETE.
    EXPECT_EQ(missing.error().rfind("failed to write marker '" +
                                        (dir.path() / "nope/DEPENDENCIES_VALIDATED").string() +
                                        "': No such file or directory (os error 2)",
                                    0),
              0u)
        << missing.error();
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));
    write_file(dir.path() / "INSTALLATION_COMPLETE", "old");
    ASSERT_TRUE(sr::write_install_markers(dir.path()));
    ASSERT_TRUE(sr::write_install_markers(dir.path()));
    EXPECT_EQ(fs::file_size(dir.path() / "DEPENDENCIES_VALIDATED"), 0u);
    EXPECT_EQ(fs::file_size(dir.path() / "INSTALLATION_COMPLETE"), 0u);

    ASSERT_TRUE(sr::write_runtime_metadata(dir.path(), "jsrt-1765886400123", std::string(64, 'a')));
    const std::string text = read_file(dir.path() / "runtime.json");
    // regex_match has to cover the whole text, so this also fixes the key order, the two-space
    // indent, the milliseconds as ".000" and the absence of a final newline.
    const std::regex layout(
        "\\{\n  \"installedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z\",\n"
        "  \"nodeSha256\": \"a{64}\",\n  \"operationId\": \"jsrt-1765886400123\",\n"
        "  \"platform\": \"linux\"\n\\}");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;

    // With both layouts present, the folder directly below the staging root wins over the one
    // nested in sidecar-runtime.
    TempDir both;
    fs::create_directories(both.path() / "node-linux");
    fs::create_directories(both.path() / "sidecar-runtime/node-linux");
    EXPECT_EQ(sr::resolve_staged_platform_dir(both.path()), both.path() / "node-linux");
    TempDir nested;
    write_file(nested.path() / "sidecar-runtime/node-linux/bin/node", "n");
    EXPECT_EQ(sr::resolve_staged_platform_dir(nested.path()),
              nested.path() / "sidecar-runtime/node-linux");
    // Only existence is tested, so a plain file with the right name is accepted as well.
    TempDir plain;
    write_file(plain.path() / "node-linux", "a file");
    EXPECT_EQ(sr::resolve_staged_platform_dir(plain.path()), plain.path() / "node-linux");
    // This folder holds markers and runtime.json but neither layout, which gives an empty result
    // and not an error.
    EXPECT_EQ(sr::resolve_staged_platform_dir(dir.path()), std::nullopt);
}

TEST(RuntimeDigests, Sha256AndLabels) {
    EXPECT_EQ(sr::sha256_bytes_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    TempDir dir;
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(sr::file_sha256_hex(dir.path() / "empty").value(), sr::sha256_bytes_hex(""));
    // A longer input checks that hashing from a file gives the same digest as hashing the bytes in
    // one piece.
    const std::string big(20000, 'q');
    write_file(dir.path() / "big", big);
    EXPECT_EQ(sr::file_sha256_hex(dir.path() / "big").value(), sr::sha256_bytes_hex(big));
    EXPECT_EQ(sr::file_sha256_hex(dir.path() / "missing").error(),
              "failed to open file for sha256 '" + (dir.path() / "missing").string() +
                  "': No such file or directory (os error 2)");
    EXPECT_EQ(sr::bytes_to_mb_label(0), "0.00 MB");
    // One MB is 1024 * 1024 bytes here, so 1,572,864 / 1,048,576 gives "1.50 MB".
    EXPECT_EQ(sr::bytes_to_mb_label(1'048'576), "1.00 MB");
    EXPECT_EQ(sr::bytes_to_mb_label(1'572'864), "1.50 MB");
    EXPECT_EQ(sr::bytes_to_mb_label(157'286'400), "150.00 MB");
}

// Adds the sources from the weakest to the strongest, so each step shows the new one overriding
// those before it: system node, bundled, user data, then the environment override.
TEST(RuntimeStatus, SourcesInOrderAndTheFeatureSwitch) {
    TempDir home;
    EnvGuard env;
    // Points the user data at the temporary home, so that a runtime installed on the machine
    // cannot change the result.
    env.set("XDG_DATA_HOME", home.path() / "data");
    env.unset("MORROWDESK_JS_SIDECAR_NODE");
    env.unset("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL");
    sr::set_resource_dir_for_testing(home.path() / "res");

    auto none = sr::get_js_runtime_status();
    EXPECT_EQ(
        morrowdesk::models::write_record(none),
        R"({"featureEnabled":true,"supported":true,"state":"notInstalled","platform":"linux",)"
        R"("source":"systemNode","nodeCommand":"node","installPath":null})");
    // The status still offers the bare command "node", but no path is known, so the path lookup
    // stays empty.
    EXPECT_EQ(sr::resolve_js_sidecar_node_command_path(), std::nullopt);

    fs::create_directories(home.path() /
                           "res/sidecar-runtime/node-linux/bin/node");  // a folder counts
    EXPECT_EQ(sr::get_js_runtime_status().source, "bundled");
    const fs::path user_node =
        home.path() / "data/app.morrowdesk.desktop/sidecar-runtime/current/node-linux/bin/node";
    write_file(user_node, "n");
    auto user = sr::get_js_runtime_status();
    EXPECT_EQ(user.state, "installed");
    EXPECT_EQ(user.source, "userData");
    EXPECT_EQ(user.node_command, user_node.string());
    EXPECT_EQ(user.install_path, user_node.string());

    // An override of nothing but spaces counts as unset, and the user data source stays in force.
    env.set("MORROWDESK_JS_SIDECAR_NODE", "   ");
    EXPECT_EQ(sr::get_js_runtime_status().source, "userData");
    // The override is trimmed but not checked for existence: a path that leads nowhere still wins.
    env.set("MORROWDESK_JS_SIDECAR_NODE", " /no/such/node ");
    auto over = sr::get_js_runtime_status();
    EXPECT_EQ(over.source, "envOverride");
    EXPECT_EQ(over.node_command, "/no/such/node");
    EXPECT_EQ(over.install_path, "/no/such/node");
    EXPECT_EQ(sr::resolve_js_sidecar_node_command_path(), fs::path("/no/such/node"));

    // Only "off", "false", "0" and "no" switch the feature off, after trimming and in either case.
    // Anything else leaves it on, including near misses such as "n" and "00", and the empty value.
    const struct {
        const char* value;
        bool enabled;
    } switches[] = {{" OFF ", false},   {"False", false}, {"0", false}, {"no", false}, {"00", true},
                    {"disabled", true}, {"n", true},      {"", true},   {"1", true}};
    for (const auto& s : switches) {
        env.set("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL", s.value);
        EXPECT_EQ(sr::on_demand_js_runtime_install_enabled(), s.enabled) << '"' << s.value << '"';
        EXPECT_EQ(sr::get_js_runtime_status().feature_enabled, s.enabled);
    }
    // The resource folder is set for the whole process, so it has to be cleared or later tests
    // would look into this test's folder.
    sr::set_resource_dir_for_testing(std::nullopt);
}
