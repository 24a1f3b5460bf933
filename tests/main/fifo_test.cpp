#include <gtest/gtest.h>

#include <string>

#include "main/main.h"
#include "tests/support/support.h"

namespace {

// Units queued together come out one per read, each whole; a unit longer than the reader's buffer is
// cut to it without disturbing the next one.
TEST(FifoUnits, QueuedUnitsComeOutOneAtATime) {
    test_pipe p;
    ASSERT_GE(p.fd[0], 0);
    const int* fd = p.fd;
    char buf[8];
    EXPECT_EQ(unit_read(fd[0], buf, sizeof buf), 0) << "nothing waiting";
    ASSERT_EQ(unit_write(fd[1], "abc", 3), 0);
    ASSERT_EQ(unit_write(fd[1], "0123456789", 10), 0);
    ASSERT_EQ(unit_write(fd[1], "z", 1), 0);
    EXPECT_EQ(unit_write(fd[1], "", 0), -1) << "a unit holds at least one byte";
    std::string big(UNIT_MAX + 1, 'x');
    EXPECT_EQ(unit_write(fd[1], big.data(), UNIT_MAX + 1), -1);

    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(unit_read(fd[0], buf, sizeof buf), 0);

    big.resize(UNIT_MAX);
    ASSERT_EQ(unit_write(fd[1], big.data(), UNIT_MAX), 0);
    char whole[UNIT_MAX];
    EXPECT_EQ(unit_read(fd[0], whole, UNIT_MAX), UNIT_MAX);
}

}  // namespace
