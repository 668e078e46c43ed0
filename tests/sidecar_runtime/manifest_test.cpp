// The runtime manifest: validation texts, the canonical signed payload, URL resolution and the
// Ed25519 verification with keys made in the test.

#include <gtest/gtest.h>

#include "sidecar_runtime/runtime_fixtures.hpp"

namespace sr = morrowdesk::sidecar_runtime;
using json = nlohmann::ordered_json;
using morrowdesk::test::base64;
using morrowdesk::test::Ed25519Key;
using morrowdesk::test::EnvGuard;

namespace {

// Builds small manifests as JSON, changes one detail at a time and compares the resulting error
// text, payload bytes or verification result. The builders below produce a document that is dumped
// to text and parsed into a JsRuntimeManifest, which the signature tests then pass to
// verify_manifest_signature. Verification takes its key from an environment variable, so that
// variable must be set before the call; the location test depends on the environment in the same
// way. Parsing and verification are separate steps, so a manifest can parse well and still fail
// its signature.
const std::string DIGEST(64, 'a');
// Used both to set the key and to build the expected error text, because a key that cannot be read
// is reported with the variable's name.
constexpr const char* KEY_VARIABLE = "MORROWDESK_JS_RUNTIME_MANIFEST_PUBKEY_BASE64";

// An entry that describes its downloads through a node object and a list of browser archives, with
// no url of its own at entry level. The inner json::array call makes the browser list an array
// holding one object, where bare braces could be taken for an object or an extra nesting level.
json vendor_entry(const std::string& platform = "linux-x64") {
    return {{"runtimeVersion", "1.2.0"},
            {"nodeVersion", "22.1.0"},
            {"playwrightVersion", "1.50.0"},
            {"platform", platform},
            {"installedBytes", 1000},
            {"node",
             {{"url", "https://example.test/node.tar.xz"},
              {"sha256", DIGEST},
              {"downloadBytes", 10},
              {"extractedBinaryPath", "node/bin/node"}}},
            {"playwrightArtifacts", json::array({{{"name", "chromium"},
                                                  {"revision", "1155"},
                                                  {"url", "https://example.test/chromium.zip"},
                                                  {"sha256", DIGEST},
                                                  {"downloadBytes", 20},
                                                  {"installSubdir", "chromium-1155"}}})}};
}

// The other entry shape: one archive for the whole runtime, with url, sha256 and downloadBytes
// directly on the entry. It has neither node nor playwrightArtifacts, and the validator applies a
// different set of checks to it.
json legacy_entry(const std::string& platform = "linux-x64") {
    return {{"runtimeVersion", "1.0.0"},
            {"nodeVersion", "20.0.0"},
            {"playwrightVersion", "1.40.0"},
            {"platform", platform},
            {"url", "https://example.test/runtime.zip"},
            {"sha256", DIGEST},
            {"downloadBytes", 30},
            {"installedBytes", 100}};
}

// Wraps the entries in the required outer fields. The signature only has to be non-blank for
// parsing to succeed, so tests that stop at parsing can use this result directly, while the
// verification tests pass it through signed_manifest first.
json manifest_with(json entries) {
    return {{"schemaVersion", 2},
            {"publishedAt", "2026-01-01T00:00:00Z"},
            {"entries", std::move(entries)},
            {"signature", "c2ln"}};
}

// Goes through text, not the json object, so each test also exercises the parser that production
// input would meet.
std::expected<sr::JsRuntimeManifest, std::string> parse(const json& doc) {
    return sr::parse_and_validate_manifest(doc.dump());
}

// Returns "<valid>" when parsing succeeds, because error() must not be called on an expected that
// holds a value. A case that wrongly passes then shows up as a plain text mismatch.
std::string error_of(const json& doc) {
    auto r = parse(doc);
    return r ? std::string("<valid>") : r.error();
}

}  // namespace

TEST(RuntimeManifest, ValidationTextsInOrder) {
    // Each change edits a fresh manifest in which entry 0 is the vendor entry for linux-x64 and
    // entry 1 is the legacy entry for 'other'. The platform named in the expected text therefore
    // also shows which entry was rejected.
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        std::string expected;
    };
    // Both prefixes end in a space, since the texts are compared whole and each case appends only
    // its last words.
    const std::string P = "manifest entry for platform 'linux-x64' ";
    const std::string N = "manifest node artifact for platform 'linux-x64' ";
    const std::vector<Case> cases = {
        {"schema 3", [](json& m) { m["schemaVersion"] = 3; },
         "unsupported runtime manifest schemaVersion: 3"},
        {"blank signature", [](json& m) { m["signature"] = " \t "; },
         "runtime manifest missing signature"},
        {"blank version", [](json& m) { m["entries"][0]["runtimeVersion"] = " \u00a0"; },
         P + "has empty runtimeVersion"},
        {"installed 0", [](json& m) { m["entries"][0]["installedBytes"] = 0; },
         P + "has non-positive byte sizes"},
        {"legacy with browsers",
         [](json& m) {
             // A non-empty browser list is enough to move an entry out of the legacy rules, even
             // without a node object. The url is nulled as well: under the legacy rules that gives
             // "is missing url", as the next case shows, so the node message proves which set of
             // rules was chosen.
             m["entries"][1]["playwrightArtifacts"] = vendor_entry()["playwrightArtifacts"];
             m["entries"][1]["url"] = nullptr;
         },
         "manifest entry for platform 'other' is missing node artifact metadata"},
        {"legacy url null", [](json& m) { m["entries"][1]["url"] = nullptr; },
         "manifest entry for platform 'other' is missing url"},
        {"legacy no sha", [](json& m) { m["entries"][1].erase("sha256"); },
         "manifest entry for platform 'other' is missing sha256"},
        {"legacy no size", [](json& m) { m["entries"][1].erase("downloadBytes"); },
         "manifest entry for platform 'other' is missing downloadBytes"},
        {"legacy http", [](json& m) { m["entries"][1]["url"] = "http://example.test/r.zip"; },
         "manifest entry for platform 'other' uses non-https URL"},
        {"legacy capital scheme",
         [](json& m) { m["entries"][1]["url"] = "HTTPS://example.test/r.zip"; },
         "manifest entry for platform 'other' uses non-https URL"},
        {"legacy leading space",
         [](json& m) { m["entries"][1]["url"] = " https://example.test/r.zip"; },
         "manifest entry for platform 'other' uses non-https URL"},
        {"legacy 63 digits", [](json& m) { m["entries"][1]["sha256"] = std::string(63, 'a'); },
         "manifest entry for platform 'other' has invalid legacy checksum or size"},
        {"legacy 65 digits", [](json& m) { m["entries"][1]["sha256"] = std::string(65, 'a'); },
         "manifest entry for platform 'other' has invalid legacy checksum or size"},
        {"legacy letter g", [](json& m) { m["entries"][1]["sha256"] = std::string(63, 'a') + "g"; },
         "manifest entry for platform 'other' has invalid legacy checksum or size"},
        {"legacy size 0", [](json& m) { m["entries"][1]["downloadBytes"] = 0; },
         "manifest entry for platform 'other' has invalid legacy checksum or size"},
        {"node http", [](json& m) { m["entries"][0]["node"]["url"] = "http://x/node.tar.xz"; },
         N + "uses non-https URL"},
        {"node digest", [](json& m) { m["entries"][0]["node"]["sha256"] = "abc"; },
         N + "has invalid checksum or size"},
        {"node size 0", [](json& m) { m["entries"][0]["node"]["downloadBytes"] = 0; },
         N + "has invalid checksum or size"},
        {"node no binary path",
         [](json& m) { m["entries"][0]["node"].erase("extractedBinaryPath"); },
         N + "is missing extractedBinaryPath"},
        {"no browsers", [](json& m) { m["entries"][0]["playwrightArtifacts"] = json::array(); },
         P + "is missing Playwright artifacts"},
        {"browser no subdir",
         [](json& m) { m["entries"][0]["playwrightArtifacts"][0].erase("installSubdir"); },
         "manifest Playwright artifact for platform 'linux-x64' is missing required fields"},
        {"browser blank revision",
         [](json& m) { m["entries"][0]["playwrightArtifacts"][0]["revision"] = " "; },
         "manifest Playwright artifact for platform 'linux-x64' is missing required fields"},
        {"browser http",
         [](json& m) { m["entries"][0]["playwrightArtifacts"][0]["url"] = "http://x/c.zip"; },
         "manifest Playwright artifact 'chromium' for platform 'linux-x64' has invalid URL, "
         "checksum, or size"},
        {"browser size 0",
         [](json& m) { m["entries"][0]["playwrightArtifacts"][0]["downloadBytes"] = 0; },
         "manifest Playwright artifact 'chromium' for platform 'linux-x64' has invalid URL, "
         "checksum, or size"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case so that one change cannot leak into the next.
        json m = manifest_with(json::array({vendor_entry(), legacy_entry("other")}));
        c.change(m);
        EXPECT_EQ(error_of(m), c.expected) << c.label;
    }
}

TEST(RuntimeManifest, ParseErrorsNameTheFault) {
    // Faults found while reading the JSON carry this prefix, unlike the rule violations in the
    // previous test. The checks using rfind(..., 0) == 0 mean "starts with", which leaves the
    // parser's further detail free to vary.
    const std::string prefix = "failed to parse runtime manifest JSON: ";
    json no_signature = manifest_with(json::array());
    no_signature.erase("signature");
    EXPECT_EQ(error_of(no_signature).rfind(prefix + "missing field `signature`", 0), 0u)
        << error_of(no_signature);
    // The field is missing inside an entry this time, so the name is searched for anywhere in the
    // message.
    json no_installed = manifest_with(json::array({vendor_entry()}));
    no_installed["entries"][0].erase("installedBytes");
    EXPECT_NE(error_of(no_installed).find("missing field `installedBytes`"), std::string::npos);
    for (const char* schema : {"-1", "1.0", "\"1\"", "1e0"}) {
        const std::string doc = R"({"schemaVersion":)" + std::string(schema) +
                                R"(,"publishedAt":"x","entries":[],"signature":"s"})";
        auto r = sr::parse_and_validate_manifest(doc);
        ASSERT_FALSE(r) << schema;
        EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    // A json object keeps one value per key, so a repeated key can only be supplied as handwritten
    // text. Both values are 1, which shows that the repetition itself is refused, not a conflict
    // between values.
    auto twice = sr::parse_and_validate_manifest(
        R"({"schemaVersion":1,"schemaVersion":1,"publishedAt":"x","entries":[],"signature":"s"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field `schemaVersion`"), std::string::npos)
        << twice.error();
    // The object is complete and valid, and only the stray x after the closing brace makes it
    // fail.
    auto trailing = sr::parse_and_validate_manifest(
        R"({"schemaVersion":1,"publishedAt":"x","entries":[],"signature":"s"} x)");
    EXPECT_FALSE(trailing);
    // Leaving playwrightArtifacts out is accepted, as the legacy entries show, but an explicit
    // null is not the same as absent for this list. The url field differs: a null there parses as
    // if it were missing.
    json null_default = manifest_with(json::array({vendor_entry()}));
    null_default["entries"][0]["playwrightArtifacts"] = nullptr;
    EXPECT_EQ(error_of(null_default).rfind(prefix, 0), 0u);
}

TEST(RuntimeManifest, AcceptsWhatTheRulesLeaveAlone) {
    // A manifest without entries is valid, and the unusable-key test further down relies on that.
    EXPECT_TRUE(parse(manifest_with(json::array())));
    // The first two entries name the same platform, so duplicates are not refused at this stage.
    // The legacy entry gets its own platform name.
    json m = manifest_with(json::array({vendor_entry(), vendor_entry(), legacy_entry("other")}));
    // Schema 1 is accepted as well as the 2 that the builder writes; 3 is refused in the
    // validation test.
    m["schemaVersion"] = 1;
    m["extra"] = {{"deep", json::array({1, 2})}};
    m["entries"][0]["url"] = "http://plain.test/ignored";  // vendor: entry-level URL ignored
    // The url is not https, the digest has ten digits and the size is 0. Each would be refused on
    // a node or browser artifact, but npm artifacts only need to have the right fields and types.
    m["entries"][0]["npmArtifacts"] = json::array({{{"name", "playwright-core"},
                                                    {"version", "1"},
                                                    {"url", "x"},
                                                    {"sha256", "0123456789"},
                                                    {"downloadBytes", 0}}});
    m["entries"][0]["node"]["sha256"] = std::string(64, 'F');  // upper-case digest
    m["entries"][0]["node"]["unknown"] = true;
    m["entries"][2]["npmArtifacts"] = json::array({{{"junk", 1}}});  // legacy: npm not read...
    EXPECT_FALSE(parse(m)) << "npm artifacts are records even where they are not validated";
    // With the malformed record gone, the rest of the same document must pass, which ties the
    // failure above to that record alone.
    m["entries"][2].erase("npmArtifacts");
    auto r = parse(m);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entries.size(), 3u);
    // The short digest comes through unchanged, so it is neither padded nor dropped.
    EXPECT_EQ(r->entries[0].npm_artifacts.at(0).sha256, "0123456789");
}

// Signatures are computed over these exact bytes, so a change in field order, escaping or the
// treatment of empty fields would make manifests signed earlier fail to verify.
TEST(RuntimeManifest, CanonicalPayloadBytesAreFixed) {
    // Key order shuffled, an ignored key, a null optional, escapes that the payload writes
    // differently ("\/", "\u00e9"), and control characters.
    const std::string c64(64, 'c'), b64(64, 'b'), e64(64, 'e');
    // The three digests use different letters, so a digest written into the wrong object would
    // show in the comparison.
    const std::string text = R"({
      "signature": "c2ln", "ignored": {"a": [1, 2]},
      "entries": [
        {"platform": "linux-x64", "installedBytes": 5, "url": null, "playwrightVersion": "1.5",
         "nodeVersion": "22", "runtimeVersion": "v\/1 \u00e9\u0001\t\"\\\u007f",
         "playwrightArtifacts": [{"installSubdir": "c", "downloadBytes": 7, "sha256": ")" +
                             b64 + R"(",
                                  "url": "https://h/c.zip", "revision": "9", "name": "chromium"}],
         "node": {"extractedBinaryPath": "bin/node", "downloadBytes": 6, "sha256": ")" +
                             c64 + R"(", "url": "https://h/n.tar.xz"}},
        {"runtimeVersion": "1", "nodeVersion": "2", "playwrightVersion": "3", "platform": "p",
         "url": "https://h/r.zip", "sha256": ")" +
                             e64 + R"(", "downloadBytes": 3, "installedBytes": 1,
         "npmArtifacts": [], "playwrightArtifacts": []}
      ],
      "publishedAt": "2026-12-16T12:00:00Z", "schemaVersion": 2})";
    auto m = sr::parse_and_validate_manifest(text);
    ASSERT_TRUE(m) << m.error();
    const std::string expected =
        R"({"schemaVersion":2,"publishedAt":"2026-12-16T12:00:00Z","entries":[)"
        R"({"runtimeVersion":"v/1 )"
        "\xC3\xA9"
        R"(\u0001\t\"\\)"
        "\x7F"
        R"(","nodeVersion":"22",)"
        R"("playwrightVersion":"1.5","platform":"linux-x64","installedBytes":5,)"
        R"("node":{"url":"https://h/n.tar.xz","sha256":")" +
        c64 +
        R"(","downloadBytes":6,"extractedBinaryPath":"bin/node"},)"
        R"("playwrightArtifacts":[{"name":"chromium","revision":"9","url":"https://h/c.zip","sha256":")" +
        b64 +
        R"(",)"
        R"("downloadBytes":7,"installSubdir":"c"}]},)"
        R"({"runtimeVersion":"1","nodeVersion":"2","playwrightVersion":"3","platform":"p",)"
        R"("url":"https://h/r.zip","sha256":")" +
        e64 + R"(","downloadBytes":3,"installedBytes":1}]})";
    EXPECT_EQ(sr::manifest_signed_payload(*m), expected);
}

TEST(RuntimeManifestLocation, ResolvesRequestTextsAndEnvironment) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"https://h/{platform}/m-{platform}.json", "https://h/linux-x64/m-linux-x64.json"},
        {"  https://h/x/manifest.json ", "https://h/x/manifest.json"},
        {"https://h/base///", "https://h/base/linux-x64/manifest.json"},
        {"https://h/MANIFEST.JSON", "https://h/MANIFEST.JSON/linux-x64/manifest.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sr::resolve_manifest_url_for_platform(c.text, "linux-x64").value(), c.expected);
    // Whitespace is trimmed before the emptiness check, so a blank text is an error and does not
    // fall back to a default.
    EXPECT_EQ(sr::resolve_manifest_url_for_platform("  \t", "linux-x64").error(),
              "manifestUrl must not be empty");

    EnvGuard env;
    // Both variables are cleared first, because a value set on the machine running the test would
    // otherwise be chosen before the built-in default.
    env.unset("MORROWDESK_JS_RUNTIME_MANIFEST_URL");
    env.unset("MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL");
    auto def = sr::resolve_auto_manifest_url_with_source("linux-x64").value();
    EXPECT_EQ(def.source, "default:JS_RUNTIME_MANIFEST_DEFAULT_BASE_URL");
    EXPECT_EQ(def.url, sr::js_runtime_manifest_default_url());
    EXPECT_TRUE(def.url.ends_with("/mwd/js-runtime/manifest.json"));
    // A blank value counts as unset, so the lookup moves on to the base variable. That one has no
    // placeholder and becomes a folder, with the platform and file name added after its trailing
    // slash is removed.
    env.set("MORROWDESK_JS_RUNTIME_MANIFEST_URL", "   ");
    env.set("MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL", "http://127.0.0.1:9/base/");
    auto base = sr::resolve_auto_manifest_url_with_source("linux-x64").value();
    EXPECT_EQ(base.source, "env:MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL");
    EXPECT_EQ(base.url, "http://127.0.0.1:9/base/linux-x64/manifest.json");
    // The base variable is still set here, so this also proves that the full URL takes precedence.
    // Its placeholder is filled in and nothing is appended.
    env.set("MORROWDESK_JS_RUNTIME_MANIFEST_URL", "http://127.0.0.1:9/{platform}.json");
    auto url = sr::resolve_auto_manifest_url_with_source("linux-x64").value();
    EXPECT_EQ(url.source, "env:MORROWDESK_JS_RUNTIME_MANIFEST_URL");
    EXPECT_EQ(url.url, "http://127.0.0.1:9/linux-x64.json");
}

TEST(RuntimeManifestSignature, VerifiesWithTheTestKeyInEveryEncoding) {
    Ed25519Key key;
    const std::string doc =
        morrowdesk::test::signed_manifest(manifest_with(json::array({vendor_entry()})), key);
    auto m = sr::parse_and_validate_manifest(doc).value();
    // Kept apart because m.signature is overwritten in each round below.
    const std::string padded = m.signature;
    // 64 bytes are 21 groups of three plus one byte, so base64 needs 22 groups of four characters,
    // 88 in all, the last ending in "==". The cuts at 86 and 87 below depend on this layout.
    ASSERT_EQ(padded.size(), 88u);
    ASSERT_TRUE(padded.ends_with("=="));
    EnvGuard env;

    // The key may be the raw 32 bytes or the longer SPKI form. The raw key encodes to 44
    // characters with one "=", so taking 43 drops the padding, and the added spaces check that the
    // ends are trimmed.
    for (const std::string& key_text : {base64(key.raw_public()), base64(key.spki_public()),
                                        " " + base64(key.raw_public()).substr(0, 43) + " "}) {
        env.set(KEY_VARIABLE, key_text);
        // Padding may be complete or entirely absent, and surrounding whitespace is ignored.
        for (const std::string& sig : {padded, padded.substr(0, 86), "  " + padded + "\n"}) {
            m.signature = sig;
            auto ok = sr::verify_manifest_signature(m);
            EXPECT_TRUE(ok) << key_text << " / " << sig << ": " << (ok ? "" : ok.error());
        }
    }
    env.set(KEY_VARIABLE, base64(key.raw_public()));
    // The signature with 87 characters has one of its two "=" signs, which is neither the padded
    // nor the unpadded form. A newline in the middle fails too, since only the ends are trimmed.
    // The last two decode properly: 63 bytes fail on length, while 64 bytes reach the
    // cryptographic check and fail there.
    const struct {
        std::string signature;
        std::string prefix;
    } bad[] = {
        {padded.substr(0, 87), "failed to decode manifest signature from base64: "},
        {padded.substr(0, 40) + "\n" + padded.substr(40),
         "failed to decode manifest signature from base64: "},
        {base64(std::string(63, 'x')), "manifest signature must be 64 bytes after decode, got 63"},
        {base64(std::string(64, 'x')), "manifest signature verification failed"},
    };
    for (const auto& b : bad) {
        // Replacing only this field is enough, because the signature is not part of the payload it
        // signs.
        m.signature = b.signature;
        auto r = sr::verify_manifest_signature(m);
        ASSERT_FALSE(r) << b.signature;
        EXPECT_EQ(r.error().rfind(b.prefix, 0), 0u) << r.error();
    }
}

TEST(RuntimeManifestSignature, CoversThePayloadNotTheText) {
    Ed25519Key key;
    EnvGuard env;
    env.set(KEY_VARIABLE, base64(key.raw_public()));
    const std::string doc =
        morrowdesk::test::signed_manifest(manifest_with(json::array({vendor_entry()})), key);
    json parsed = json::parse(doc);

    // Same payload: keys reordered, an unknown key, "/" written as an escape.
    json reordered;
    reordered["signature"] = parsed["signature"];
    reordered["entries"] = parsed["entries"];
    reordered["unknown"] = 1;
    reordered["publishedAt"] = parsed["publishedAt"];
    reordered["schemaVersion"] = parsed["schemaVersion"];
    std::string text = reordered.dump();
    const auto at = text.find("https://");
    text.replace(at, 8, "https:\\/\\/");
    auto same = sr::parse_and_validate_manifest(text).value();
    EXPECT_TRUE(sr::verify_manifest_signature(same));

    // One second of difference in a field that passes validation is enough to break the signature.
    json changed = parsed;
    changed["publishedAt"] = "2026-01-01T00:00:01Z";
    EXPECT_EQ(sr::verify_manifest_signature(sr::parse_and_validate_manifest(changed.dump()).value())
                  .error(),
              "manifest signature verification failed");
    // The added entry is valid and the signed one is untouched, so this shows that the list of
    // entries as a whole is covered and one for another platform cannot be appended.
    json added = parsed;
    added["entries"].push_back(legacy_entry("other"));
    EXPECT_EQ(sr::verify_manifest_signature(sr::parse_and_validate_manifest(added.dump()).value())
                  .error(),
              "manifest signature verification failed");

    // Another signer's key in the environment: neither it nor the built-in key verifies.
    Ed25519Key other;
    // The first key was used successfully earlier in this test, so the failure also shows that the
    // variable is read again for each verification and not remembered.
    env.set(KEY_VARIABLE, base64(other.raw_public()));
    EXPECT_EQ(sr::verify_manifest_signature(sr::parse_and_validate_manifest(doc).value()).error(),
              "manifest signature verification failed");
}

TEST(RuntimeManifestSignature, RefusesUnusableKeys) {
    Ed25519Key key;
    // Properly signed with a good key, so each failure below comes from the key text in the
    // environment.
    const auto m = sr::parse_and_validate_manifest(
                       morrowdesk::test::signed_manifest(manifest_with(json::array()), key))
                       .value();
    // Errors in decoding or recognising the key carry this prefix. The last two cases decode to 32
    // bytes and are refused later, when those bytes are read as a curve point, so their message
    // lacks it.
    const std::string prefix =
        std::string("failed to parse manifest key from '") + KEY_VARIABLE + "': ";
    // An Ed25519 public key is the y coordinate in little-endian order with the sign of x in the
    // top bit of the last byte. Byte 0 therefore sets small values of y, and 0x80 in byte 31 sets
    // only the sign.
    std::string not_a_point(32, '\0');
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    std::string zero_x_negative(32, '\0');
    zero_x_negative[0] = 1;
    zero_x_negative[31] = static_cast<char>(0x80);  // y = 1 gives x = 0, which has no sign
    // The second key has the length of an SPKI value, 12 + 32 = 44 bytes, but a different header.
    // The explicit 12 matters: the header ends in a zero byte, and without the length the string
    // would stop there and give 43 bytes, which tests another error.
    const struct {
        std::string key;
        std::string expected_prefix;
    } cases[] = {
        {base64(std::string(33, 'k')), prefix + "manifest verify key must decode to 32-byte raw "
                                                "key or 44-byte Ed25519 SPKI payload, got 33"},
        {base64(std::string("\x30\x2A\x30\x05\x06\x03\x2B\x65\x71\x03\x21\x00", 12) +
                key.raw_public()),
         prefix + "manifest verify key 44-byte payload is not an Ed25519 SPKI value"},
        {"not*base64", prefix + "failed to decode manifest verify key from base64: "},
        {base64(not_a_point), "invalid manifest verifying key: "},
        {base64(zero_x_negative), "invalid manifest verifying key: "},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set(KEY_VARIABLE, c.key);
        auto r = sr::verify_manifest_signature(m);
        // The assertion must come before error() is read, as calling it on a successful result is
        // undefined.
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
    }
}

TEST(RuntimeManifestSignature, StrictBase64) {
    // The flag states whether padding is required or forbidden. The text has to match it exactly,
    // so the pairs below fail once the flag is swapped.
    EXPECT_EQ(sr::decode_base64_strict("aGk=", true).value(), "hi");
    EXPECT_EQ(sr::decode_base64_strict("aGk", false).value(), "hi");
    EXPECT_FALSE(sr::decode_base64_strict("aGk", true));
    EXPECT_FALSE(sr::decode_base64_strict("aGk=", false));
    // Three symbols carry 18 bits for two bytes, which leaves 2 bits over. The symbol k is 36,
    // binary 100100, and ends in 00; l is 37, binary 100101, and leaves a 1 behind.
    EXPECT_FALSE(sr::decode_base64_strict("aGl=", true)) << "unused bits must be zero";
    // Whitespace inside the text is an error and is not skipped.
    EXPECT_FALSE(sr::decode_base64_strict("aG k=", true));
    EXPECT_FALSE(sr::decode_base64_strict("aGk==", true));
    // Four symbols need no padding, so only the URL-safe characters "-" and "_" can cause this
    // failure.
    EXPECT_FALSE(sr::decode_base64_strict("aG-_", false)) << "standard alphabet only";
}
