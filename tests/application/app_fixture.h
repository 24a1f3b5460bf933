// Shared fixture of the application tests: a clean store and application context whose response FIFO is
// a pipe read back by the test; the system log is captured (tests/support/log.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/application.h"
#include "object/object.h"
#include "tests/support/log.h"
#include "tests/support/support.h"

// The point sources are stand-ins: reads give 0 online, and each output remembers its set calls.
struct output_sets {
    int count;
    int32_t last;  // state of the last call, -1 when none
    bool fails;    // the set reports a failed drive
};
extern output_sets outputs_set[NUM_BOUT];
// Every time that dev_set_time was asked to set, in order; the stand-in runs no program.
extern std::vector<int64_t> clock_sets;
void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time);
// The object data given as hex, parsed as a request of a function whose objects carry values (with_data)
// or not; valid until the next call.
const app_request& parsed(const std::string& hex, bool with_data);

// The global app_context reset, writing its messages into a pipe; 24 counters in place of the
// statistics block; no selection, no recorded time, both outputs modifiable.
class AppTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Handles one request given as hex, sent to `destination` (a fifo_destination), at monotonic second
    // `now`.
    void request(const std::string& hex, int32_t now = 100, uint8_t destination = DEST_OUTSTATION);
    // The messages written since the last call, each as hex.
    std::vector<std::string> sent();

    module_settings settings{};
    test_counters counters;
    test_pipe response_pipe;
    struct app_context& c = app_context;
};
