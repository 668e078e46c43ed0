/*
 * Checks that due recurring transactions are turned into booked ones, once per date. The generator
 * walks the templates, calls the booking function for each due date with the new transaction and
 * the advanced template, and moves the template's last generated date forward. Most tests pass a
 * Booker that writes both to a real SQLite database, so progress and bookings can be compared
 * after a failure. The last one only counts calls, to show where a run stops.
 */
#include <gtest/gtest.h>

#include "models/transaction.hpp"
#include "portfolio_fixture.hpp"
#include "support/log_capture.hpp"

namespace nu = morrowdesk::native_utils;
namespace models = morrowdesk::models;
using morrowdesk::test::LogCapture;
using morrowdesk::test::Portfolio;

namespace {

// The start on the 31st makes later dates depend on month-end clamping. Quantity and price must be
// set, because the Booker reads both without checking, while amount and taxes stay empty and show
// as None in the log.
models::RecurringTransaction monthly_from_jan_31() {
    models::RecurringTransaction t;
    t.id = "5";
    t.item_id = "7";
    t.type = "buy";
    t.frequency = "monthly";
    t.start_date = "2024-01-31";
    t.quantity = 2;
    t.price = 10.5;
    t.notes = "savings plan";
    return t;
}

// Stands in for the transaction service: books the instance and stores the template's progress
// in one SQLite transaction, and can be told to fail on one date after the booking was written.
struct Booker {
    // Held by reference, so the Portfolio has to outlive the Booker.
    const Portfolio& p;
    std::string fail_on;
    // Holds every transaction offered, including one whose booking then fails, because it is
    // recorded before any database work.
    std::vector<models::Transaction> seen;

    std::expected<void, std::string> operator()(const models::Transaction& tx,
                                                const models::RecurringTransaction& advanced) {
        seen.push_back(tx);
        auto sql = morrowdesk::sqlite_db::Transaction::begin(p.db());
        if (!sql) return std::unexpected(sql.error().message);
        // The transaction carries its date as text, but the table stores epoch seconds, which
        // booked_dates() reads back as integers.
        const auto date = nu::normalize_tx_date_epoch_seconds(tx.date).value();
        auto stmt = p.db().prepare(
            "INSERT INTO tx (item_id, type, date, quantity, price, recurring_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!stmt ||
            !stmt->bind_all(
                {tx.item_id, tx.type, date, *tx.quantity, *tx.price, *tx.recurring_id}) ||
            !stmt->run()) {
            return std::unexpected("insert failed");
        }
        // Progress goes into the same SQLite transaction as the booking. If it were stored
        // separately, a failure between the two could leave a date booked but not marked as done,
        // and the next run would book it again.
        if (auto r = morrowdesk::db_store::upsert_recurring_templates(p.db(), {advanced}); !r) {
            return r;
        }
        // The failure comes after both writes and before the commit. Leaving here has to discard
        // them, which the test confirms by finding two rows and not three.
        if (tx.date == fail_on) return std::unexpected("failed to save transaction: disk full");
        if (auto r = sql->commit(); !r) return std::unexpected(r.error().message);
        return {};
    }
};

std::vector<std::int64_t> booked_dates(const Portfolio& p) {
    std::vector<std::int64_t> out;
    auto stmt = p.db().prepare("SELECT date FROM tx ORDER BY date, id");
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_int(0).value());
    return out;
}

TEST(GenerateDueInstances, BooksEveryDueOccurrenceWithMonthEndClamping) {
    LogCapture log;
    Portfolio p;
    p.item(7);
    std::vector<models::RecurringTransaction> templates{monthly_from_jan_31()};
    Booker booker{p, {}, {}};
    const std::unordered_map<std::string, std::string> names{{"7", "ACME"}};
    // The lambda refers to the one booker, so its list of seen transactions stays readable here
    // even if the callable is copied.
    auto book = [&](const models::Transaction& tx, const models::RecurringTransaction& t) {
        return booker(tx, t);
    };

    auto made = nu::generate_due_instances(templates, {2024, 5, 15}, names, book);
    ASSERT_TRUE(made) << made.error();
    const std::vector<std::string> dates{"2024-01-31T00:00:00+00:00", "2024-02-29T00:00:00+00:00",
                                         "2024-03-29T00:00:00+00:00", "2024-04-29T00:00:00+00:00"};
    // A wrong count must stop the test here, because the loop below indexes by the expected dates.
    ASSERT_EQ(made->size(), dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const auto& inst = (*made)[i];
        const auto& tx = booker.seen[i];
        EXPECT_EQ(inst.date, dates[i]);
        EXPECT_EQ(tx.date, dates[i]);
        // The instance reported to the caller must carry the id of the transaction that was
        // booked.
        EXPECT_EQ(inst.transaction_id, tx.id);
        EXPECT_TRUE(tx.id.starts_with("tx-") && tx.id.size() > 10) << tx.id;
        EXPECT_EQ(tx.recurring_id, std::optional<std::string>("5"));
        EXPECT_EQ(tx.notes, std::optional<std::string>("savings plan"));
        EXPECT_EQ(tx.mirror_tx_id, std::nullopt);
        EXPECT_EQ(inst.item_name, "ACME");
        EXPECT_EQ(inst.tx_type, "buy");
        EXPECT_EQ(inst.quantity, std::optional<double>(2));
    }
    // The caller's own list is advanced as well. The second run below relies on it: from 29 April
    // the next date is 29 May, which is after 15 May.
    EXPECT_EQ(templates[0].last_generated_date, std::optional<std::string>(dates.back()));
    EXPECT_TRUE(log.has(
        "[app_lib::native_utils][INFO] recurring instance created: tx_id=" + booker.seen[0].id +
        ", recurring_id=5, item_id=7, item_name=ACME, type=buy, "
        "date=2024-01-31T00:00:00+00:00, quantity=Some(2.0), price=Some(10.5), "
        "amount=None, taxes=None"));

    // The same day again: nothing new.
    auto again = nu::generate_due_instances(templates, {2024, 5, 15}, names, book);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(booked_dates(p).size(), 4u);
}

TEST(GenerateDueInstances, AFailedBookingNeverBooksADateTwice) {
    Portfolio p;
    p.item(7);
    const std::vector<models::RecurringTransaction> stored{monthly_from_jan_31()};
    // The template is stored before the run, so the database has a starting state to fall back to
    // whichever booking fails.
    ASSERT_TRUE(morrowdesk::db_store::upsert_recurring_templates(p.db(), stored));
    Booker booker{p, "2024-03-29T00:00:00+00:00", {}};
    auto book = [&](const models::Transaction& tx, const models::RecurringTransaction& t) {
        return booker(tx, t);
    };

    // The run stops at the third date with the service's error, whatever the caller then does
    // with its in-memory list: what is stored says two dates are done.
    auto templates = stored;
    auto failed = nu::generate_due_instances(templates, {2024, 5, 15}, {}, book);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to save transaction: disk full");
    // The list in memory also stops at the last date that was booked; the failed one must not
    // count as done.
    EXPECT_EQ(templates[0].last_generated_date,
              std::optional<std::string>("2024-02-29T00:00:00+00:00"));
    EXPECT_EQ(booked_dates(p).size(), 2u);

    // The next run starts from the stored progress and books each remaining date once.
    booker.fail_on.clear();
    // Loading from the database imitates a restart. The stored progress is 29 February, so the
    // next run has 29 March and 29 April left.
    auto reloaded = morrowdesk::db_store::list_all_recurring_templates(p.db()).value();
    auto made = nu::generate_due_instances(reloaded, {2024, 5, 15}, {}, book);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 2u);
    EXPECT_EQ((*made)[0].item_name, "7");  // no name known: the id stands in
    // The four values are midnight UTC on 31 January, 29 February, 29 March and 29 April. A date
    // booked twice would show up here as a repeated value.
    EXPECT_EQ(booked_dates(p),
              (std::vector<std::int64_t>{1706659200, 1709164800, 1711670400, 1714348800}));
}

// The first error ends the whole run, not just the template that caused it. Bookings made before
// it still stand: with an unknown frequency the first date, 1 May, is booked and only the step
// after it fails, whereas a bad start date books nothing.
TEST(GenerateDueInstances, ErrorsEndTheRun) {
    struct Case {
        const char* name;
        const char* frequency;
        const char* start_date;
        std::size_t booked;
        const char* error;
    };
    const Case cases[] = {
        {"unknown frequency fails once advanced", "daily", "2024-05-01", 1,
         "unsupported recurring frequency: daily"},
        {"frequency is case-sensitive", "Monthly", "2024-05-01", 1,
         "unsupported recurring frequency: Monthly"},
        {"bad start date", "monthly", "2024-13-01", 0,
         "invalid recurring start_date '2024-13-01': invalid recurring timestamp '2024-13-01': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = monthly_from_jan_31();
        first.frequency = c.frequency;
        first.start_date = c.start_date;
        // This template is valid and has dates due, so if the run went on past the first one, both
        // the call count and its last generated date would change.
        auto second = monthly_from_jan_31();
        second.id = "6";
        std::vector<models::RecurringTransaction> templates{first, second};
        std::size_t calls = 0;
        auto made = nu::generate_due_instances(
            templates, {2024, 5, 15}, {},
            [&](const models::Transaction&,
                const models::RecurringTransaction&) -> std::expected<void, std::string> {
                ++calls;
                return {};
            });
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
        EXPECT_EQ(calls, c.booked);  // the second template is never reached
        EXPECT_EQ(templates[1].last_generated_date, std::nullopt);
    }
}

}  // namespace
