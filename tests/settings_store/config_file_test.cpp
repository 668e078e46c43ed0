#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "settings_store/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace ss = morrowdesk::settings_store;
namespace lg = morrowdesk::logging;
namespace fs = std::filesystem;
using nlohmann::json;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { lg::init({.log_dir = dir.path() / "logs", .to_stderr = false}); }
    void TearDown() override { lg::init({.to_stderr = false}); }
    std::string log_text() { return read_file(dir.path() / "logs" / "Morrowdesk.log"); }

    morrowdesk::test::TempDir dir;
    fs::path path = dir.path() / "cfg" / "nested" / "morrowdesk-config.json";
};

}  // namespace

TEST_F(ConfigFile, PathIsTheConfigFolderOfTheApplication) {
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto p = ss::config_store_path();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json");
    EXPECT_FALSE(fs::exists(p->parent_path()));  // resolving touches nothing
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ConfigFile, MissingFileReadsEmptyAndFirstWriteCreatesFolderAndOwnerOnlyFile) {
    EXPECT_EQ(ss::read_config_json(path).value(), json::object());
    EXPECT_EQ(ss::load_config_json(path), json::object());
    // A path below a regular file cannot exist either.
    write_file(dir.path() / "plain", "x");
    EXPECT_EQ(ss::read_config_json(dir.path() / "plain" / "c.json").value(), json::object());

    ASSERT_TRUE(ss::set_config_value(path, "settings", {{"proxyEnabled", true}}).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"settings\": {\n    \"proxyEnabled\": true\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_entries(path.parent_path()),
              std::vector<std::string>{"morrowdesk-config.json"});
}

TEST_F(ConfigFile, WrittenFormSortsKeysByByteAtEveryDepthAndKeepsOtherRootKeys) {
    write_file(path,
               R"({"zeta":{"b":1,"B":2,"a":[]},"quoteServers":[{"name":"x"}],"importServers":[],
        "statisticsServers":[{}],"googleDriveCredentials":{"refreshTokens":{},"activeSubject":null},
        "settings":{"old":1},"Ärger":"ß","num":1e2})");
    ASSERT_TRUE(
        ss::set_config_value(path, "settings", {{"b", "\"q\"\\"}, {"a", {1, 2.5}}}).has_value());
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"googleDriveCredentials\": {\n"
              "    \"activeSubject\": null,\n"
              "    \"refreshTokens\": {}\n"
              "  },\n"
              "  \"importServers\": [],\n"
              "  \"num\": 100.0,\n"
              "  \"quoteServers\": [\n"
              "    {\n"
              "      \"name\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"settings\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      2.5\n"
              "    ],\n"
              "    \"b\": \"\\\"q\\\"\\\\\"\n"
              "  },\n"
              "  \"statisticsServers\": [\n"
              "    {}\n"
              "  ],\n"
              "  \"zeta\": {\n"
              "    \"B\": 2,\n"
              "    \"a\": [],\n"
              "    \"b\": 1\n"
              "  },\n"
              "  \"\xC3\x84rger\": \"\xC3\x9F\"\n"
              "}");
}

TEST_F(ConfigFile, DamagedFileIsNeverModifiedAndWritersReturnTheReadError) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // what every writer returns
    };
    const std::string bad_root =
        "Configuration root must be an object; existing file was not modified";
    const Case cases[] = {
        {"empty", "", "invalid configuration JSON: EOF while parsing a value at line 1 column 0"},
        {"bom", "\xEF\xBB\xBF{}", "invalid configuration JSON: expected value at line 1 column 1"},
        {"cut off", "{\n  \"settings\": {\n    \"a\": 1", "invalid configuration JSON: "},
        {"trailing text", "{} x", "invalid configuration JSON: "},
        {"not utf-8", "{\"a\": \"\xFF\"}",
         "failed to read configuration: the file is not valid UTF-8 text"},
        {"array root", "[]", bad_root},
        {"string root", "\"text\"", bad_root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        const auto set = ss::set_config_value(path, "settings", json::object());
        ASSERT_FALSE(set.has_value());
        EXPECT_TRUE(set.error().starts_with(c.error)) << set.error();
        const auto upd =
            ss::update_config_json(path, [](json& root) -> std::expected<void, std::string> {
                root["x"] = 1;
                return {};
            });
        ASSERT_FALSE(upd.has_value());
        EXPECT_EQ(upd.error(), set.error());
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_EQ(folder_entries(path.parent_path()),
                  std::vector<std::string>{"morrowdesk-config.json"});

        const json loaded = ss::load_config_json(path);
        if (c.error == bad_root) {
            EXPECT_EQ(loaded, json::parse(c.text));  // parsed non-object roots reach the readers
        } else {
            EXPECT_EQ(loaded, json::object());
            EXPECT_NE(log_text().find(
                          "[app_lib::settings_store][ERROR] Cannot load configuration '" +
                          path.string() + "': " + set.error() + "; leaving the file untouched\n"),
                      std::string::npos);
        }
    }
    // The reader names the line and column where it stopped.
    write_file(path, "{\n  \"settings\": {\n    \"a\": 1");
    EXPECT_TRUE(ss::read_config_json(path).error().ends_with(" at line 3 column 10"))
        << ss::read_config_json(path).error();
}

TEST_F(ConfigFile, UnreadableFileFailsWithTheSystemText) {
    fs::create_directories(path);  // a folder where the file should be
    const auto r = ss::read_config_json(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "failed to read configuration: Is a directory (os error 21)");
    EXPECT_EQ(ss::set_config_value(path, "k", 1).error(), r.error());
}

TEST_F(ConfigFile, FailedChangeWritesNothingAndItsTextIsReturned) {
    auto failing = [](json& root) -> std::expected<void, std::string> {
        root["added"] = true;
        return std::unexpected(
            std::string("Invalid server configuration; existing file was not modified: x"));
    };
    const auto none = ss::update_config_json(path, failing);
    EXPECT_EQ(none.error(), "Invalid server configuration; existing file was not modified: x");
    EXPECT_FALSE(fs::exists(path.parent_path()));

    write_file(path, "{\"keep\":1}");
    EXPECT_FALSE(ss::update_config_json(path, failing).has_value());
    EXPECT_EQ(read_file(path), "{\"keep\":1}");

    // A change that succeeds writes even when nothing changed.
    ASSERT_TRUE(
        ss::update_config_json(path, [](json&) -> std::expected<void, std::string> { return {}; }));
    EXPECT_EQ(read_file(path), "{\n  \"keep\": 1\n}");
}

TEST_F(ConfigFile, WriteNumbersAdvanceAndAnOccupiedTemporaryNameFailsOnlyThatWrite) {
    ASSERT_TRUE(ss::set_config_value(path, "a", 1).has_value());
    const std::uint64_t n = ss::peek_config_write_id();
    EXPECT_EQ(
        ss::staged_config_path(path, n).filename().string(),
        "morrowdesk-config.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");

    // A leftover of an earlier process whose id is now ours.
    write_file(ss::staged_config_path(path, n), "leftover");
    const auto failed = ss::set_config_value(path, "a", 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "failed to create staged config: File exists (os error 17)");
    EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
    EXPECT_EQ(read_file(ss::staged_config_path(path, n)), "leftover");  // not ours to remove

    ASSERT_TRUE(ss::set_config_value(path, "a", 3).has_value());
    EXPECT_EQ(ss::peek_config_write_id(), n + 2);
    EXPECT_EQ(read_file(path), "{\n  \"a\": 3\n}");
}

TEST_F(ConfigFile, FailedRenameAndFailedSerialisationLeaveNoTemporaryFile) {
    // The file's place is taken by a folder with content: the rename cannot replace it.
    write_file(path / "inside", "x");
    const auto renamed = ss::write_config_json(path, json{{"a", 1}});
    ASSERT_FALSE(renamed.has_value());
    EXPECT_TRUE(renamed.error().starts_with("failed to replace config store: ")) << renamed.error();
    EXPECT_TRUE(renamed.error().ends_with(")"));
    EXPECT_EQ(folder_entries(path.parent_path()),
              std::vector<std::string>{"morrowdesk-config.json"});

    fs::remove_all(path);
    write_file(path, "{\"a\":1}");
    const std::uint64_t before = ss::peek_config_write_id();
    const auto bad = ss::set_config_value(path, "b", std::string("\xFF"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("failed to serialize config store: invalid UTF-8"))
        << bad.error();
    EXPECT_EQ(read_file(path), "{\"a\":1}");
    EXPECT_EQ(ss::peek_config_write_id(), before);  // nothing was staged
    EXPECT_EQ(folder_entries(path.parent_path()),
              std::vector<std::string>{"morrowdesk-config.json"});
}

TEST_F(ConfigFile, ConcurrentWritersLoseNoChange) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                auto r = ss::update_config_json(
                    path, [&](json& root) -> std::expected<void, std::string> {
                        root[key] = root.value(key, 0) + 1;
                        root["total"] = root.value("total", 0) + 1;
                        return {};
                    });
                ASSERT_TRUE(r.has_value()) << r.error();
            }
        });
    }
    for (auto& th : threads) th.join();
    const json root = ss::read_config_json(path).value();
    EXPECT_EQ(root["total"], kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(root["k" + std::to_string(t)], kRounds);
}

TEST_F(ConfigFile, AWriterThatThrowsBreaksTheLockForLaterWriters) {
    // Runs in a child process: the broken lock would otherwise outlive this test.
    EXPECT_EXIT(
        {
            auto thrown =
                ss::update_config_json(path, [](json&) -> std::expected<void, std::string> {
                    throw std::runtime_error("boom");
                });
            if (thrown.has_value()) std::exit(2);
            auto later = ss::set_config_value(path, "a", 1);
            if (later.has_value() || later.error() != "configuration lock poisoned") std::exit(3);
            if (fs::exists(path)) std::exit(4);
            if (ss::load_config_json(path) != json::object()) std::exit(5);  // readers go on
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
