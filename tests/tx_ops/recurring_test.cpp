/*
 * Drives recurring templates through saving, the startup run, listing and deleting against the
 * fixture's database. Saving a template books the dates due up to today, and the startup run goes
 * on from the stored last_generated_date. The fixture replaces today's date with a member, so a
 * test moves time by assigning it before the next call. Bookings are read back from tx, progress
 * from recurring_tx, and write-backs from log.flushes.
 */
#include <gtest/gtest.h>

#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
namespace models = morrowdesk::models;
namespace native_utils = morrowdesk::native_utils;
using morrowdesk::test::TxTest;

namespace {

class Recurring : public TxTest {
protected:
    void SetUp() override {
        TxTest::SetUp();
        // The hook captures this and reads the member at each call, so a later assignment to today
        // takes effect without setting the hook again.
        tx_ops::set_recurring_today_for_testing([this] { return today; });
    }
    void TearDown() override {
        // Cleared before the fixture goes away, as the hook would otherwise keep a pointer to a
        // destroyed object.
        tx_ops::set_recurring_today_for_testing({});
        TxTest::TearDown();
    }
    // Static so that the captureless lambda in the refusal test can call it. It sets no id and no
    // end date.
    static models::RecurringTransaction monthly(std::string start) {
        models::RecurringTransaction t;
        t.item_id = "3";
        t.type = "buy";
        t.frequency = "monthly";
        t.start_date = std::move(start);
        t.quantity = 1;
        t.price = 10;
        return t;
    }
    std::vector<std::string> dates() {
        return column("SELECT date FROM tx WHERE item_id = 3 ORDER BY date");
    }
    native_utils::CalendarDate today{2024, 4, 15};
};

// Gives the stored form of 09:00 UTC on a day, to compare with dates(). The day must be a real
// one, as the result is dereferenced unchecked.
std::string at(const char* day) {
    return std::to_string(
        *native_utils::normalize_quote_timestamp_epoch_seconds(std::string(day) + "T09:00:00Z"));
}

}  // namespace

// Each date is stepped from the one before, not from the start: January 31 clamps to February 29,
// which then gives March 29 rather than March 31. April 29 is past today, April 15, so three are
// made.
TEST_F(Recurring, MonthlyChainClampsToMonthEnd) {
    auto made = tx_ops::save_recurring(app, monthly("2024-01-31T09:00:00.000Z"));
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 3u);
    EXPECT_EQ((*made)[1].date, "2024-02-29T09:00:00+00:00");
    EXPECT_EQ((*made)[2].item_name, "ACME");
    EXPECT_EQ(dates(),
              (std::vector<std::string>{at("2024-01-31"), at("2024-02-29"), at("2024-03-29")}));
    EXPECT_EQ(one("SELECT last_generated_date FROM recurring_tx"), "2024-03-29T09:00:00+00:00");
    // Every instance is mirrored, carries the template's id and has a numeric id.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1"), "3");
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 3 AND recurring_id = 1"), "3");
    EXPECT_EQ(log.flushes.back(), "save_recurring");

    today = {2024, 5, 1};
    auto next = tx_ops::generate_recurring_on_startup(app);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].date, "2024-04-29T09:00:00+00:00");
    EXPECT_EQ(log.flushes.back(), "generate_recurring_on_startup");

    // Nothing due: empty answer, nothing written.
    log.flushes.clear();
    auto none = tx_ops::generate_recurring_on_startup(app);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.flushes.empty());
}

TEST_F(Recurring, EditingKeepsProgress) {
    ASSERT_TRUE(tx_ops::save_recurring(app, monthly("2024-01-31T09:00:00.000Z")));
    auto listed = tx_ops::list_recurring(app, "3");
    ASSERT_EQ(listed.size(), 1u);
    auto edited = listed[0];
    edited.last_generated_date.reset();  // the front end never sends it
    edited.price = 20;
    auto made = tx_ops::save_recurring(app, edited);
    // Empty because the stored progress, March 29, survived the save; without it the three dates
    // would be due again.
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->empty());
    EXPECT_EQ(dates().size(), 3u);
    EXPECT_EQ(one("SELECT price || ' ' || last_generated_date FROM recurring_tx"),
              "20.0 2024-03-29T09:00:00+00:00");
    // An id written with a leading zero lists nothing, though it is the same number as 3.
    EXPECT_EQ(tx_ops::list_recurring(app, "03").size(), 0u);
}

TEST_F(Recurring, EndDateFutureStartAndRefusals) {
    auto weekly = monthly("2024-04-01T09:00:00.000Z");
    weekly.frequency = "weekly";
    // The end is inclusive: April 1, 8 and 15 at 09:00 all count, the last one being equal to
    // end_date.
    weekly.end_date = "2024-04-15T09:00:00.000Z";
    auto made = tx_ops::save_recurring(app, weekly);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 3u);
    // Months later nothing more is due, since the next date, April 22, lies past the end.
    today = {2025, 1, 1};
    EXPECT_TRUE(tx_ops::generate_recurring_on_startup(app)->empty());

    log.flushes.clear();
    today = {2024, 4, 15};
    // A template that is not due yet is still stored and written back, but books nothing.
    made = tx_ops::save_recurring(app, monthly("2024-04-16T00:00:00.000Z"));  // tomorrow
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->empty());
    EXPECT_EQ(log.flushes, std::vector<std::string>{"save_recurring"});

    auto total = monthly("2024-01-01");
    total.item_id = "2";
    auto r = tx_ops::save_recurring(app, total);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transactions are not allowed for Total");
}

TEST_F(Recurring, ATemplateTheGenerationCannotWalkIsRefusedBeforeAnythingIsStored) {
    const auto before_templates = one("SELECT COUNT(*) FROM recurring_tx");
    struct Case {
        const char* name;
        models::RecurringTransaction tmpl;
        std::string error;
    };
    auto with = [](auto change) {
        auto t = monthly("2024-04-01");
        change(t);
        return t;
    };
    const std::vector<Case> cases = {
        {"past start, frequency spelt with a capital",
         with([](auto& t) { t.frequency = "Monthly"; }),
         "unsupported recurring frequency: Monthly"},
        {"future start, unknown frequency", with([](auto& t) {
             // The start lies ahead, so no date would be generated yet; the frequency is refused
             // all the same.
             t.frequency = "daily";
             t.start_date = "2030-01-01";
         }),
         "unsupported recurring frequency: daily"},
        {"unreadable end date", with([](auto& t) { t.end_date = "soon"; }),
         "invalid recurring end_date 'soon': invalid recurring timestamp 'soon': "},
        // A day the calendar does not have is refused, never moved or dropped.
        {"impossible end date", with([](auto& t) { t.end_date = "2025-02-30"; }),
         "invalid recurring end_date '2025-02-30': invalid recurring timestamp '2025-02-30': "
         "input is out of range"},
        {"impossible start date", with([](auto& t) { t.start_date = "2023-02-29T09:00:00Z"; }),
         "invalid recurring start_date '2023-02-29T09:00:00Z': "},
        {"a price its bookings may not store", with([](auto& t) { t.price = 1e300; }),
         "invalid recurring template: price 1e300 is out of range: "},
        {"units \u00d7 price past the bound", with([](auto& t) {
             // Each figure fits on its own, but their product, 1e16, is past the bound of 2^53 -
             // 1.
             t.quantity = 1e8;
             t.price = 1e8;
         }),
         "invalid recurring template: units \u00d7 price 1e16 is out of range: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tx_ops::save_recurring(app, c.tmpl);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(one("SELECT COUNT(*) FROM recurring_tx"), before_templates);
        EXPECT_TRUE(dates().empty()) << "nothing was booked";
    }
    // The portfolio's generation and later saves are not blocked by a stored bad template.
    auto later = tx_ops::generate_recurring_on_startup(app);
    ASSERT_TRUE(later) << later.error();
    ASSERT_TRUE(tx_ops::save_recurring(app, monthly("2024-04-01")));
    EXPECT_EQ(dates().size(), 1u);
}

// The trigger hits source bookings from March 1 on, so January 31 and February 29 go through and
// March 29 fails. Bookings and progress are kept date by date, which lets the next run resume at
// the failed one.
TEST_F(Recurring, FailurePartWayNeverBooksADateTwice) {
    // The third booking fails inside the database; the first two stay with their progress.
    exec("CREATE TRIGGER fail_march BEFORE INSERT ON tx WHEN NEW.item_id = 3 AND NEW.date >= " +
         at("2024-03-01") + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto made = tx_ops::save_recurring(app, monthly("2024-01-31T09:00:00.000Z"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "failed to save source transaction: disk full");
    EXPECT_EQ(dates().size(), 2u);
    EXPECT_EQ(one("SELECT last_generated_date FROM recurring_tx"), "2024-02-29T09:00:00+00:00");
    // The failed instance left no mirror behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1"), "2");

    exec("DROP TRIGGER fail_march");
    auto rest = tx_ops::generate_recurring_on_startup(app);
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(dates(),
              (std::vector<std::string>{at("2024-01-31"), at("2024-02-29"), at("2024-03-29")}));
}

TEST_F(Recurring, DeleteKeepsInstances) {
    ASSERT_TRUE(tx_ops::save_recurring(app, monthly("2024-04-01T09:00:00.000Z")));
    ASSERT_TRUE(tx_ops::delete_recurring(app, "1"));
    // Deleting a template that does not exist counts as success.
    EXPECT_TRUE(tx_ops::delete_recurring(app, "99"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM recurring_tx"), "0");
    // The instance keeps the id of the template that made it, though that row is gone.
    EXPECT_EQ(one("SELECT recurring_id FROM tx WHERE item_id = 3"), "1");
}
