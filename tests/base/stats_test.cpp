/*
 * Checks a sample of statistics labels by text, then the group name that stats_group gives for
 * numbers in and around its ranges.
 */
#include <gtest/gtest.h>

#include "base/base.h"

// Display programs match the labels and groups literally, odd spellings included.
TEST(Stats, LabelsAndGroups) {
    EXPECT_STREQ(stats_labels[STAT_RX_FRAMES], "Rx Frames");
    EXPECT_STREQ(stats_labels[STAT_TX_USER_DATA], "Tx User Data (No Confirm)");
    EXPECT_STREQ(stats_labels[STAT_RX_ROGUE_SEG], "Rx Rouge Seg");
    EXPECT_STREQ(stats_labels[STAT_RX_BAD_SEQUENCE], "Rx Bad Sequence number");
    EXPECT_STREQ(stats_labels[STAT_RX_UNKNOWN_FUNCTION], "Rx Unknown function code");
    EXPECT_STREQ(stats_labels[STAT_TX_UNSOLICITED], "Tx Unsoliced");

    // Rows sit on the range edges: 15 is still Datalink while 16 is Transport, and -1 and 24 fall
    // just outside, giving null.
    struct {
        int n;
        const char* group;
    } rows[] = {
        {-1, nullptr},     {0, "Datalink"},     {15, "Datalink"},    {16, "Transport"},
        {19, "Transport"}, {20, "Application"}, {23, "Application"}, {24, nullptr},
    };
    for (const auto& r : rows) {
        // Failures print r.n, since the rows share these assertions.
        if (r.group)
            EXPECT_STREQ(stats_group(r.n), r.group) << r.n;
        else
            EXPECT_EQ(stats_group(r.n), nullptr) << r.n;
    }
}
