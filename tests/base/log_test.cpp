#include "tests/support/log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "base/base.h"

namespace {

// A fake clock drives the limit through its window: the first occurrence passes, the rest of the window is
// held back, and the first one after it passes with the count of those held back.
TEST(LogLimit, FirstAtOnceThenOnePerWindowWithTheCount) {
    log_limit l;
    EXPECT_EQ(log_limit_take(&l, 100), 0);
    EXPECT_EQ(log_limit_take(&l, 100), -1);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S - 1), -1);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S), 2);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S + 1), -1);
    // A quiet spell: the next occurrence passes at once and reports the one held back.
    EXPECT_EQ(log_limit_take(&l, 1000), 1);
    EXPECT_EQ(log_limit_take(&l, 5000), 0);
}

// With a burst, that many more pass within the window before it holds back; a new window has it again.
TEST(LogLimit, BurstPassesBeforeTheLimitHoldsBack) {
    log_limit l;
    l.burst = 2;
    EXPECT_EQ(log_limit_take(&l, 100), 0);
    EXPECT_EQ(log_limit_take(&l, 101), 0);
    EXPECT_EQ(log_limit_take(&l, 102), 0);
    EXPECT_EQ(log_limit_take(&l, 103), -1);
    EXPECT_EQ(log_limit_take(&l, 104), -1);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S), 2);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S), 0);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S), 0);
    EXPECT_EQ(log_limit_take(&l, 100 + LOG_LIMIT_WINDOW_S), -1);
}

TEST(LogLimit, LimitedMessagesCarryTheCount) {
    log_clear();
    log_limit l;
    for (int i = 0; i < 5; i++) log_limited(&l, LOG_WARNING, "frame %d dropped", i);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"4 frame 0 dropped"});
    l.last_s -= LOG_LIMIT_WINDOW_S;  // the window has passed
    log_limited(&l, LOG_WARNING, "frame %d dropped", 5);
    EXPECT_TRUE(log_has(LOG_WARNING, "frame 5 dropped (4 more since the last notice)"));
}

}  // namespace
