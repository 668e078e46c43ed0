/*
 * Stores server lists and recurring transaction templates in the portfolio database and reads them
 * back. Server lists are kept whole, as one text per kind in server_config, and are replaced
 * together in one transaction. Templates have a row each in recurring_tx and are merged by id.
 * Reading is lenient: a server list that cannot be read comes back empty, and template rows that
 * do not map are left out. The functions share no state beyond the connection they are given, and
 * the tables must exist before they are called.
 */
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "models/servers_codec.hpp"
#include "models/transaction.hpp"

namespace morrowdesk::db_store {

namespace {

constexpr std::string_view SNAPSHOT_TARGET = "app_lib::db_store";

// Returns the parsed list stored under one type, with the list type taken from what parse yields.
// A failed query, a missing row, an unreadable text and a failed parse all end in an empty list,
// so the caller cannot tell them apart. The type becomes part of the SQL text; the callers below
// pass fixed keys.
template <class Parse>
auto read_list(const Connection& conn, std::string_view type, Parse parse)
    -> std::remove_cvref_t<decltype(parse(std::string_view{}).value())> {
    using List = std::remove_cvref_t<decltype(parse(std::string_view{}).value())>;
    auto stmt =
        conn.prepare("SELECT data FROM server_config WHERE type = '" + std::string(type) + "'");
    if (!stmt) return List{};
    auto row = stmt->step();
    if (!row || !*row) return List{};
    auto text = stmt->column_text(0);
    if (!text) return List{};
    auto list = parse(*text);
    if (!list) return List{};
    return std::move(*list);
}

}  // namespace

// Writes all three lists, including empty ones, so an empty list replaces what was stored before.
// The keys must match those in read_server_config_snapshot.
std::expected<void, std::string> write_server_config_snapshot(
    const Connection& conn, const std::vector<models::QuoteServer>& quote_servers,
    const std::vector<models::ImportServer>& import_servers,
    const std::vector<models::StatisticsServer>& statistics_servers) {
    // The record writer cannot fail: every text is built before the database is touched.
    const std::string rows[3][3] = {
        {"quoteServers", models::write_record(quote_servers),
         "failed to write quote servers snapshot: "},
        {"importServers", models::write_record(import_servers),
         "failed to write import servers snapshot: "},
        {"statisticsServers", models::write_record(statistics_servers),
         "failed to write statistics servers snapshot: "},
    };
    // One transaction keeps the three lists in step: an error return skips the commit, so a new
    // quote list is not committed beside an old import list.
    auto tx = Transaction::begin(conn);
    if (!tx)
        return std::unexpected("failed to start server snapshot transaction: " +
                               tx.error().message);
    // The type column is the primary key, so REPLACE keeps a single row for each kind.
    auto stmt = conn.prepare("INSERT OR REPLACE INTO server_config (type, data) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(rows[0][2] + stmt.error().message);
    for (const auto& row : rows) {
        stmt->reset();
        // Only the key and the text are bound; the third entry of the row is the prefix for its
        // error message.
        auto r = stmt->bind_all({row[0], row[1]});
        if (r) r = stmt->run();
        if (!r) return std::unexpected(row[2] + r.error().message);
    }
    // The insert is let go before the commit, because SQLite will not commit while a write
    // statement is still in progress.
    stmt = Statement();
    if (auto r = tx->commit(); !r)
        return std::unexpected("failed to commit server snapshot: " + r.error().message);
    return {};
}

// The lists are read independently, so a damaged text empties its own list and the other two still
// load.
models::ServerConfigFile read_server_config_snapshot(const Connection& conn) {
    models::ServerConfigFile file;
    file.quote_servers = read_list(conn, "quoteServers", models::parse_quote_servers_json);
    file.import_servers = read_list(conn, "importServers", models::parse_import_servers_json);
    file.statistics_servers =
        read_list(conn, "statisticsServers", models::parse_statistics_servers_json);
    return file;
}

// Inserts new templates and overwrites the stored row where the id exists. Templates in the table
// but not in the argument stay there. No transaction is opened here, so a caller that needs all or
// nothing must bring its own.
std::expected<void, std::string> upsert_recurring_templates(
    const Connection& conn, const std::vector<models::RecurringTransaction>& templates) {
    logging::log(logging::Level::Trace, SNAPSHOT_TARGET,
                 "upsert_recurring_templates: upserting {} recurring templates to database",
                 templates.size());
    auto stmt = conn.prepare(
        "INSERT INTO recurring_tx (id, item_id, type, frequency, start_date, end_date, quantity, "
        "price, amount, taxes, notes, last_generated_date) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(id) DO UPDATE SET item_id = excluded.item_id, type = excluded.type, "
        "frequency = excluded.frequency, start_date = excluded.start_date, "
        "end_date = excluded.end_date, quantity = excluded.quantity, price = excluded.price, "
        "amount = excluded.amount, taxes = excluded.taxes, notes = excluded.notes, "
        "last_generated_date = excluded.last_generated_date");
    if (!stmt)
        return std::unexpected("failed to prepare recurring template upsert: " +
                               stmt.error().message);
    for (const auto& t : templates) {
        stmt->reset();
        // An unset value is passed on as an empty optional and not as an empty string. The view
        // points into the template's own string, which outlives the run of the statement.
        auto text = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
            if (!s) return std::nullopt;
            return std::string_view(*s);
        };
        // Ids are bound as text and the INTEGER columns turn them into numbers: "12" is stored as
        // 12, and the list query casts it back to "12". Each later step runs only if the one
        // before it succeeded, so r keeps the first error.
        std::expected<void, SqliteError> r = stmt->bind(1, std::optional<std::string_view>(t.id));
        if (r) r = stmt->bind(2, std::optional<std::string_view>(t.item_id));
        if (r) r = stmt->bind(3, std::optional<std::string_view>(t.type));
        if (r) r = stmt->bind(4, std::optional<std::string_view>(t.frequency));
        if (r) r = stmt->bind(5, std::optional<std::string_view>(t.start_date));
        if (r) r = stmt->bind(6, text(t.end_date));
        if (r) r = stmt->bind(7, t.quantity);
        if (r) r = stmt->bind(8, t.price);
        if (r) r = stmt->bind(9, t.amount);
        if (r) r = stmt->bind(10, t.taxes);
        if (r) r = stmt->bind(11, text(t.notes));
        if (r) r = stmt->bind(12, text(t.last_generated_date));
        if (r) r = stmt->run();
        if (!r) return std::unexpected("failed to upsert recurring template: " + r.error().message);
    }
    logging::log(logging::Level::Trace, SNAPSHOT_TARGET,
                 "upsert_recurring_templates: successfully upserted {} recurring templates",
                 templates.size());
    return {};
}

// Returns the templates sorted by the text of start_date; the order among equal dates is not
// fixed. An empty table gives an empty list and no error.
std::expected<std::vector<models::RecurringTransaction>, std::string> list_all_recurring_templates(
    const Connection& conn) {
    logging::log(logging::Level::Trace, SNAPSHOT_TARGET,
                 "list_all_recurring_templates: querying all recurring templates from database");
    auto stmt = conn.prepare(
        "SELECT CAST(id AS TEXT), CAST(item_id AS TEXT), type, frequency, start_date, end_date, "
        "quantity, price, amount, taxes, notes, last_generated_date FROM recurring_tx "
        "ORDER BY start_date ASC");
    if (!stmt)
        return std::unexpected("failed to prepare recurring template query: " +
                               stmt.error().message);
    std::vector<models::RecurringTransaction> out;
    // Tells a query that fails at once, which is reported, from one that fails later, which
    // returns the rows read so far.
    bool first = true;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            if (first)
                return std::unexpected("failed to read recurring templates: " +
                                       row.error().message);
            break;  // a failure after the first row ends the list there
        }
        first = false;
        if (!*row) break;
        models::RecurringTransaction t;
        auto id = stmt->column_text(0);
        auto item = stmt->column_text(1);
        auto type = stmt->column_text(2);
        auto freq = stmt->column_text(3);
        auto start = stmt->column_text(4);
        auto end = stmt->column_opt_text(5);
        auto qty = stmt->column_opt_real(6);
        auto price = stmt->column_opt_real(7);
        auto amount = stmt->column_opt_real(8);
        auto taxes = stmt->column_opt_real(9);
        auto notes = stmt->column_opt_text(10);
        auto last = stmt->column_opt_text(11);
        // This tests whether the columns could be read, not whether they hold a value: a template
        // without an end date or notes is still kept.
        if (!id || !item || !type || !freq || !start || !end || !qty || !price || !amount ||
            !taxes || !notes || !last) {
            continue;  // a row that does not map is left out
        }
        t.id = std::move(*id);
        t.item_id = std::move(*item);
        t.type = std::move(*type);
        t.frequency = std::move(*freq);
        t.start_date = std::move(*start);
        t.end_date = std::move(*end);
        t.quantity = *qty;
        t.price = *price;
        t.amount = *amount;
        t.taxes = *taxes;
        t.notes = std::move(*notes);
        t.last_generated_date = std::move(*last);
        out.push_back(std::move(t));
    }
    logging::log(logging::Level::Trace, SNAPSHOT_TARGET,
                 "list_all_recurring_templates: loaded {} recurring templates", out.size());
    return out;
}

}  // namespace morrowdesk::db_store
