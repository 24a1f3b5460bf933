/*
 * Turns bytes into the hex text that tests compare and back, reads units from descriptors as that
 * same text, and looks up the clock and bound ports. A bad fixture raises a non-fatal gtest
 * failure, so the test runs on with the bytes decoded so far.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

bytes from_hex(const std::string& text) {
    bytes out;
    // Holds the first digit of a pair, or -1 between pairs: "0A" stores 0, then pushes 0 << 4 | 10
    // = 10.
    int high = -1;
    for (char ch : text) {
        if (ch == ' ') continue;
        int d = hex_digit(ch);
        if (d < 0) {
            ADD_FAILURE() << "not a hex digit in fixture \"" << text << "\"";
            return out;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) ADD_FAILURE() << "odd number of hex digits in fixture \"" << text << "\"";
    return out;
}

std::string to_hex(const uint8_t* p, int32_t n) {
    std::string out;
    // Room for a space, two digits and the terminating null.
    char b[4];
    for (int32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}

void test_counters::clear() { memset(at, 0, sizeof at); }

std::string test_counters::nonzero() const {
    std::string out;
    for (int i = 0; i < STATS_COUNT; i++)
        if (at[i]) out += (out.empty() ? "" : " ") + std::to_string(i) + "=" + std::to_string(at[i]);
    return out;
}

test_pipe::test_pipe() {
    if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) < 0) fd[0] = fd[1] = -1;
}
test_pipe::~test_pipe() {
    close(fd[0]);
    close(fd[1]);
}

std::vector<std::string> units_in(int fd) {
    std::vector<std::string> out;
    uint8_t buf[UNIT_MAX];
    // The first result of zero or less ends the loop, an error as much as an empty descriptor.
    for (int32_t n; (n = unit_read(fd, buf, UNIT_MAX)) > 0;) out.push_back(to_hex(buf, n));
    return out;
}

std::string next_unit(int fd) {
    uint8_t buf[UNIT_MAX];
    int32_t n = unit_read(fd, buf, UNIT_MAX);
    return n > 0 ? to_hex(buf, n) : "";
}

int64_t mono_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Rounds down to whole milliseconds: 2 s and 345678901 ns give 2345.
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

uint16_t local_port(int fd) {
    // Zeroed first, so a failed getsockname yields port 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}
