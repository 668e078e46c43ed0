/*
 * Checks the updater from version comparison to the files it leaves in the install folder. Small
 * tests cover version order, feed parsing and signature checks on their own. The install tests
 * then run the whole path: a local server hands out a feed and a package, the check turns the feed
 * into an offer with a rid, and the install step downloads, verifies and unpacks the package for
 * that rid. Refused packages must leave the earlier install as it was. A last group feeds
 * hand-made archives straight to the unpacking step, without feed or signature.
 */
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "updater/signer.hpp"

namespace fs = std::filesystem;
namespace up = morrowdesk::updater;
using morrowdesk::test::build_deb;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeRequest;
using morrowdesk::test::FakeResponse;
using morrowdesk::test::MinisignKey;
using morrowdesk::test::read_file;
using morrowdesk::test::TempDir;
using morrowdesk::test::write_file;

namespace {

// Encodes three bytes at a time as four characters of six bits each and pads the rest with '='.
// The single byte 'M' (77) becomes 77 << 16, whose top two groups are 19 and 16, so the result is
// "TQ==".
std::string base64(std::string_view in) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to unsigned char matter: a byte above 0x7F in a signed char would widen to a
        // negative number, set the bits above 24 and push v >> 18 past the end of the alphabet.
        const unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    // After the loop zero, one or two bytes are left. With none, neither branch runs and no
    // padding is added, which also covers empty input.
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(UpdaterVersions, OrderFollowsSemanticVersioning) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    // Each row gives the sign of a compared with b, or nullopt when either text is not a full
    // semantic version. The numbers compare by value, so 5.2.0 comes before 5.10.0 and pre-release
    // 2 before 10. The two very long pre-release numbers do not fit in 64 bits and must still be
    // ordered. Build data after '+' and spaces around the text do not count, but a leading 'v' or
    // a missing third number does.
    const Case cases[] = {
        {"5.1.3", "5.1.2", 1},
        {"5.1.2", "5.1.2", 0},
        {"5.2.0", "5.10.0", -1},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-2", "1.0.0-10", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0+build7", "1.0.0", 0},
        {" 1.0.0 ", "1.0.0", 0},
        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
        {"v1.0.0", "1.0.0", std::nullopt},
        {"1.0", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(up::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign, while 0 stays 0. Rows without an order have no
        // sign to flip and are checked one way only.
        if (c.order) {
            EXPECT_EQ(up::compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
        }
    }
}

// The page address is the feed address cut after its last slash; scheme, host and port stay as
// they are.
TEST(UpdaterConfig, DownloadsPageIsTheFeedsFolder) {
    EXPECT_EQ(up::downloads_page_url("https://example.com/mwd/latest.json"),
              "https://example.com/mwd/");
    EXPECT_EQ(up::downloads_page_url("http://127.0.0.1:8080/mwd/latest.json"),
              "http://127.0.0.1:8080/mwd/");
}

class UpdaterSignatures : public ::testing::Test {
protected:
    // Declared first because both keys and the file are created inside this folder while the later
    // members are initialised.
    TempDir dir;
    MinisignKey key{dir.path(), "publisher"};
    MinisignKey other{dir.path(), "stranger"};
    fs::path file = dir.path() / "package.bin";
    // The length is given because the text holds a zero byte: 13 + 1 + 11 = 25. Without it the
    // string would end after "package bytes", and a verifier that stops at a zero would go
    // unnoticed.
    std::string bytes = std::string("package bytes\0with a zero", 25);

    void SetUp() override { write_file(file, bytes); }
};

TEST_F(UpdaterSignatures, MinisignSignaturesOfBothFormsVerify) {
    // The two forms sign different things: the default signs a hash of the file, the legacy form
    // the file itself. The verifier has to tell them apart from the signature text alone, as it
    // gets no flag.
    for (bool legacy : {false, true}) {
        const auto sig = key.sign(file, legacy);
        EXPECT_TRUE(up::verify_minisign(bytes, sig, key.public_text())) << "legacy=" << legacy;
        // The build setting and the feed carry both files as Base64.
        EXPECT_TRUE(up::verify_minisign(bytes, base64(sig), base64(key.public_text())))
            << "legacy=" << legacy;
    }
}

TEST_F(UpdaterSignatures, WrongBytesKeysOrCommentsAreRefused) {
    const auto sig = key.sign(file);
    auto changed = bytes;
    // Flips the lowest bit of the last byte, turning 'o' into 'n', so the length stays the same
    // and only the content differs.
    changed.back() ^= 1;
    auto tampered_comment = sig;
    // The comment was set by sign() and is 15 characters long. The file's own signature still
    // matches after this change; only the second signature, which also covers the trusted comment,
    // can reveal it.
    tampered_comment.replace(tampered_comment.find("morrowdesk test"), 15, "morrowdesk TEST");

    struct Case {
        std::string name, bytes, sig, pub, error;
    };
    const Case cases[] = {
        {"one byte changed", changed, sig, key.public_text(),
         "the package does not match its signature"},
        {"one byte more", bytes + "x", sig, key.public_text(),
         "the package does not match its signature"},
        {"another key", bytes, other.sign(file), key.public_text(), "signed with key"},
        {"trusted comment changed", bytes, tampered_comment, key.public_text(), "trusted comment"},
        {"no signature", bytes, "", key.public_text(), "invalid signature"},
        {"garbage signature", bytes, base64("untrusted comment: x\nnot base64!\n"),
         key.public_text(), "invalid signature"},
        {"no key", bytes, sig, "", "invalid update public key"},
    };
    for (const auto& c : cases) {
        auto r = up::verify_minisign(c.bytes, c.sig, c.pub);
        ASSERT_FALSE(r) << c.name;
        // Searches for a part of the message, so each row pins down the reason for the refusal and
        // not merely that there was one.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
}

TEST(UpdaterFeed, OffersOnlyNewerVersionsWithTheLinuxEntry) {
    const up::UpdaterConfig config{.endpoint = "", .pubkey = "", .current_version = "5.1.2"};
    // The result has two levels: the outer one says whether the feed could be read, the inner one
    // whether it offers something. An older version is a readable feed without an offer, not an
    // error.
    auto older = up::read_feed(config, R"({"version":"5.1.1","url":"u","signature":"s"})");
    ASSERT_TRUE(older);
    EXPECT_FALSE(*older);
    // This feed has neither url nor signature and still reads without error, so the version is
    // judged before the download fields are required. The later date does not turn an equal
    // version into an offer.
    auto same = up::read_feed(config, R"({"version":"5.1.2","pub_date":"2030-01-01T00:00:00Z"})");
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // The Windows entry comes first, so taking the first platform would give the wrong url. The
    // spaces around pub_date must be gone in the metadata below.
    auto newer = up::read_feed(
        config, R"({"version":"5.2.0","notes":"Fixes","pub_date":" 2027-01-02T03:04:05Z ",
        "platforms":{"windows-x86_64":{"url":"https://x/w.msi","signature":"w"},
                     "linux-x86_64":{"url":"https://x/m.deb","signature":"l"}}})");
    ASSERT_TRUE(newer) << newer.error();
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->url, "https://x/m.deb");
    EXPECT_EQ((*newer)->signature, "l");
    const auto meta = up::metadata_json(**newer);
    EXPECT_EQ(meta["version"], "5.2.0");
    EXPECT_EQ(meta["currentVersion"], "5.1.2");
    EXPECT_EQ(meta["date"], "2027-01-02T03:04:05Z");
    EXPECT_EQ(meta["body"], "Fixes");
    EXPECT_TRUE(meta["rawJson"]["platforms"].is_object());
    EXPECT_TRUE(meta["rid"].is_number_unsigned());
}

TEST(UpdaterFeed, MissingPiecesAreNamed) {
    const up::UpdaterConfig config{.endpoint = "", .pubkey = "", .current_version = "5.1.2"};
    // The errors are compared in full, so their wording is part of what is tested. A signature of
    // one space counts as not set, and a feed with only another platform names the missing one.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version":"6.0.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"6.0.0","url":"https://x/m.deb"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"6.0.0","platforms":{"linux-x86_64":{"url":"https://x/m.deb","signature":" "}}})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"6.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {R"({"url":"u"})", "the `version` field was not set on the updater response"},
        {R"({"version":"six"})", "the update feed's version 'six' is not a semantic version"},
        {R"([1,2])", "the update feed is not a JSON object"},
    };
    for (const auto& [feed, error] : cases) {
        auto r = up::read_feed(config, feed);
        ASSERT_FALSE(r) << feed;
        EXPECT_EQ(r.error(), error);
    }
}

// A publisher on 127.0.0.1: the feed and the packages, signed with Debian's minisign.
class UpdaterInstall : public ::testing::Test {
protected:
    TempDir dir;
    MinisignKey key{dir.path(), "publisher"};
    MinisignKey other{dir.path(), "stranger"};
    fs::path prefix = dir.path() / "prefix";
    std::string feed;
    std::string package_bytes;
    // The handler reads feed and package_bytes when a request arrives, so a test can publish after
    // the server has started. Both are declared before the server and so outlive it.
    FakeHttpServer server{[this](const FakeRequest& r) {
        if (r.target == "/mwd/latest.json") return FakeResponse{.body = feed};
        if (r.target == "/mwd/morrowdesk_5.2.0_amd64.deb")
            return FakeResponse{.body = package_bytes};
        return FakeResponse{.status = 404, .body = "missing"};
    }};
    up::UpdaterConfig config;
    std::vector<nlohmann::ordered_json> events;

    void SetUp() override {
        // A proxy set in the environment could otherwise take the requests meant for the local
        // server.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        // The endpoint can only be filled in here, once the server has an address. The key is
        // passed as Base64, and 5.1.2 is lower than the 5.2.0 that publish() announces, so the
        // check finds an offer.
        config = {.endpoint = server.url("/mwd/latest.json"),
                  .pubkey = base64(key.public_text()),
                  .current_version = "5.1.2",
                  .install_prefix = prefix};
        // What the earlier version installed.
        write_file(prefix / "bin" / "morrowdesk", "old program");
        write_file(prefix / "share" / "morrowdesk" / "resources" / "texts" / "license.txt",
                   "licence 5.1.2");
    }

    // Sets what the server answers, so it has to run before check_and_install(). The feed says
    // 5.2.0 whatever package is given, and an empty signature leaves the field out of the entry
    // entirely.
    void publish(const fs::path& package, const std::string& signature) {
        package_bytes = read_file(package);
        nlohmann::json entry{{"url", server.url("/mwd/morrowdesk_5.2.0_amd64.deb")}};
        if (!signature.empty()) entry["signature"] = base64(signature);
        feed =
            nlohmann::json{{"version", "5.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump();
    }

    // Runs both steps as one and turns a missing offer into an error, so that a test cannot pass
    // without an install attempt. The rid from the check is what ties the download to the offer.
    std::expected<void, std::string> check_and_install() {
        auto offer = up::check(config);
        if (!offer) return std::unexpected(offer.error());
        if (!*offer) return std::unexpected(std::string("no offer"));
        return up::download_and_install(
            config, (*offer)->rid,
            [this](const nlohmann::ordered_json& m) { events.push_back(m); });
    }

    // Beyond the two old files, this looks for leftovers of an attempt: nothing directly in the
    // prefix may carry the name prefix used for update folders.
    void expect_old_install_untouched() {
        EXPECT_EQ(read_file(prefix / "bin" / "morrowdesk"), "old program");
        EXPECT_EQ(
            read_file(prefix / "share" / "morrowdesk" / "resources" / "texts" / "license.txt"),
            "licence 5.1.2");
        for (const auto& e : fs::directory_iterator(prefix)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".morrowdesk-update-"))
                << e.path();
        }
    }
};

TEST_F(UpdaterInstall, SignedPackageIsInstalledIntoThePrefixWithProgress) {
    const auto deb = build_deb(dir.path(), "5.2.0", "#!/bin/sh\necho new\n");
    publish(deb, key.sign(deb));

    auto r = check_and_install();
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(read_file(prefix / "bin" / "morrowdesk"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE((fs::status(prefix / "bin" / "morrowdesk").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_EQ(read_file(prefix / "share" / "morrowdesk" / "resources" / "texts" / "license.txt"),
              "licence 5.2.0");
    // The package's usr/ becomes the prefix itself, so usr/bin/morrowdesk lands in bin/. The
    // control data beside it is not installed.
    EXPECT_FALSE(fs::exists(prefix / "DEBIAN"));

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(),
              (nlohmann::ordered_json{{"event", "Started"},
                                      {"data", {{"contentLength", package_bytes.size()}}}}));
    EXPECT_EQ(events.back(), (nlohmann::ordered_json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Skips the first and last event, which were checked above; with five events i runs over 1, 2
    // and 3. The chunk lengths must add up to the package size, however the download was split.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, package_bytes.size());
}

TEST_F(UpdaterInstall, BadOrMissingSignaturesReplaceNothing) {
    const auto deb = build_deb(dir.path(), "5.2.0", "#!/bin/sh\necho new\n");
    // A genuine package signed with the right key, whose signature is then attached to the other
    // package: a valid key alone must not be enough.
    const auto decoy = build_deb(dir.path(), "5.2.1", "#!/bin/sh\necho decoy\n");
    struct Case {
        std::string name, signature, error;
    };
    const Case cases[] = {
        {"signed by another key", other.sign(deb),
         "the update package was refused: signature verification failed"},
        {"signature of another package", key.sign(decoy),
         "the update package was refused: signature verification failed: the package does not "
         "match its signature"},
        {"no signature", "", "the `signature` field was not set on the updater response"},
    };
    for (const auto& c : cases) {
        events.clear();
        publish(deb, c.signature);
        auto r = check_and_install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        expect_old_install_untouched();
    }
}

TEST_F(UpdaterInstall, SignedPackageWithoutTheProgramIsNotInstalled) {
    // The signature is good here, so the refusal can only come from looking at what the package
    // holds.
    const auto deb = build_deb(dir.path(), "5.2.0", "", /*with_program=*/false);
    publish(deb, key.sign(deb));
    auto r = check_and_install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to install the update: the package holds no bin/morrowdesk");
    expect_old_install_untouched();
}

TEST_F(UpdaterInstall, FeedAndPackageFailuresAreReported) {
    config.endpoint = server.url("/mwd/nothing.json");
    auto missing_feed = up::check(config);
    ASSERT_FALSE(missing_feed);
    EXPECT_EQ(missing_feed.error(),
              "the update feed '" + config.endpoint + "' answered with status 404");

    // Plain http is accepted for the local server in the other tests but refused for any host like
    // this one, before the feed is read.
    config.endpoint = "http://example.com/mwd/latest.json";
    auto plain_http = up::check(config);
    ASSERT_FALSE(plain_http);
    EXPECT_NE(plain_http.error().find("must be an https URL"), std::string::npos);

    config.endpoint = server.url("/mwd/latest.json");
    // The feed is valid and newer, so the check succeeds and the failure comes from the download:
    // the server has no such path and answers 404.
    feed =
        nlohmann::json{
            {"version", "5.2.0"}, {"url", server.url("/mwd/gone.deb")}, {"signature", "c2ln"}}
            .dump();
    auto r = check_and_install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to download the update from '" + server.url("/mwd/gone.deb") +
                             "': status 404");
    expect_old_install_untouched();

    auto unknown = up::download_and_install(config, 999999, [](const auto&) {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no update is pending with rid 999999");
}

// One member of a hand-made package: a file (with `text`), a folder or a link (to `text`).
struct DebEntry {
    std::string name;
    char kind;  // 'f', 'd' or 'l'
    std::string text;
};

// Writes the entries to an archive in memory, in the given order, which matters when later entries
// pass through earlier links. The result must fit into the buffer of 1 MiB.
std::string tar_of(const std::vector<DebEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(1 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.kind == 'f'   ? AE_IFREG
                                       : e.kind == 'd' ? AE_IFDIR
                                                       : AE_IFLNK);
        archive_entry_set_perm(en, e.kind == 'l' ? 0777 : 0755);
        if (e.kind == 'l') archive_entry_set_symlink(en, e.text.c_str());
        // Only files carry data. The size goes into the header, so it has to be known before the
        // header is written, and folders and links announce 0.
        archive_entry_set_size(en, e.kind == 'f' ? static_cast<la_int64_t>(e.text.size()) : 0);
        archive_write_header(a, en);
        if (e.kind == 'f') archive_write_data(a, e.text.data(), e.text.size());
        archive_entry_free(en);
    }
    // Closing writes the end of the archive and brings `used` up to date, so the bytes are copied
    // out only afterwards.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// A Debian package whose data holds exactly `entries`, in that order: members a packaging tool
// would never write (links inside linked folders) but a crafted package can.
fs::path crafted_deb(const fs::path& file, const std::vector<DebEntry>& entries) {
    const std::string control =
        tar_of({{"./control", 'f', "Package: morrowdesk\nVersion: 5.2.0\n"}});
    const std::string data = tar_of(entries);
    archive* a = archive_write_new();
    archive_write_set_format_ar_svr4(a);
    archive_write_open_filename(a, file.c_str());
    // The order is part of the Debian format: the version member first, then control, then data.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"debian-binary", "2.0\n"}, {"control.tar", control}, {"data.tar", data}}) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, name.c_str());
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, en);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return file;
}

TEST_F(UpdaterInstall, PackageLinksStayInsideThePrefixAndNothingIsLeftOnRefusal) {
    const DebEntry program{"./usr/bin/morrowdesk", 'f', "#!/bin/sh\necho crafted\n"};
    struct Case {
        const char* name;
        std::vector<DebEntry> entries;
        const char* error;
    };
    // In the first row usr/a is usr itself, so usr/a/b is a link in usr to the folder above it,
    // and c climbs once more. In the second, "../up/.." reads like usr/share, but up leads to usr,
    // so the last step leaves usr. Checking link texts one by one would miss both.
    const std::vector<Case> cases = {
        {"chained relative links carry a file out",
         {program,
          {"./usr/a", 'l', "."},
          {"./usr/a/b", 'l', ".."},
          {"./usr/a/b/c", 'l', ".."},
          {"./usr/a/b/c/escaped.txt", 'f', "outside"}},
         "passes through a link or a file"},
        {"a link through an upward link",
         {program, {"./usr/share/up", 'l', ".."}, {"./usr/share/morrowdesk/esc", 'l', "../up/.."}},
         "the package holds a link that leaves its folder: 'usr/share/morrowdesk/esc'"},
        {"a folder entry inside a linked folder",
         {program,
          {"./usr/share/", 'd', ""},
          {"./usr/lib", 'l', "share"},
          {"./usr/lib/x/", 'd', ""}},
         "passes through a link or a file"},
        {"links in a circle",
         {program, {"./usr/l1", 'l', "l2"}, {"./usr/l2", 'l', "l1"}},
         "leads in a circle"},
        {"a link to nothing the package holds",
         {program, {"./usr/bin/md", 'l', "gone"}},
         "a link to nothing it holds: 'usr/bin/md'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto deb =
            crafted_deb(dir.path() / ("crafted-" + std::to_string(n++) + ".deb"), c.entries);
        auto r = up::install_package(deb, prefix);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        expect_old_install_untouched();
        EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
        // Lists the whole prefix, so a stray link or folder shows up too, not just changed files.
        // The listing is sorted because the iterator promises no order.
        std::vector<std::string> in_prefix;
        for (const auto& e : fs::recursive_directory_iterator(prefix))
            in_prefix.push_back(e.path().lexically_relative(prefix).string());
        std::sort(in_prefix.begin(), in_prefix.end());
        EXPECT_EQ(in_prefix, (std::vector<std::string>{
                                 "bin", "bin/morrowdesk", "share", "share/morrowdesk",
                                 "share/morrowdesk/resources", "share/morrowdesk/resources/texts",
                                 "share/morrowdesk/resources/texts/license.txt"}));
    }

    // Links that stay inside install as links.
    const auto good = crafted_deb(
        dir.path() / "good.deb",
        {program, {"./usr/bin/md", 'l', "morrowdesk"}, {"./usr/share/doc", 'l', "../bin"}});
    ASSERT_TRUE(up::install_package(good, prefix));
    // The link keeps its relative text. Reading share/doc/md below then follows two links, doc to
    // bin and md to morrowdesk.
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "md"), "morrowdesk");
    EXPECT_EQ(read_file(prefix / "share" / "doc" / "md"), "#!/bin/sh\necho crafted\n");
}

TEST(UpdaterPackageManager, RunsAptThroughPolkitWithAnArgumentVector) {
    // The path with a space stays one argument, as no shell splits the command.
    EXPECT_EQ(up::package_manager_command("/tmp/x y/morrowdesk_5.2.0_amd64.deb"),
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y",
                                        "/tmp/x y/morrowdesk_5.2.0_amd64.deb"}));
}

}  // namespace
