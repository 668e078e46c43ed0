// The four commands on stored statistics: each opens its own connection on the working copy.
#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/statistics.hpp"
#include "portfolio_ops/writeback.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::statistics_ops {

// Goes through open_portfolio_db_read, as the listing below does, while the two commands that
// write use open_portfolio_db. A failure to open or to read comes back as the error string, not as
// empty statistics.
std::expected<models::ItemStatistics, std::string> get_item_statistics(db_store::AppHandle& app,
                                                                       const std::string& item_id) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db_read(app));
    MD_ASSIGN_OR_RETURN(auto statistics, read_item_statistics(conn.db(), item_id));
    return models::ItemStatistics{std::move(statistics)};
}

// Collects the ids first, then reads each item's statistics over the same connection. Items
// without a row in item_statistics have no entry in the map, and the first failing read ends the
// whole listing with its error, so a caller does not get a partial map.
std::expected<std::map<std::string, models::ItemStatistics>, std::string> list_all_item_statistics(
    db_store::AppHandle& app) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db_read(app));
    // column_text accepts only TEXT, so an id stored as the integer 7 would be refused without the
    // CAST. DISTINCT works on the cast value, so 7 and '7' yield one id.
    auto stmt = conn.db().prepare("SELECT DISTINCT CAST(item_id AS TEXT) FROM item_statistics");
    if (!stmt)
        return std::unexpected("failed to prepare item statistics query: " + stmt.error().message);
    std::vector<std::string> ids;
    for (;;) {
        auto step = stmt->step();
        if (!step)
            return std::unexpected("failed to query item statistics: " + step.error().message);
        if (!*step) break;
        auto id = stmt->column_text(0);
        if (!id) return std::unexpected("failed to query item statistics: " + id.error().message);
        ids.push_back(std::move(*id));
    }
    std::map<std::string, models::ItemStatistics> out;
    for (const auto& id : ids) {
        MD_ASSIGN_OR_RETURN(auto statistics, read_item_statistics(conn.db(), id));
        out[id] = models::ItemStatistics{std::move(statistics)};
    }
    return out;
}

// The flush is scheduled only after the save has succeeded; a failed open or save returns before
// it.
std::expected<models::ItemStatistics, std::string> save_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::vector<models::ItemStatisticInput>& entries) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    MD_ASSIGN_OR_RETURN(auto statistics,
                        save_item_statistics_with_conn(conn.db(), item_id, entries));
    // Also when nothing changed: the user saved.
    portfolio_ops::schedule_portfolio_flush_after_change(app, "save_item_statistics");
    return models::ItemStatistics{std::move(statistics)};
}

// Deletes one key, then answers with what is left for the item. A key that was not stored is no
// error: the DELETE matches no row, the commit goes through and the flush is still scheduled.
std::expected<models::ItemStatistics, std::string> delete_item_statistic(db_store::AppHandle& app,
                                                                         const std::string& item_id,
                                                                         models::StatisticKey key) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const auto& db = conn.db();
    {
        // Rolls back on each early return below. Declared before stmt, it is destroyed after it,
        // so the statement is already finalised when the rollback runs.
        auto tx = db_store::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error().message);
        auto stmt =
            db.prepare("DELETE FROM item_statistics WHERE CAST(item_id AS TEXT) = ?1 AND key = ?2");
        // A prepare error is carried into r, so prepare, bind and run failures all leave through
        // the one message below.
        std::expected<void, db_store::SqliteError> r =
            stmt ? stmt->bind_all({item_id, std::string(models::statistic_key_text(key))})
                 : std::unexpected(stmt.error());
        if (r) r = stmt->run();
        if (!r) return std::unexpected("failed to delete item statistic: " + r.error().message);
        if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    }
    portfolio_ops::schedule_portfolio_flush_after_change(app, "delete_item_statistic");
    // Read after the commit: an error here does not undo the deletion.
    MD_ASSIGN_OR_RETURN(auto statistics, read_item_statistics(db, item_id));
    return models::ItemStatistics{std::move(statistics)};
}

}  // namespace morrowdesk::statistics_ops
