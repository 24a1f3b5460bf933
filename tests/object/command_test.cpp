// Binary output commands: latches drive the output and store command events; refusals do neither.
#include "object_fixture.h"

namespace {

auto& bout = input_values.bin_outputs;

class Command : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_store();
        // Commands are refused on outputs that are not modifiable, so both are made so here. The
        // time of 5000 is the base for the elapsed time that the latch test checks.
        bout[0].modifiable = bout[1].modifiable = 1;
        bout[0].time = 5000;
    }
};

struct latch_case {
    const char* name;
    uint8_t control_code;
    bool drive_fails;
    int32_t state;  // -1: refused
    uint8_t status;
    const char* encoded;  // the g13v1 object of its command event
};

// In the encoded object the last byte joins the state in bit 7 with the status: a failed latch on
// gives 80 | 06 = 86, a failed latch off 06.
const latch_case kLatches[] = {
    {"latch_on", 0x03, false, 1, CTRL_SUCCESS, "0D 01 17 01 00 80"},
    {"latch_off", 0x04, false, 0, CTRL_SUCCESS, "0D 01 17 01 00 00"},
    {"close_bit_ignored", 0x43, false, 1, CTRL_SUCCESS, "0D 01 17 01 00 80"},
    {"latch_on_drive_fails", 0x03, true, 1, CTRL_HARDWARE_ERROR, "0D 01 17 01 00 86"},
    {"latch_off_drive_fails", 0x04, true, 0, CTRL_HARDWARE_ERROR, "0D 01 17 01 00 06"},
    {"pulse_on_refused", 0x01, false, -1, CTRL_NOT_SUPPORTED, ""},
    {"trip_pulse_on_refused", 0x81, false, -1, CTRL_NOT_SUPPORTED, ""},
    {"nul_refused", 0x00, false, -1, CTRL_NOT_SUPPORTED, ""},
};

class Latch : public Command, public ::testing::WithParamInterface<latch_case> {};

TEST_P(Latch, DrivesAndRecords) {
    const latch_case& c = GetParam();
    crob cmd{c.control_code, 1, 100, 200, 0};
    fake.set_fails[0] = c.drive_fails;
    int64_t before = now_ms();
    // The check reports refusals alone; a failing drive shows up when the command is executed.
    EXPECT_EQ(obj_check_crob(0, &cmd), c.state < 0 ? c.status : uint8_t(CTRL_SUCCESS));
    EXPECT_EQ(obj_execute_crob(0, &cmd), c.status);
    if (c.state < 0) {
        EXPECT_EQ(fake.sets[0], 0);
        EXPECT_EQ(bout[0].cmd_event_count, 0u);
        return;
    }
    // A failed drive was still attempted and still leaves an event, with its status in the flags.
    EXPECT_EQ(fake.last_set[0], c.state);
    ASSERT_EQ(bout[0].cmd_event_count, 1u);
    const obj_event& e = bout[0].cmd_events[0];
    EXPECT_EQ(e.value, c.state);
    EXPECT_EQ(e.flags, c.status);
    EXPECT_GE(e.time, before);
    EXPECT_EQ(e.elapsed, e.time - 5000);
    EXPECT_EQ(bout[0].value, 0);  // the poll reads the output back
    EXPECT_EQ(bout[0].event_count, 0u);
    test_buffer b;
    // Points 0 to 1, class 0 for no class filter, variation 1.
    obj_events_bin_commands(b.w, 0, 1, 0, 1);
    EXPECT_EQ(to_hex(b.w), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(ControlCodes, Latch, ::testing::ValuesIn(kLatches), name_of());

TEST_F(Command, NotModifiableDrivesNothing) {
    bout[1].modifiable = 0;
    // The latch code, served on a modifiable output, is refused here just as the pulse is.
    for (uint8_t code : {0x03, 0x01}) {
        crob cmd{code, 1, 0, 0, 0};
        EXPECT_EQ(obj_execute_crob(1, &cmd), CTRL_NOT_SUPPORTED);
    }
    EXPECT_EQ(fake.sets[1], 0);
    EXPECT_EQ(bout[1].cmd_event_count, 0u);
}

TEST_F(Command, FullCommandBufferStillDrives) {
    crob cmd{0x03, 1, 0, 0, 0};
    // The 101st command finds 100 events stored: the output is still driven, but the event is not
    // kept.
    for (int j = 0; j < 101; j++) obj_execute_crob(1, &cmd);
    EXPECT_EQ(fake.sets[1], 101);
    EXPECT_EQ(bout[1].cmd_event_count, 100u);
}

}  // namespace
