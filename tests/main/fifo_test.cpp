#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A burst far beyond a pipe's 16 default slots waits whole (frames for the router while it waits on a
// station's connect, the segments of two largest responses), and a full FIFO refuses the next unit.
TEST(FifoUnits, BurstOfUnitsWaitsUntilRead) {
    char dir[] = "/tmp/fifo_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/units.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int fd = fifo_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t segment[234] = {};
    int queued = 0;
    while (queued < FIFO_UNITS_MAX + 1 && unit_write(fd, segment, sizeof segment) == 0) ++queued;
    EXPECT_EQ(queued, FIFO_UNITS_MAX);
    uint8_t buf[300];
    int read_back = 0;
    while (unit_read(fd, buf, sizeof buf) == int32_t(sizeof segment)) ++read_back;
    EXPECT_EQ(read_back, queued);
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
