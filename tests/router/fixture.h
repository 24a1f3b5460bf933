// Shared fixture of the router tests: a captured system log, FIFOs as pipes, loopback sockets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "router/router.h"
#include "tests/datalink/hex.h"

using bytes = std::vector<uint8_t>;

// Test names of table rows: each row has a `name`.
struct name_of {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

// Every syslog call of the code under test since the last log_clear(), as "<level> <text>".
std::vector<std::string> log_lines();
void log_clear();
bool log_has(int level, const std::string& text);

// A non-blocking pipe: [0] read end, [1] write end.
struct test_pipe {
    int fd[2];
    test_pipe();
    ~test_pipe();
};
// Every unit waiting in a FIFO-like descriptor, as hex.
std::vector<std::string> units_in(int fd);
// Reads until `want` bytes have arrived, the peer closed, or 2 s have passed.
bytes read_bytes(int fd, size_t want);

in_addr loopback_addr();
uint16_t local_port(int fd);
// A port on the loopback that nothing listens on.
uint16_t closed_port();
int64_t mono_ms();
