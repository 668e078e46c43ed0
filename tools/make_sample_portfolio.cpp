// Writes the sample portfolio shipped beside the executable: our schema, the built-in items and
// a small invented portfolio (three holdings, their bookings with Clearing Account mirrors and
// one year of weekday closing prices). Deterministic: the same build writes the same content.
//
//   make_sample_portfolio <output.mwdb>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"

namespace fs = std::filesystem;
namespace db = morrowdesk::db_store;
namespace models = morrowdesk::models;
namespace native_utils = morrowdesk::native_utils;

namespace {

// The first five fields go into the items row; the last three are not stored and only shape the
// curve in price_on.
struct Holding {
    std::int64_t id;
    const char* symbol;
    const char* name;
    const char* category;
    const char* color;
    double start_price;
    double drift;  // relative change over the year
    double swing;  // relative amplitude of the wave
};

// BOOKINGS in fill refers to these ids, and price_on uses them as the phase of the wave, so
// renumbering a holding also changes its prices.
constexpr Holding HOLDINGS[] = {
    {3, "NRDW", "Nordwind Energy AG", "stock", "#1f77b4", 42.10, 0.18, 0.06},
    {4, "GLBX", "Globex World Equity ETF", "etf", "#2ca02c", 96.40, 0.09, 0.03},
    {5, "CTLB", "Citadel Lane Bond Fund 2030", "bond", "#9467bd", 101.25, 0.01, 0.005},
};

// 2025-01-02 17:30 UTC, the first trading day of the invented history.
constexpr std::int64_t FIRST_DAY = 1735839000;
constexpr std::int64_t DAY = 86400;
// Offset of the last day, not a count: fill loops from 0 through 364, which is 365 calendar days
// before weekends are dropped.
constexpr int DAYS = 364;

bool weekday(std::int64_t t) {
    // Sunday is 0 and Saturday 6. FIRST_DAY / DAY is 20090, and (20090 + 4) % 7 = 4, a Thursday.
    const std::int64_t dow = ((t / DAY) + 4) % 7;  // 1970-01-01 was a Thursday (4)
    return dow != 0 && dow != 6;
}

// Linear drift plus three full sine waves over the year, rounded to cents. The id shifts the wave,
// so the holdings do not move in step and day 0 need not equal start_price: for id 3 it is 42.10 *
// (1 + 0.06 * sin 3), stored as 42.46.
double price_on(const Holding& h, int day) {
    const double x = static_cast<double>(day) / DAYS;
    const double wave = std::sin(x * 6.283185307 * 3.0 + static_cast<double>(h.id));
    return std::round(h.start_price * (1.0 + h.drift * x + h.swing * wave) * 100.0) / 100.0;
}

// Prepares, binds and runs one statement. The values in v must follow the order of ?1, ?2 and so
// on. A failure is printed here, so callers only pass the false on.
bool run(const db::Connection& c, const std::string& sql, const std::vector<db::SqlValue>& v) {
    auto stmt = c.prepare(sql);
    if (!stmt) {
        std::fprintf(stderr, "prepare failed: %s\n", stmt.error().message.c_str());
        return false;
    }
    if (auto r = stmt->bind_all(v); !r) {
        std::fprintf(stderr, "bind failed: %s\n", r.error().message.c_str());
        return false;
    }
    if (auto r = stmt->run(); !r) {
        std::fprintf(stderr, "statement failed: %s\n", r.error().message.c_str());
        return false;
    }
    return true;
}

struct Booking {
    std::int64_t item;
    const char* type;
    // Calendar days after FIRST_DAY, weekends counted, on the same scale as the day argument of
    // price_on.
    int day;
    double quantity;
    double taxes;
    double amount;  // dividends only
};

// Runs inside the transaction opened by main; on false the caller skips the commit. The system
// items come first because the cash rows below point at item 1, which is not inserted here.
bool fill(const db::Connection& c) {
    if (auto r = db::ensure_seed_system_items(c); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return false;
    }
    for (const auto& h : HOLDINGS) {
        if (!run(c,
                 "INSERT INTO items (id, symbol, name, category, color, note, is_system) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
                 {h.id, std::string(h.symbol), std::string(h.name), std::string(h.category),
                  std::string(h.color), std::string("Invented for the sample portfolio")}))
            return false;
        for (int d = 0; d <= DAYS; ++d) {
            const std::int64_t t = FIRST_DAY + d * DAY;
            if (!weekday(t)) continue;
            if (!run(c, "INSERT INTO quote_history (item_id, timestamp, price) VALUES (?1, ?2, ?3)",
                     {h.id, t, price_on(h, d)}))
                return false;
        }
    }

    // Ids are assigned by hand so two rows can name each other. The deposit takes 1, then each
    // booking takes a pair: 2 and 3, 4 and 5, up to 14 and 15.
    std::int64_t next_id = 1;
    // The opening deposit into the Clearing Account.
    if (!run(c,
             "INSERT INTO tx (id, item_id, type, date, amount, taxes, notes) "
             "VALUES (?1, 1, 'credit', ?2, 25000.0, 0.0, 'Opening deposit')",
             {next_id++, FIRST_DAY}))
        return false;

    // Keep sales covered by earlier purchases: item 3 buys 120 and 60, then sells 50, leaving 130.
    constexpr Booking BOOKINGS[] = {
        {3, "buy", 3, 120, 9.90, 0},       {4, "buy", 3, 80, 4.95, 0},
        {5, "buy", 10, 40, 4.95, 0},       {3, "buy", 150, 60, 9.90, 0},
        {4, "dividend", 180, 0, 0, 96.0},  {3, "sell", 240, 50, 9.90, 0},
        {5, "dividend", 300, 0, 0, 121.5},
    };
    for (const auto& b : BOOKINGS) {
        const Holding* h = nullptr;
        // h is dereferenced below without a check, so each booking's item must be an id in
        // HOLDINGS.
        for (const auto& x : HOLDINGS)
            if (x.id == b.item) h = &x;
        const std::int64_t date = FIRST_DAY + b.day * DAY;
        const std::string type = b.type;
        const std::int64_t id = next_id++;
        // Drawn before either insert, since the source row already carries its mirror's id.
        const std::int64_t mirror = next_id++;
        const double price = type == "dividend" ? 0.0 : price_on(*h, b.day);
        const std::string label = type == "buy" ? "Buy " : type == "sell" ? "Sell " : "Dividends ";
        // Trades store quantity and price with a null amount; dividends store the amount and leave
        // the other two null, so the 0.0 price above never reaches the table.
        const std::vector<db::SqlValue> source = {
            id,
            b.item,
            type,
            date,
            type == "dividend" ? db::SqlValue(nullptr) : db::SqlValue(b.quantity),
            type == "dividend" ? db::SqlValue(nullptr) : db::SqlValue(price),
            type == "dividend" ? db::SqlValue(b.amount) : db::SqlValue(nullptr),
            b.taxes,
            mirror};
        if (!run(c,
                 "INSERT INTO tx (id, item_id, type, date, quantity, price, amount, taxes, "
                 "mirror_tx_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 source))
            return false;
        // The mirror as the program stores one: its own rule, unrounded.
        models::Transaction booked;
        if (type != "dividend") {
            booked.quantity = b.quantity;
            booked.price = price;
        } else {
            booked.amount = b.amount;
        }
        // Taxes enter the cash figure through this field; the mirror row itself stores 0.0 for
        // them.
        booked.taxes = b.taxes;
        const auto cash = native_utils::mirror_amount(type, booked);
        if (!run(c,
                 "INSERT INTO tx (id, item_id, type, date, amount, taxes, notes, mirror_tx_id) "
                 "VALUES (?1, 1, ?2, ?3, ?4, 0.0, ?5, ?6)",
                 {mirror, cash.type, date, cash.amount, label + h->name, id}))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_portfolio <output.mwdb>\n");
        return 2;
    }
    const fs::path out = argv[1];
    // Built under a temporary name in the same directory, so a failed run leaves an existing
    // output file as it was until the final rename.
    const fs::path tmp = out.string() + ".tmp";
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    // Leftovers of an interrupted run must go: old rows would collide with the fixed ids, and a
    // stale log could be applied to the new database. A missing file is no error, and ec is not
    // examined here.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(tmp.string() + suffix, ec);
    {
        auto conn = db::open_and_init_db_at_path(tmp);
        if (!conn) {
            std::fprintf(stderr, "%s\n", conn.error().c_str());
            return 1;
        }
        auto tx = db::Transaction::begin(*conn);
        if (!tx || !fill(*conn) || !tx->commit()) return 1;
        // One self-contained file: no write-ahead log beside the shipped copy.
        if (auto r = conn->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
            !r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
    }
    // Reached only after the block above has closed the connection, so the file is no longer open
    // when it is moved over any earlier output.
    fs::rename(tmp, out, ec);
    if (ec) {
        std::fprintf(stderr, "rename failed: %s\n", ec.message().c_str());
        return 1;
    }
    return 0;
}
