// Shared helpers of the unit tests: hex fixtures, names of table rows, a statistics block, a clean point
// store, pipes as FIFOs, the monotonic clock and socket ports.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "tests/support/store.h"

using bytes = std::vector<uint8_t>;

// "05 64 0A" -> bytes; spaces are ignored, anything else that is not a pair of hex digits fails the test.
bytes from_hex(const std::string& text);
// Bytes -> "05 64 0A".
std::string to_hex(const uint8_t* p, int32_t n);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), int32_t(b.size())); }

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Test names of table rows: each row has a `name`.
struct name_of {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& row) const {
        return row.param.name;
    }
};

// A zeroed statistics block attached as `stats` for the life of the object.
struct test_counters {
    uint32_t at[STATS_COUNT]{};
    test_counters() { stats = at; }
    ~test_counters() { stats = nullptr; }
    test_counters(const test_counters&) = delete;
    test_counters& operator=(const test_counters&) = delete;
    uint32_t operator[](int n) const { return at[n]; }
    const uint32_t* begin() const { return at; }
    const uint32_t* end() const { return at + STATS_COUNT; }
    void clear();
    // "n=v" for every non-zero counter, so that a failure shows all of them.
    std::string nonzero() const;
};

// A non-blocking pipe, as a FIFO of units: [0] read end, [1] write end; -1 when it cannot
// be made.
struct test_pipe {
    int fd[2];
    test_pipe();
    ~test_pipe();
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;
};
// Every unit waiting in a FIFO-like descriptor, as hex.
std::vector<std::string> units_in(int fd);
// The next unit waiting as hex, "" when none is.
std::string next_unit(int fd);

int64_t mono_ms();
// The port a socket is bound to.
uint16_t local_port(int fd);
