// Shared fixture of the object tests: fake point sources and clock, a clean store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "object/object.h"
#include "tests/support/support.h"

// What each fake source returns on its next read (value and flags byte), and how often it was read.
struct fake_point {
    int32_t value;
    uint8_t flags;
    int reads;
    bool toggles;  // each read flips the value between 0 and 1 first
};
struct fake_sources {
    fake_point bin[NUM_BIN];
    fake_point bout[NUM_BOUT];
    fake_point analog[NUM_ANALOG];
    fake_point counter[NUM_COUNTER];
    int32_t last_set[NUM_BOUT];  // state of the last set call, -1 when none
    int sets[NUM_BOUT];
    bool set_fails[NUM_BOUT];  // the set reports a failed drive
    int locked_reads;          // reads made while the point's own lock was held
};
extern fake_sources fake;
extern int64_t fake_now;
int64_t fake_clock();
extern module_settings test_settings;

// Zeroes every point, class and select field; the settings become test_settings, all zero, with every
// class text empty; fakes read 0 online; the master has not set the time.
void reset_store();

inline std::string to_hex(const obj_writer& w) { return to_hex(w.buf, w.pos); }

void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time = 0,
               int64_t elapsed = 0);

// A writer over a buffer larger than anything written, so that a write past cap would be seen.
struct test_buffer {
    uint8_t bytes[4096];
    obj_writer w;
    explicit test_buffer(int32_t cap = OBJ_DATA_MAX) : bytes{}, w(obj_writer_of(bytes, cap)) {}
};
