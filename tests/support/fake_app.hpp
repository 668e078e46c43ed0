#pragma once
// The application handle of the tests: settings in memory, the local data folder and the
// working copy by a fixed rule.
//
//   morrowdesk::test::FakeApp app(dir.path());   // portfolio at <dir>/portfolio.mwdb
//   app.last = "/docs/a.mwdb";  app.working_copy = dir.path() / "copy.mwdb";

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_store/db_store.hpp"

namespace morrowdesk::test {

class FakeApp : public db_store::AppHandle {
public:
    FakeApp() = default;
    explicit FakeApp(std::filesystem::path data_root) : root(std::move(data_root)) {}

    std::filesystem::path root;       // the local data folder
    bool available = true;            // false: the local data folder cannot be resolved
    std::optional<std::string> last;  // lastPortfolioPath
    std::vector<std::string> recent;  // recentPortfolios
    // The working copy of every document; none: the document itself.
    std::optional<std::filesystem::path> working_copy;
    int forget_calls = 0;

    std::optional<std::string> last_portfolio_path() override { return last; }
    void forget_last_portfolio_path(const std::string& path, bool drop_from_recent) override {
        ++forget_calls;
        last.reset();
        if (drop_from_recent) std::erase(recent, path);
    }
    std::expected<std::filesystem::path, std::string> working_copy_for_document(
        const std::filesystem::path& document) override {
        return working_copy ? *working_copy : document;
    }
    std::expected<std::filesystem::path, std::string> local_data_root() override {
        if (!available) return std::unexpected(std::string("no portfolio is open"));
        return root;
    }
};

}  // namespace morrowdesk::test
