// Event store rules: the 100-event cap, removing and unmarking sent events, class counts.
#include "object_fixture.h"

namespace {

auto& bin = input_values.bin_inputs;
auto& bout = input_values.bin_outputs;

class Store : public ::testing::Test {
  protected:
    void SetUp() override { reset_store(); }
};

// The 101st event is dropped and the buffer is in overflow until a confirmation leaves it room: a
// confirmation of other events, or events read but not confirmed, do not.
TEST_F(Store, HundredAndFirstEventIsDroppedAndOverflowLastsUntilConfirmedRoom) {
    for (int32_t j = 0; j < 100; j++) add_event(bin[0].events, &bin[0].event_count, j, OBJ_ONLINE);
    EXPECT_FALSE(obj_event_overflow());
    EXPECT_FALSE(obj_append_event(obj_buffer_of(BUF_BIN, 0), obj_event{100, 1, 0, 0}));
    EXPECT_EQ(bin[0].event_count, 100u);
    for (int32_t j = 0; j < 100; j++) EXPECT_EQ(bin[0].events[j].value, j);
    EXPECT_TRUE(obj_event_overflow());

    // A command buffer overflows too; its confirmed room is not the input's.
    for (int32_t j = 0; j < 101; j++) obj_append_event(obj_buffer_of(BUF_COMMAND, 1), obj_event{1, 0, 0, 0});
    test_buffer b;
    obj_events_bin_commands(b.w, 0, 1, 0, 1);
    obj_remove_sent_events();
    EXPECT_EQ(bout[1].cmd_event_count, 0u);
    EXPECT_TRUE(obj_event_overflow()) << "binary input 0 is still full";

    test_buffer read;
    obj_events_bin_inputs(read.w, 0, 0, 0, 1);
    obj_unmark_sent_events();
    EXPECT_TRUE(obj_event_overflow()) << "read, not confirmed";
    obj_events_bin_inputs(read.w, 0, 0, 0, 1);
    obj_remove_sent_events();
    EXPECT_FALSE(obj_event_overflow());
}

// The store's buffers in their order, each once, with the point it belongs to.
TEST_F(Store, EveryBufferOnceInStoreOrder) {
    const obj_event* want[OBJ_BUFFER_COUNT] = {bin[0].events,
                                               bin[1].events,
                                               bin[2].events,
                                               bin[3].events,
                                               bout[0].events,
                                               bout[0].cmd_events,
                                               bout[1].events,
                                               bout[1].cmd_events,
                                               input_values.analog_inputs[0].events,
                                               input_values.analog_inputs[1].events,
                                               input_values.analog_inputs[2].events,
                                               input_values.analog_inputs[3].events,
                                               input_values.analog_inputs[4].events,
                                               input_values.counters[0].events,
                                               input_values.counters[1].events,
                                               input_values.counters[2].events,
                                               input_values.counters[3].events,
                                               input_values.counters[4].events};
    const int member[OBJ_BUFFER_COUNT] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    int i = 0;
    obj_each_buffer([&](const obj_buffer& b) {
        EXPECT_EQ(b.events, want[i]) << i;
        EXPECT_EQ(b.member, member[i]) << i;
        EXPECT_NE(pthread_mutex_trylock(&b.lock->m), 0) << "buffer " << i << " visited without its lock";
        i++;
        return false;
    });
    EXPECT_EQ(i, OBJ_BUFFER_COUNT);
}

// Events marked by a response, then three that arrived after it.
void mark_two_then_add_three() {
    add_event(bin[1].events, &bin[1].event_count, 1, OBJ_ONLINE);
    add_event(bin[1].events, &bin[1].event_count, 2, OBJ_ONLINE);
    add_event(bout[0].cmd_events, &bout[0].cmd_event_count, 1, 0);
    test_buffer b;
    obj_events_bin_inputs(b.w, 0, 3, 0, 1);
    obj_events_bin_commands(b.w, 0, 1, 0, 1);
    for (int32_t v = 3; v <= 5; v++) add_event(bin[1].events, &bin[1].event_count, v, OBJ_ONLINE);
    add_event(bout[0].cmd_events, &bout[0].cmd_event_count, 0, 0);
}

TEST_F(Store, RemoveKeepsEventsThatArrivedAfterMarking) {
    mark_two_then_add_three();
    obj_remove_sent_events();
    ASSERT_EQ(bin[1].event_count, 3u);
    EXPECT_EQ(bin[1].sent_count, 0u);
    for (int32_t j = 0; j < 3; j++) EXPECT_EQ(bin[1].events[j].value, 3 + j);
    ASSERT_EQ(bout[0].cmd_event_count, 1u);
    EXPECT_EQ(bout[0].cmd_sent_count, 0u);
    EXPECT_EQ(bout[0].cmd_events[0].value, 0);
    obj_remove_sent_events();  // nothing marked: nothing removed
    EXPECT_EQ(bin[1].event_count, 3u);
}

TEST_F(Store, UnmarkKeepsAllEvents) {
    mark_two_then_add_three();
    obj_unmark_sent_events();
    EXPECT_EQ(bin[1].event_count, 5u);
    EXPECT_EQ(bin[1].sent_count, 0u);
    EXPECT_EQ(bout[0].cmd_event_count, 2u);
    EXPECT_EQ(bout[0].cmd_sent_count, 0u);
}

TEST_F(Store, ClassCountAddsUnsentEventsOfMembers) {
    class_records[2].member[OBJ_MEMBER_BOUT + 1] = 1;
    class_records[2].member[OBJ_MEMBER_ANALOG + 4] = 1;
    for (int j = 0; j < 2; j++) add_event(bout[1].events, &bout[1].event_count, 1, OBJ_ONLINE);
    for (int j = 0; j < 3; j++) add_event(bout[1].cmd_events, &bout[1].cmd_event_count, 1, 0);
    bout[1].cmd_sent_count = 1;
    auto& a = input_values.analog_inputs[4];
    add_event(a.events, &a.event_count, 7, OBJ_ONLINE);
    add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);  // in no class

    EXPECT_EQ(obj_class_event_count(2), 2u + 3u - 1u + 1u);
    EXPECT_EQ(obj_class_event_count(1), 0u);  // no members
    EXPECT_EQ(obj_class_event_count(0), 0u);
    EXPECT_EQ(obj_class_event_count(4), 0u);
}

}  // namespace
