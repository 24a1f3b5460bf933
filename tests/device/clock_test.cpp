// The texts of the clock setting: the date program's argument and the log's readable time, both UTC.
#include <gtest/gtest.h>

#include "device/device.h"
#include "tests/support/support.h"

namespace {

struct text_case {
    const char* name;
    int64_t t;
    int rc;
    const char* date_arg;
    const char* readable;
};

const text_case kTexts[] = {
    {"milliseconds_dropped", 1700000000123, 0, "111422132023.20", "2023-11-14 22:13:20 UTC"},
    {"epoch", 0, 0, "010100001970.00", "1970-01-01 00:00:00 UTC"},
    // 2^31 s, where a 32-bit time_t wraps to 1901.
    {"first_second_after_2038", 2147483648000, 0, "011903142038.08", "2038-01-19 03:14:08 UTC"},
    {"largest_dnp3_time", (int64_t(1) << 48) - 1, 0, "0802053110889.50", "10889-08-02 05:31:50 UTC"},
    {"too_long_for_the_argument", INT64_MAX, -2, nullptr, nullptr},
};

class TimeText : public testing::TestWithParam<text_case> {};

TEST_P(TimeText, FormatsUtc) {
    const text_case& k = GetParam();
    dev_time_texts text{};
    ASSERT_EQ(dev_time_text(k.t, &text), k.rc);
    if (k.rc != 0) return;
    EXPECT_STREQ(text.date_arg, k.date_arg);
    EXPECT_STREQ(text.readable, k.readable);
}

INSTANTIATE_TEST_SUITE_P(Time, TimeText, testing::ValuesIn(kTexts), name_of());

}  // namespace
