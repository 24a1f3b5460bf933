#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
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

// A unit given as a head and a body arrives as one unit; the bounds hold for the two together.
TEST(FifoUnits, UnitInTwoPartsIsOneUnit) {
    test_pipe p;
    ASSERT_GE(p.fd[0], 0);
    const int* fd = p.fd;
    ASSERT_EQ(unit_write(fd[1], "head", 4, "body", 4), 0);
    ASSERT_EQ(unit_write(fd[1], "h", 1, nullptr, 0), 0);
    ASSERT_EQ(unit_write(fd[1], nullptr, 0, "b", 1), 0);
    EXPECT_EQ(unit_write(fd[1], nullptr, 0, nullptr, 0), -1);
    std::string half(UNIT_MAX / 2 + 1, 'x');
    EXPECT_EQ(unit_write(fd[1], half.data(), int32_t(half.size()), half.data(), int32_t(half.size())), -1);
    EXPECT_EQ(unit_write(fd[1], half.data(), -1, half.data(), 2), -1);

    char buf[16];
    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "headbody");
    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'h');
    ASSERT_EQ(unit_read(fd[0], buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(unit_read(fd[0], buf, sizeof buf), 0) << "refused units queue nothing";
}

// A partial unit (its prefix promises more than arrived) or a length no writer sends is refused; it
// never reads as a unit, and what follows it in order is not taken for a unit's data.
TEST(FifoUnits, BytesThatAreNoWholeUnitAreRefused) {
    struct row {
        const char* name;
        bytes raw;
    };
    const row rows[] = {
        {"prefix_cut", from_hex("05")},
        {"unit_cut", from_hex("0A 00 01 02 03")},
        {"length_zero", from_hex("00 00 01")},
        {"length_beyond_unit_max", from_hex("03 08 01")},
    };
    for (const row& r : rows) {
        test_pipe p;
        ASSERT_EQ(write(p.fd[1], r.raw.data(), r.raw.size()), ssize_t(r.raw.size())) << r.name;
        uint8_t buf[UNIT_MAX];
        EXPECT_EQ(unit_read(p.fd[0], buf, UNIT_MAX), -1) << r.name;
        EXPECT_EQ(errno, EIO) << r.name;
    }
}

struct fifo_file {
    char dir[32] = "/tmp/fifo_test.XXXXXX";
    std::string path;
    int fd = -1;
    fifo_file() {
        if (!mkdtemp(dir)) return;
        path = std::string(dir) + "/units.fifo";
        if (mkfifo(path.c_str(), 0600) == 0) fd = fifo_open(path.c_str(), O_RDWR);
    }
    ~fifo_file() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        rmdir(dir);
    }
};

// A FIFO holds at least 64 KiB of units whatever their sizes (a burst of 1000 link replies, the segments
// of many responses, largest fragments): all come back whole and in order, and a full FIFO refuses the
// next unit without disturbing those queued.
TEST(FifoUnits, HoldsSixtyFourKibibytesOfUnitsOfAnySize) {
    for (int32_t size : {1, 10, 234, 1025, 2049, UNIT_MAX}) {
        fifo_file f;
        ASSERT_GE(f.fd, 0) << size;
        std::vector<uint8_t> unit(size_t(size), 0);
        int queued = 0;
        for (;; ++queued) {
            unit[0] = uint8_t(queued);
            if (size > 1) unit[size_t(size) - 1] = uint8_t(queued >> 8);
            if (unit_write(f.fd, unit.data(), size) != 0) break;
        }
        EXPECT_GE(int64_t(queued) * (size + 2), FIFO_HOLDS_BYTES) << size << "-byte units";
        std::vector<uint8_t> buf(UNIT_MAX);
        int read_back = 0;
        for (int32_t n; (n = unit_read(f.fd, buf.data(), UNIT_MAX)) > 0; ++read_back) {
            ASSERT_EQ(n, size);
            ASSERT_EQ(buf[0], uint8_t(read_back)) << size;
            if (size > 1) {
                ASSERT_EQ(buf[size_t(size) - 1], uint8_t(read_back >> 8)) << size;
            }
        }
        EXPECT_EQ(read_back, queued) << size << "-byte units";
    }
}

// A wait with a deadline ends at it and not before, by both monotonic clocks (a protocol time-out of
// whole seconds is due once mono_seconds() reaches it); a deadline already past returns at once.
TEST(WaitDeadline, EndsAtTheDeadlineAndNotBefore) {
    test_pipe p;
    ASSERT_GE(p.fd[0], 0);
    const int64_t start = mono_millis();
    const int64_t deadline = start + 120;
    EXPECT_EQ(wait_readable(p.fd[0], deadline), 0);
    EXPECT_GE(mono_millis(), deadline);
    const int64_t second = deadline_at_second(mono_seconds() + 1);
    EXPECT_EQ(wait_readable(p.fd[0], second), 0);
    EXPECT_GE(mono_millis(), second);
    EXPECT_GE(mono_seconds(), second / 1000);
    const int64_t past = mono_millis();
    EXPECT_EQ(wait_readable(p.fd[0], past - 5000), 0);
    EXPECT_LT(mono_millis() - past, 100);
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    EXPECT_EQ(wait_readable(p.fd[0], WAIT_FOREVER), 1);
}

// A poke from another thread ends a wait that has no deadline; once cleared, the wake-up is quiet
// again, and pokes given before the wait are not lost.
TEST(WaitDeadline, PokeEndsAWaitWithoutDeadline) {
    int wake = wake_open();
    ASSERT_GE(wake, 0);
    std::thread poker([wake] {
        usleep(50 * 1000);
        wake_poke(wake);
    });
    EXPECT_EQ(wait_readable(wake, mono_millis() + 10000), 1);
    poker.join();
    wake_clear(wake);
    EXPECT_EQ(wait_readable(wake, mono_millis()), 0);
    wake_poke(wake);
    wake_poke(wake);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(wake, &set);
    EXPECT_EQ(wait_inputs(wake + 1, &set, WAIT_FOREVER), 1);
    EXPECT_TRUE(FD_ISSET(wake, &set));
    wake_clear(wake);
    EXPECT_EQ(wait_readable(wake, mono_millis()), 0);
    close(wake);
}

}  // namespace
