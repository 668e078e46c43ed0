// Recurring templates: listing, saving (which generates what is due), deleting, and the
// generation on start-up. Each instance is committed together with its template's progress.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/item.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "tx_ops/id_rule.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

void recurring_trace(std::string_view message) {
    logging::write(logging::Level::Trace, TARGET, message);
}

// Replaceable source of today's date. While the function is empty the system's local date is used;
// the mutex guards it against being swapped during a read.
struct TodaySlot {
    std::mutex mutex;
    std::function<native_utils::CalendarDate()> today;
};
// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files.
TodaySlot& today_slot() {
    static TodaySlot s;
    return s;
}

// The replacement runs while the lock is held. It must not call this function or
// set_recurring_today_for_testing, because std::mutex cannot be locked twice by one thread.
native_utils::CalendarDate local_today() {
    std::lock_guard lock(today_slot().mutex);
    if (today_slot().today) return today_slot().today();
    return native_utils::local_now().date;
}

// Applies the shared id rule to recurring_tx. A new id is the largest number plus one on an
// integer column, and "recurring-" followed by the clock's nanoseconds on a text column. The
// lambda runs only when the given id cannot be kept.
std::expected<std::string, std::string> resolve_template_id(const db_store::Connection& conn,
                                                            std::string_view raw) {
    MD_ASSIGN_OR_RETURN(auto integer_id, column_has_integer_affinity(conn, "recurring_tx", "id"));
    const bool numeric = integer_id;
    return detail::reuse_or_allocate_id(conn, raw, numeric,
                                        "SELECT EXISTS(SELECT 1 FROM recurring_tx WHERE id = ?1)",
                                        "failed to check recurring template existence: ",
                                        [&]() -> std::expected<std::string, std::string> {
                                            if (!numeric) return "recurring-" + detail::nanos_now();
                                            return next_recurring_numeric_id(conn);
                                        });
}

std::unordered_map<std::string, std::string> item_names(db_store::AppHandle& app,
                                                        std::string_view caller) {
    std::unordered_map<std::string, std::string> names;
    for (auto& item : item_ops::list_items_with_context(app, caller)) {
        // The id is copied and the name moved out of the temporary list. If an id repeats, emplace
        // keeps the first name.
        names.emplace(item.id, std::move(item.name));
    }
    return names;
}

// Books what is due for every template, in list order. Each instance and its template's new
// last_generated_date are committed together; on an error the state reached so far is kept
// (so nothing is booked twice later) and the error is returned. `booked` counts what was stored,
// also when the run then fails.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> generate_due(
    const db_store::Connection& conn, std::vector<models::RecurringTransaction>& templates,
    const std::unordered_map<std::string, std::string>& names,
    const item_ops::OpsSettings& settings, std::size_t& booked) {
    // Callback for generate_due_instances: takes one booking and the template as it stands after
    // it. Each return before the commit leaves both unstored, so progress cannot run ahead of the
    // bookings.
    auto book =
        [&](const models::Transaction& tx,
            const models::RecurringTransaction& advanced) -> std::expected<void, std::string> {
        // Repeated here because templates loaded from the database, as on start-up, have not
        // passed the same test in save_recurring.
        if (tx.item_id == native_utils::TOTAL_ITEM_ID) {
            return std::unexpected("Transactions are not allowed for Total");
        }
        auto sql_tx = db_store::Transaction::begin(conn);
        if (!sql_tx) {
            return std::unexpected("failed to open SQLite transaction: " + sql_tx.error().message);
        }
        // Handed to the persist step by pointer and then to the refresh, which so learns what this
        // one booking changed in the cash series.
        auto change = native_utils::CashSeriesChange::none();
        MD_TRY(persist_transaction_in_sqlite_tx(conn, tx, settings.auto_mirror_clearing_transaction,
                                                &change));
        MD_TRY(db_store::upsert_recurring_templates(conn, {advanced}));
        // The derived series commit with the booking, so a crash never leaves one without the
        // other.
        native_utils::refresh_derived_snapshots(conn, settings.disable_intraday_quote_storage,
                                                change);
        if (auto r = sql_tx->commit(); !r) {
            return std::unexpected("failed to commit SQLite transaction save: " +
                                   r.error().message);
        }
        // Counted only after the commit, since generate_and_refresh takes a count above 0 to mean
        // that stored data has changed.
        ++booked;
        return {};
    };
    // The date is read once per run, so all templates are measured against the same day even when
    // the run passes midnight.
    return native_utils::generate_due_instances(templates, local_today(), names, book);
}

// Runs the generation (each booking commits with its derived series) and, when anything was
// booked, marks the metrics cache, also when the run ended with an error after some bookings.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> generate_and_refresh(
    db_store::AppHandle& app, const db_store::Connection& conn,
    std::vector<models::RecurringTransaction>& templates,
    const std::unordered_map<std::string, std::string>& names, std::string_view reason) {
    // Read once, so every booking of the run uses the same mirror and intraday settings.
    const item_ops::OpsSettings settings = item_ops::read_ops_settings();
    std::size_t booked = 0;
    auto result = generate_due(conn, templates, names, settings, booked);
    if (booked > 0) {
        item_ops::clear_quote_metrics_cache(reason);
        // Only the failing run schedules its flush here, because its caller returns at once. After
        // a successful run the caller schedules it, once the templates are written as well.
        if (!result) portfolio_ops::schedule_portfolio_flush_after_change(app, reason);
    }
    return result;
}

// Fills in only a missing value; taxes that are set, 0 included, stay as they are.
void default_taxes(models::RecurringTransaction& t) {
    if (!t.taxes) t.taxes = 0.0;
}

// A template that the generation cannot walk would be stored with its first booking and then
// fail every later save and start-up of the portfolio; it is refused before anything is
// written, with the generation's own texts.
std::expected<void, std::string> check_template(const models::RecurringTransaction& t) {
    // The match is exact, so "Monthly" with a capital letter is refused.
    if (t.frequency != "weekly" && t.frequency != "monthly" && t.frequency != "yearly") {
        return std::unexpected("unsupported recurring frequency: " + t.frequency);
    }
    // Its bookings carry its figures: a figure no booking may store is refused with the rule.
    models::Transaction booking;
    // This booking exists only for the check and is not stored. It carries no item or date, so
    // only the type and the figures are judged.
    booking.type = t.type;
    booking.quantity = t.quantity;
    booking.price = t.price;
    booking.amount = t.amount;
    booking.taxes = t.taxes;
    if (auto r = native_utils::check_transaction_figures(booking); !r) {
        return std::unexpected("invalid recurring template: " + r.error());
    }
    // Only readability matters here: the parsed date is dropped and the template keeps its own
    // text.
    if (auto start = native_utils::read_recurring_date(t.start_date); !start) {
        return std::unexpected("invalid recurring start_date '" + t.start_date +
                               "': " + start.error());
    }
    // A missing end date is accepted; one that is present must be readable.
    if (t.end_date) {
        if (auto end = native_utils::read_recurring_date(*t.end_date); !end) {
            return std::unexpected("invalid recurring end_date '" + *t.end_date +
                                   "': " + end.error());
        }
    }
    // The dates due today, walked without booking: a step past the calendar fails here too.
    const auto plan = native_utils::plan_due_occurrences(
        {t.frequency, t.start_date, t.end_date, t.last_generated_date}, local_today());
    if (plan.error) return std::unexpected(*plan.error);
    return {};
}

}  // namespace

// Passing an empty function brings back the system date.
void set_recurring_today_for_testing(std::function<native_utils::CalendarDate()> today) {
    std::lock_guard lock(today_slot().mutex);
    today_slot().today = std::move(today);
}

// Returns the largest stored id plus one, so 41 gives "42" and an empty table gives "1". Nothing
// is reserved: the number is taken only once a row is stored under it.
std::expected<std::string, std::string> next_recurring_numeric_id(
    const db_store::Connection& conn) {
    auto fail = [](const db_store::SqliteError& e) {
        return std::unexpected("failed to allocate next recurring template id: " + e.message);
    };
    auto stmt = conn.prepare(detail::max_numeric_id_sql(conn, "recurring_tx"));
    if (!stmt) return fail(stmt.error());
    auto step = stmt->step();
    if (!step) return fail(step.error());
    auto max = stmt->column_int(0);
    if (!max) return fail(max.error());
    std::int64_t next = 0;
    // At 9223372036854775807 there is no next 64-bit number. The addition is checked, so this case
    // returns an error instead of overflowing, which is undefined for signed integers.
    if (__builtin_add_overflow(*max, std::int64_t{1}, &next))
        return std::unexpected(fmt::format(
            "failed to allocate next recurring template id: the largest id {} is in use", *max));
    return std::to_string(next);
}

// Loads all templates and filters them in memory by exact item id. Failures are only traced and
// give an empty list, so a caller cannot tell them from an item without templates. The tax default
// goes into the returned values, not into the database.
std::vector<models::RecurringTransaction> list_recurring(db_store::AppHandle& app,
                                                         std::string_view item_id) {
    recurring_trace(
        fmt::format("list_recurring: querying recurring templates for item_id: {}", item_id));
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        recurring_trace("list_recurring: failed to open portfolio database");
        return {};
    }
    auto all = db_store::list_all_recurring_templates(conn->db());
    if (!all) {
        recurring_trace("list_recurring: failed to load recurring templates: " + all.error());
        return {};
    }
    std::vector<models::RecurringTransaction> out;
    for (auto& t : *all) {
        if (t.item_id != item_id) continue;
        default_taxes(t);
        out.push_back(std::move(t));
    }
    recurring_trace(fmt::format("list_recurring: retrieved {} recurring templates for item_id: {}",
                                out.size(), item_id));
    return out;
}

// Merges the template into the stored list in memory, checks it, generates what is due for the
// whole list and then writes the list back. The returned instances can therefore belong to other
// templates too.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> save_recurring(
    db_store::AppHandle& app, models::RecurringTransaction tmpl) {
    MD_TRY(item_ops::require_item_edges());
    recurring_trace("save_recurring: saving recurring template for item_id: " + tmpl.item_id);
    if (tmpl.item_id == native_utils::TOTAL_ITEM_ID) {
        recurring_trace("save_recurring: rejected - cannot save recurring transactions for Total");
        return std::unexpected("Transactions are not allowed for Total");
    }
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    // Resolved before the search below, which compares ids exactly: "  7 " has to become "7" to
    // find its stored template.
    MD_ASSIGN_OR_RETURN(auto id, resolve_template_id(db, tmpl.id));
    tmpl.id = std::move(id);
    default_taxes(tmpl);

    const auto names = item_names(app, "save_recurring");
    MD_ASSIGN_OR_RETURN(auto templates, db_store::list_all_recurring_templates(db));
    // The whole list is written back at the end, so stored templates get the same default as the
    // new one.
    for (auto& t : templates) default_taxes(t);

    auto stored = std::ranges::find(templates, tmpl.id, &models::RecurringTransaction::id);
    if (stored != templates.end()) {
        // The front end never sends the progress; an edit must not book a date again.
        if (stored->last_generated_date && !tmpl.last_generated_date) {
            // A monthly template started on 1 January and booked through 1 March keeps 1 March
            // here. Progress that does come with the edit takes precedence over the stored value.
            tmpl.last_generated_date = stored->last_generated_date;
        }
        *stored = tmpl;
    } else {
        // Added at the end, so its bookings follow those of the stored templates.
        templates.push_back(tmpl);
    }
    // Has to come after the merge, because the walk over the due dates depends on the progress
    // just taken over. Until here the list has changed only in memory, so a refusal stores
    // nothing.
    MD_TRY(check_template(tmpl));

    auto made = generate_and_refresh(app, db, templates, names, "save_recurring");
    // Bookings committed before the error stay, each with its template's progress. The saved
    // template itself is then stored only if one of its own instances was booked.
    if (!made) return made;
    // Also stores templates that had nothing due, such as a new one whose start date lies ahead;
    // generation writes only those it books for.
    MD_TRY(db_store::upsert_recurring_templates(db, templates));
    // Not tied to the number of bookings, since the template itself has changed.
    portfolio_ops::schedule_portfolio_flush_after_change(app, "save_recurring");
    return made;
}

// Deletes the template row only; the statement does not touch the bookings already made from it.
// An unknown id matches no row, which SQLite counts as success, and the flush is scheduled all the
// same.
std::expected<void, std::string> delete_recurring(db_store::AppHandle& app, std::string_view id) {
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    auto stmt = conn.db().prepare("DELETE FROM recurring_tx WHERE id = ?1");
    auto fail = [](const db_store::SqliteError& e) {
        return std::unexpected("failed to delete recurring template: " + e.message);
    };
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all({std::string(id)}); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    portfolio_ops::schedule_portfolio_flush_after_change(app, "delete_recurring");
    return {};
}

// Runs the generation over all stored templates without calling check_template, so an unusable one
// shows up as an error of the generation itself.
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string>
generate_recurring_on_startup(db_store::AppHandle& app) {
    MD_TRY(item_ops::require_item_edges());
    recurring_trace("generate_recurring_on_startup: generating overdue instances");
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    const auto names = item_names(app, "generate_recurring_on_startup");
    MD_ASSIGN_OR_RETURN(auto templates, db_store::list_all_recurring_templates(db));
    if (templates.empty()) {
        recurring_trace("generate_recurring_on_startup: no recurring templates found");
        return std::vector<models::GeneratedRecurringInstance>{};
    }
    for (auto& t : templates) default_taxes(t);
    auto made = generate_and_refresh(app, db, templates, names, "generate_recurring_on_startup");
    if (!made) return made;
    // With nothing booked there is neither a write nor a flush, so an ordinary start leaves the
    // templates as they are.
    if (!made->empty()) {
        // The progress was already committed with each booking; this also stores the tax defaults
        // filled in above.
        MD_TRY(db_store::upsert_recurring_templates(db, templates));
        portfolio_ops::schedule_portfolio_flush_after_change(app, "generate_recurring_on_startup");
    }
    recurring_trace("generate_recurring_on_startup: completed");
    return made;
}

}  // namespace morrowdesk::tx_ops
