#include <gtest/gtest.h>

#include "models/retrieval.hpp"
#include "quote_ops/quote_ops.hpp"

namespace q = morrowdesk::quote_ops;

TEST(QuoteRunRegistry, BeginFinishAndCancel) {
    EXPECT_FALSE(q::cancel_fetch_quotes(std::nullopt));  // nothing registered

    auto first = q::begin_quote_fetch_run(std::string("req-1"));
    EXPECT_FALSE(q::cancel_fetch_quotes(std::string("other")));
    EXPECT_FALSE(first->is_cancelled());

    // A newer run cancels the registered one and takes its place.
    auto second = q::begin_quote_fetch_run(std::string("req-2"));
    EXPECT_EQ(second->run_id, first->run_id + 1);
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_FALSE(second->is_cancelled());
    q::finish_quote_fetch_run(first->run_id);  // leaves the newer run registered
    EXPECT_FALSE(q::cancel_fetch_quotes(std::string("req-1")));
    EXPECT_TRUE(q::cancel_fetch_quotes(std::string("req-2")));
    EXPECT_TRUE(second->is_cancelled());
    q::finish_quote_fetch_run(second->run_id);
    EXPECT_FALSE(q::cancel_fetch_quotes(std::nullopt));

    // A run without a request id only yields to a cancel without one.
    auto cli = q::begin_quote_fetch_run(std::nullopt);
    EXPECT_FALSE(q::cancel_fetch_quotes(std::string("req-2")));
    EXPECT_FALSE(cli->is_cancelled());
    EXPECT_TRUE(q::cancel_fetch_quotes(std::nullopt));
    EXPECT_TRUE(cli->is_cancelled());
    q::finish_quote_fetch_run(cli->run_id);

    auto cancelled = q::cancelled_quote_result("ABC");
    EXPECT_EQ(cancelled.symbol, "ABC");
    EXPECT_EQ(cancelled.error, "Cancelled");
    EXPECT_FALSE(cancelled.price);
    EXPECT_EQ(cancelled.timestamp.size(), 24u);
}
