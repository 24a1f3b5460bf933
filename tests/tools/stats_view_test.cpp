// The counters as qelvar-stats prints them: labels, values and the change per second.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/tools.h"

namespace {

// Captures what a print function writes to a stream. The buffer and its length are only dependable
// after a flush or close, so fclose comes before the string is built. The buffer is allocated by
// the stream and must be freed here.
template <typename F>
std::string printed(F print) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Without earlier counts and with 0 seconds there is no rate column. The largest 32-bit value
// shows that counters print as unsigned and still fit their column.
TEST(StatsPrint, TextHasOneLinePerCounterWithGroupLabelAndValue) {
    uint32_t now[STATS_COUNT] = {};
    now[STAT_RX_FRAMES] = 12;
    now[STAT_TX_UNSOLICITED] = 4294967295u;
    std::string s = printed([&](FILE* f) { stats_print_text(f, now, nullptr, 0); });
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), STATS_COUNT);
    EXPECT_EQ(s.substr(0, s.find('\n')), "Datalink     Rx Frames                          12");
    EXPECT_NE(s.find("Application  Tx Unsoliced               4294967295\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Transport    Rx Bad CRC                          0\n"), std::string::npos) << s;
}

// The rates divide by the 4 seconds passed: 20 / 4 = 5.00 and 5 / 4 = 1.25. A count that fell from
// 500 to 8 is taken as 8 new events, 8 / 4 = 2.00. The indexes 0 to 2 must stay the counters whose
// labels are expected below.
TEST(StatsPrint, RatesCountAcrossTheWrapAndFromZeroAfterARestart) {
    uint32_t before[STATS_COUNT] = {}, now[STATS_COUNT] = {};
    before[0] = 10, now[0] = 30;                    // +20 in 4 s
    before[1] = 4294967290u, now[1] = 4294967295u;  // +5
    before[2] = 500, now[2] = 8;                    // the block was zeroed: 8 since the start
    std::string s = printed([&](FILE* f) { stats_print_text(f, now, before, 4); });
    EXPECT_NE(s.find("Rx Frames                          30       5.00/s\n"), std::string::npos) << s;
    EXPECT_NE(s.find("CRC Errors                 4294967295       1.25/s\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Rx Acks                             8       2.00/s\n"), std::string::npos) << s;
}

TEST(StatsPrint, JsonIsOneObjectKeyedByLabel) {
    uint32_t before[STATS_COUNT] = {}, now[STATS_COUNT] = {};
    now[STAT_TX_RESPONSE] = 6;
    std::string plain = printed([&](FILE* f) { stats_print_json(f, now, nullptr, 0, true); });
    EXPECT_EQ(plain.rfind("{\"counters\":{\"Rx Frames\":0,\"CRC Errors\":0,", 0), 0u) << plain;
    EXPECT_NE(plain.find("\"Tx Response\":6,\"Tx Unsoliced\":0},\"attached\":true}\n"), std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("per_second"), std::string::npos);
    std::string rated = printed([&](FILE* f) { stats_print_json(f, now, before, 2, false); });
    EXPECT_NE(rated.find(",\"per_second\":{\"Rx Frames\":0.00,"), std::string::npos) << rated;
    EXPECT_NE(rated.find("\"Tx Response\":3.00,\"Tx Unsoliced\":0.00},\"attached\":false}\n"),
              std::string::npos)
        << rated;
    EXPECT_EQ(std::count(rated.begin(), rated.end(), '\n'), 1);
}

TEST(StatsView, NoBlockIsAClearFailure) {
    std::string why;
    int holders = -1;
    EXPECT_EQ(stats_view_attach("/nonexistent/qelvard", &why, &holders), nullptr);
    EXPECT_NE(why.find("/nonexistent/qelvard"), std::string::npos) << why;
    EXPECT_NE(why.find("--binary"), std::string::npos) << why;
}

}  // namespace
