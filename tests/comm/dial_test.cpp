// The dialler's pauses, driven through its steps with the clock as an argument: real connects on the
// loopback, simulated minutes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "comm/comm.h"

namespace {

// A loopback TCP port: listening, or (listen false) closed again, so that connects are refused.
uint16_t loopback_port(bool listen_on, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (listen_on) {
        EXPECT_EQ(listen(*fd, 4), 0);
    } else {
        close(*fd);
        *fd = -1;
    }
    return ntohs(a.sin_port);
}

struct Dialler : testing::Test {
    module_settings s{};
    comm_dial d{};
    char host[16] = "127.0.0.1";

    void SetUp() override {
        s.dial_host = host;
        s.dial_backoff_max = 4;
        int fd;
        s.dial_port = loopback_port(false, &fd);
        comm_dial_init(&d, &s);
    }
    // Steps at the simulated time now until the dialler leaves its attempt; the connection made, or -1.
    int attempt(int64_t now) {
        uint32_t addr = 0;
        for (int i = 0; i < 1000; i++) {
            const int fd = comm_dial_step(&d, false, now, &addr);
            if (fd >= 0) {
                EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
                return fd;
            }
            if (d.phase == DIAL_WAIT && d.attempts > 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the attempt did not end";
        return -1;
    }
    // The pause the dialler chose at now lies within a fifth of expected_ms either way.
    void expect_pause(int64_t now, int64_t expected_ms) {
        ASSERT_EQ(d.phase, DIAL_WAIT);
        EXPECT_GE(d.deadline_ms - now, expected_ms * 4 / 5);
        EXPECT_LE(d.deadline_ms - now, expected_ms * 6 / 5);
    }
};

// Refused attempts pause 1, 2, 4 s and then stay at the maximum (4 s here); a connection that ends
// within a minute keeps the pause where it was, one that lasted a minute starts it again at 1 s.
TEST_F(Dialler, PausesDoubleToTheMaximumAndStartAgainAfterAMinuteOfConnection) {
    int64_t now = 0;
    uint32_t unused;
    for (int64_t want : {1000, 2000, 4000, 4000}) {
        EXPECT_LT(attempt(now), 0);
        expect_pause(now, want);
        EXPECT_LT(comm_dial_step(&d, false, d.deadline_ms - 1, &unused), 0)
            << "no attempt before the pause ends";
        now = d.deadline_ms;
    }
    EXPECT_EQ(d.failures, 4u);

    int listener;
    d.port = loopback_port(true, &listener);
    int fd = attempt(now);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(d.phase, DIAL_CONNECTED);
    EXPECT_LT(comm_dial_step(&d, true, now + 30000, &unused), 0);
    now += 59000;
    EXPECT_LT(comm_dial_step(&d, false, now, &unused), 0);  // ended within the minute
    expect_pause(now, 4000);

    now = d.deadline_ms;
    fd = attempt(now);
    ASSERT_GE(fd, 0);
    close(fd);
    now += DIAL_STEADY_MS;
    EXPECT_LT(comm_dial_step(&d, false, now, &unused), 0);
    expect_pause(now, 1000);
    close(listener);
}

TEST(DialPause, SpreadsAFifthEitherWay) {
    EXPECT_EQ(comm_dial_pause(1000, 0), 800);
    EXPECT_EQ(comm_dial_pause(1000, UINT32_MAX), 1200);
    EXPECT_EQ(comm_dial_pause(1000, 1u << 31), 1000);
    EXPECT_EQ(comm_dial_pause(60000, UINT32_MAX), 72000);
}

}  // namespace
