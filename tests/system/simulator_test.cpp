// What the simulated router guarantees the other system tests: its fake tools act only on the state
// directory, and the host keeps its own.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/system/sim.h"

namespace {

using simtest::router;

TEST(Simulator, ClockToolsRecordTheirCallsAndAnswerAsTheTestChose) {
    router r;
    simtest::start_options o;
    o.hold = true;  // the daemon is not needed
    SIM_START(r, o);
    r.set_tool("date", 3);

    auto date = router::wait_child(r.spawn_inside({"/bin/date", "-s", "2001-02-03 04:05:06"}));
    auto hwclock = router::wait_child(r.spawn_inside({"/sbin/hwclock", "--systohc"}));
    EXPECT_EQ(date.code, 3);
    EXPECT_EQ(hwclock.code, 0);
    EXPECT_EQ(r.tool_calls("date"), std::vector<std::string>{"-s 2001-02-03 04:05:06"});
    EXPECT_EQ(r.tool_calls("hwclock"), std::vector<std::string>{"--systohc"});

    // The host's own program is untouched.
    char magic[4] = {};
    int fd = open("/bin/date", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, magic, 4), 4);
    close(fd);
    EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
}

TEST(Simulator, SerialPortCarriesBytesBothWaysToItsFarEnd) {
    router r;
    simtest::start_options o;
    o.hold = true;
    SIM_START(r, o);
    int far = r.connect_serial("ttyS0");
    ASSERT_GE(far, 0);

    pid_t p = r.spawn_inside(
        {"/bin/sh", "-c", "stty -F /dev/ttyS0 raw -echo && printf ping >/dev/ttyS0 && head -c 4 /dev/ttyS0"});
    char got[4];
    size_t n = 0;
    while (n < 4) {
        ssize_t k = read(far, got + n, 4 - n);
        ASSERT_GT(k, 0);
        n += static_cast<size_t>(k);
    }
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(write(far, "pong", 4), 4);
    auto e = router::wait_child(p);
    close(far);
    EXPECT_EQ(e.code, 0);
    std::ifstream out(r.state_dir() + "/inside.log");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "pong");
}

}  // namespace
