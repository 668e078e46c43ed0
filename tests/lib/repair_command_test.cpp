// repair_portfolio as the front end calls it: through the dispatcher with the real services, on
// a portfolio file whose pages are damaged.

#include <gtest/gtest.h>

#include <fstream>

#include "db_store/db_store.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

namespace fs = std::filesystem;
using cmdtest::call;

// Builds a portfolio, destroys one of its SQLite pages and checks what the repair command brings
// back. damaged_portfolio fills the file through the store, asks SQLite where the tx table is
// rooted, and overwrites that page once the connection is closed. The test then goes through the
// dispatcher for the target name and the repair, compares the source file byte for byte, and
// queries the new file.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A failed prepare, a failed step, an empty result and an unreadable column all give -1, a value
// that none of the checks here expects.
std::int64_t scalar(const db_store::Connection& c, const std::string& sql) {
    auto stmt = c.prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int(0).value_or(-1);
}

// A portfolio with two items and their quotes; the root page of its tx table is overwritten.
fs::path damaged_portfolio(const fs::path& dir) {
    const fs::path path = dir / "Depot.mwdb";
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
        auto conn = db_store::open_and_init_db_at_path(path);
        EXPECT_TRUE(conn) << conn.error();
        EXPECT_TRUE(db_store::ensure_seed_system_items(*conn));
        EXPECT_TRUE(conn->exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (7, 'ACME', 'Acme', 'stock'), "
            "(8, 'BETA', 'Beta', 'fund');"
            "INSERT INTO tx (id, item_id, type, date, quantity, price) VALUES "
            "(1, 7, 'buy', 1700000000, 2, 10);"
            "INSERT INTO quote_history (item_id, timestamp, price) VALUES (7, 1700000000, 11.5), "
            "(8, 1700000000, 5.5)"));
        page_size = scalar(*conn, "PRAGMA page_size");
        root = scalar(*conn, "SELECT rootpage FROM sqlite_master WHERE name = 'tx'");
    }  // closing folds the log into the file
    // Page 1 holds the database header and the schema, so damaging it would be a different case;
    // the check also catches scalar's -1.
    EXPECT_GT(root, 1);
    // Opening with in and out together keeps the existing content; out alone would truncate the
    // file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1: with 4096-byte pages, root page 5 starts at 4 * 4096 = 16384.
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    return path;
}

TEST(RepairCommand, RecoversADamagedFileIntoANewOneThroughTheDispatcher) {
    test::TempDir home;
    cmdtest::ScopedUserFolders folders(home.path());
    install_operations();
    const fs::path damaged = damaged_portfolio(home.path());
    const std::string before = bytes_of(damaged);

    // Asking for the target must not create it, or the repair below would have to move on to the
    // next free name.
    auto target = call("get_portfolio_repair_target", {{"filePath", damaged.string()}});
    ASSERT_TRUE(target) << target.error();
    const fs::path expected = home.path() / "Depot-recovered.mwdb";
    EXPECT_EQ((*target)["path"], expected.string());

    auto repaired = call("repair_portfolio", {{"filePath", damaged.string()}});
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, expected.string());
    EXPECT_EQ(bytes_of(damaged), before) << "the damaged file is never written";
    auto conn = db_store::open_read_only_connection(expected);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_TRUE(db_store::verify_recovered_portfolio_db(*conn));
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM quote_history WHERE item_id > 2"), 2);
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM items WHERE id IN (7, 8)"), 2);

    // A second repair takes the next free name; a missing file is an error.
    auto again = call("repair_portfolio", {{"filePath", damaged.string()}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (home.path() / "Depot-recovered-2.mwdb").string());
    const fs::path gone = home.path() / "gone.mwdb";
    EXPECT_EQ(call("repair_portfolio", {{"filePath", gone.string()}}),
              std::unexpected("portfolio file does not exist: " + gone.string()));
}

}  // namespace
}  // namespace morrowdesk::lib
