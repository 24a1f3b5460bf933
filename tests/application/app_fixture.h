// Shared fixture of the application tests: hex helpers, a captured system log, a clean store and
// application context whose response FIFO is a pipe read back by the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/application.h"
#include "object/object.h"

// "C1 81 00 00" to bytes and back.
std::vector<uint8_t> bytes_of(const std::string& hex);
std::string hex_of(const uint8_t* p, int32_t n);
inline std::string hex_of(const std::vector<uint8_t>& v) { return hex_of(v.data(), int32_t(v.size())); }

// Test names of table rows: each row has a `name`.
struct name_of {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

// Every syslog call of the code under test, in order, with its level.
struct log_line {
    int level;
    std::string text;
};
extern std::vector<log_line> logged;

// Zeroes every point and class record.
void reset_store();

// The point sources are stand-ins: reads give 0 online, and each output remembers its set calls.
struct output_sets {
    int count;
    int32_t last;  // state of the last call, -1 when none
};
extern output_sets outputs_set[NUM_BOUT];
// Every time that dev_set_time was asked to set, in order; the stand-in runs no program.
extern std::vector<int64_t> clock_sets;
void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time);

// The global app_context reset, writing its messages into a pipe; 24 counters in place of the
// statistics block; no selection, no recorded time, both outputs modifiable.
class AppTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Handles one request given as hex, at monotonic second `now`.
    void request(const std::string& hex, int32_t now = 100);
    // The messages written since the last call, each as hex.
    std::vector<std::string> sent();

    module_settings settings{};
    uint32_t counters[STATS_COUNT]{};
    int pipe_fds[2]{-1, -1};
    struct app_context& c = app_context;
};
