// Event refresh worker: start-up fill, event detection per kind, select expiry and the event report.

#include <thread>
#include <vector>

#include "object_fixture.h"

namespace {

auto& bin = input_values.bin_inputs;
auto& bout = input_values.bin_outputs;
auto& analog = input_values.analog_inputs;
auto& counter = input_values.counters;

class Refresh : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_store();
        ASSERT_GE(report_pipe.fd[0], 0);
        object_ctrl.report_fd = report_pipe.fd[1];
    }
    // One cycle a second later on the wall clock.
    void cycle() {
        fake_now += 1000;
        obj_refresh_cycle(fake_clock);
    }
    // The next report written, as hex; empty when none is waiting.
    std::string report() { return next_unit(report_pipe.fd[0]); }
    int32_t report_length() {
        uint8_t buf[UNIT_MAX];
        return unit_read(report_pipe.fd[0], buf, UNIT_MAX);
    }
    test_pipe report_pipe;
};

template <typename P>
std::vector<int32_t> event_values(const P& p) {
    std::vector<int32_t> v;
    for (uint32_t j = 0; j < p.event_count; j++) v.push_back(p.events[j].value);
    return v;
}

// Sources are read without the point's lock, at the start fill and in every cycle; the start fill keeps
// a command event stored before it (outputs are modifiable before the worker's first readings).
TEST_F(Refresh, SourcesAreReadUnlockedAndTheStartKeepsCommandEvents) {
    for (auto& b : test_settings.bin) b.enabled = 1;
    for (auto& b : test_settings.bout) b.enabled = 1;
    for (auto& a : test_settings.analog) a.enabled = 1;
    for (auto& c : test_settings.counter) c.enabled = 1;
    bout[0].modifiable = 1;
    crob latch{0x03, 1, 0, 0, 0};
    EXPECT_EQ(obj_execute_crob(0, &latch), CTRL_SUCCESS);
    obj_refresh_start(fake_clock);
    cycle();
    EXPECT_EQ(fake.bin[0].reads, 2);
    EXPECT_EQ(fake.counter[4].reads, 2);
    EXPECT_EQ(fake.locked_reads, 0);
    ASSERT_EQ(bout[0].cmd_event_count, 1u);
    EXPECT_EQ(bout[0].cmd_events[0].value, 1);
}

TEST_F(Refresh, StartFillsStoreAndMembership) {
    static char one[] = "1", three[] = "3", zero[] = "0", four[] = "4", twelve[] = "12";
    test_settings.bin[0].enabled = 1;
    test_settings.bin[0].event_class = one;
    test_settings.bin[1].event_class = zero;
    test_settings.bin[2].event_class = four;
    test_settings.bin[3].event_class = twelve;
    test_settings.bout[1].modifiable = 5;
    test_settings.bout[1].event_class = three;
    test_settings.analog[2].enabled = 1;
    test_settings.counter[4].enabled = 1;
    test_settings.counter[4].limit = 10;
    fake.bin[1].value = 1;
    fake.analog[2].value = -7;
    fake.counter[4].value = -3;  // 4294967293: the first limit wraps to 7
    fake.counter[4].flags = 0;
    class_records[3].unsol_enabled = 1;
    obj_store_init(&test_settings);
    // Before the first readings an enabled point shows that it has not been read since the start.
    EXPECT_EQ(bin[0].flags, OBJ_RESTART);
    EXPECT_EQ(bin[1].flags, 0);
    EXPECT_EQ(analog[2].flags, OBJ_RESTART);
    EXPECT_EQ(counter[4].flags, OBJ_RESTART);
    obj_refresh_start(fake_clock);

    EXPECT_EQ(bin[0].flags, OBJ_ONLINE);
    EXPECT_EQ(bin[1].flags, 0);
    EXPECT_EQ(bin[1].value, 1);  // disabled points are read once too
    EXPECT_EQ(bin[1].time, fake_now);
    EXPECT_EQ(bout[1].modifiable, 1);
    EXPECT_EQ(bout[0].modifiable, 0);
    EXPECT_EQ(analog[2].flags, OBJ_ONLINE | OBJ_RESTART);
    EXPECT_EQ(analog[2].value, -7);
    EXPECT_EQ(analog[3].flags, 0);
    EXPECT_EQ(counter[4].flags, 0) << "a failed first reading reads as failed, not ONLINE";
    EXPECT_EQ(counter[4].next_limit, 7u);
    for (const auto& f : fake.counter) EXPECT_EQ(f.reads, 1);
    EXPECT_EQ(class_records[1].member[OBJ_MEMBER_BIN + 0], 1);
    for (int i = 1; i < 4; i++)
        for (uint32_t c = 1; c < OBJ_CLASS_COUNT; c++) EXPECT_EQ(class_records[c].member[i], 0) << i;
    EXPECT_EQ(class_records[3].member[OBJ_MEMBER_BOUT + 1], 1);
    EXPECT_EQ(class_records[3].unsol_enabled, 1);
}

TEST_F(Refresh, BinaryEdgesOfEnabledPoints) {
    test_settings.bin[2].enabled = 1;
    test_settings.bout[0].enabled = 1;
    obj_refresh_start(fake_clock);
    int64_t start = fake_now;
    for (int32_t v : {1, 1, 0}) {
        fake.bin[2].value = fake.bout[0].value = fake.bin[1].value = v;
        cycle();
    }
    EXPECT_EQ(event_values(bin[2]), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(bin[2].events[0].time, start + 1000);
    EXPECT_EQ(bin[2].events[0].elapsed, 1000);
    EXPECT_EQ(bin[2].events[1].time, start + 3000);
    EXPECT_EQ(bin[2].events[1].elapsed, 1000);  // from the previous sample, not the previous event
    EXPECT_EQ(bin[2].time, start + 3000);
    EXPECT_EQ(event_values(bout[0]), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(bout[0].cmd_event_count, 0u);
    EXPECT_EQ(fake.bin[1].reads, 1);  // disabled: read at start only
    EXPECT_EQ(bin[1].event_count, 0u);
}

TEST_F(Refresh, FullBufferKeepsOldEvents) {
    test_settings.bin[0].enabled = 1;
    obj_refresh_start(fake_clock);
    for (int j = 0; j < 101; j++) {
        fake.bin[0].value = (j + 1) & 1;
        cycle();
    }
    EXPECT_EQ(bin[0].event_count, 100u);
    EXPECT_EQ(bin[0].events[99].value, 0);
    EXPECT_EQ(bin[0].value, 1);  // the state moves on; only the 101st event is lost
}

struct analog_case {
    const char* name;
    int32_t low, high, deadband, start;
    std::vector<int32_t> readings;
    std::vector<int32_t> events;
};

const analog_case kAnalog[] = {
    {"leave_return_leave", 10, 100, 5, 50, {120, 97, 94, 101}, {120, 94, 101}},
    {"start_outside_band", 10, 100, 5, 200, {200, 200}, {200}},
    {"negative_below_low", 0, 100, 5, 50, {-75}, {-75}},
    {"band_across_zero", -10, 10, 2, 0, {-5, -20, -9, -7, 5, 11}, {-20, -7, 11}},
    {"inner_bounds_do_not_wrap", 2147483640, 2147483647, 100, 2147483645, {0, 100, -2147483000}, {0}},
    {"inner_bounds_do_not_wrap_low",
     -2147483647,
     -2147483640,
     100,
     -2147483645,
     {2147483000, -100, 0},
     {2147483000}},
};

class AnalogBand : public Refresh, public ::testing::WithParamInterface<analog_case> {};

TEST_P(AnalogBand, EventsAtBandEdges) {
    const analog_case& c = GetParam();
    test_settings.analog[1].enabled = 1;
    test_settings.analog[1].low = uint32_t(c.low);
    test_settings.analog[1].high = uint32_t(c.high);
    test_settings.analog[1].deadband = uint32_t(c.deadband);
    fake.analog[1].value = c.start;
    obj_refresh_start(fake_clock);
    for (int32_t v : c.readings) {
        fake.analog[1].value = v;
        cycle();
    }
    EXPECT_EQ(event_values(analog[1]), c.events);
    EXPECT_EQ(analog[1].value, c.readings.back());
}

INSTANTIATE_TEST_SUITE_P(Sequences, AnalogBand, ::testing::ValuesIn(kAnalog), name_of());

// Counter readings as unsigned 32-bit numbers. A limit is passed when the reading is ahead of it modulo
// 2^32; one event however many steps were passed, and the next limit is the first step at or above the
// reading. An online reading below the previous one (a wrap or a reset) restarts the steps from it.
struct counter_case {
    const char* name;
    uint32_t limit;
    uint32_t start;
    std::vector<uint32_t> readings;
    std::vector<uint32_t> events;
    uint32_t next_limit;
};

const counter_case kCounter[] = {
    {"limit_100", 100, 1000, {1050, 1101, 1350, 1360}, {1101, 1350}, 1400},
    {"jump_of_many_steps_then_idle", 100, 1000, {11000, 11000, 11000, 11101}, {11000, 11101}, 11200},
    {"limit_0_makes_no_events", 0, 5, {6, 7, 7, 5, 8}, {}, 5},
    {"unchanged_near_2_32_whose_limit_wrapped",
     1000,
     4294967000u,
     {4294967000u, 4294967000u, 4294967000u, 4294967100u},
     {},
     704},
    {"limit_wraps_before_the_counter",
     1000,
     4294966000u,
     {4294967100u, 4294967200u, 4294967295u, 600, 1700},
     {4294967100u, 1700},
     2600},
    {"limit_10_across_the_wrap", 10, 4294967290u, {4294967295u, 3, 14, 30, 31}, {14, 30}, 33},
    {"reset_to_0_restarts_the_steps", 100, 5000, {5200, 0, 50, 150}, {5200, 150}, 200},
    {"jump_of_2_31_or_more_reads_as_behind", 10, 0, {4294967295u}, {}, 10},
};

class CounterStep : public Refresh, public ::testing::WithParamInterface<counter_case> {};

TEST_P(CounterStep, EventsPastLimit) {
    const counter_case& c = GetParam();
    test_settings.counter[2].enabled = 1;
    test_settings.counter[2].limit = c.limit;
    fake.counter[2].value = int32_t(c.start);
    obj_refresh_start(fake_clock);
    for (uint32_t v : c.readings) {
        fake.counter[2].value = int32_t(v);
        cycle();
    }
    std::vector<uint32_t> events;
    for (int32_t v : event_values(counter[2])) events.push_back(uint32_t(v));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(counter[2].next_limit, c.next_limit);
}

INSTANTIATE_TEST_SUITE_P(Sequences, CounterStep, ::testing::ValuesIn(kCounter), name_of());

TEST_F(Refresh, CounterRolloverAndOffline) {
    test_settings.counter[0].enabled = 1;
    test_settings.counter[0].limit = 10;
    fake.counter[0].value = -6;  // 4294967290; the first limit wraps to 4
    obj_refresh_start(fake_clock);

    fake.counter[0].value = 10;  // lower than before: ROLLOVER, and the steps start from here
    cycle();
    EXPECT_EQ(counter[0].event_count, 0u);
    EXPECT_EQ(counter[0].flags, OBJ_ONLINE | OBJ_ROLLOVER);
    EXPECT_EQ(counter[0].next_limit, 20u);

    fake.counter[0].value = 25;  // the source rewrites the flags: ROLLOVER is gone
    cycle();
    ASSERT_EQ(counter[0].event_count, 1u);
    EXPECT_EQ(counter[0].events[0].flags, uint32_t(OBJ_ONLINE));
    EXPECT_EQ(counter[0].next_limit, 30u);

    fake.counter[0].flags = 0;
    for (int32_t v : {50, 0}) {  // offline: no event; even a lower reading leaves the limit
        fake.counter[0].value = v;
        cycle();
    }
    EXPECT_EQ(counter[0].event_count, 1u);
    EXPECT_EQ(counter[0].next_limit, 30u);
    EXPECT_EQ(counter[0].flags, OBJ_ROLLOVER);
}

// A counter whose source fails at the start reads as failed from then on; its steps count from its first
// valid reading, which makes no event however far it is from the failed one.
TEST_F(Refresh, CounterStepsStartAtTheFirstValidReading) {
    test_settings.counter[1].enabled = 1;
    test_settings.counter[1].limit = 100;
    fake.counter[1].flags = 0;
    obj_refresh_start(fake_clock);
    EXPECT_EQ(counter[1].flags, 0);
    cycle();
    EXPECT_EQ(counter[1].flags, 0);
    fake.counter[1].flags = OBJ_ONLINE;
    fake.counter[1].value = 5000;
    cycle();
    EXPECT_EQ(counter[1].event_count, 0u);
    EXPECT_EQ(counter[1].next_limit, 5100u);
    fake.counter[1].value = 5101;
    cycle();
    EXPECT_EQ(event_values(counter[1]), (std::vector<int32_t>{5101}));
}

// Binary inputs 0 (class 3) and 3 (class 1) toggle in every cycle.
class Report : public Refresh {
  protected:
    void SetUp() override {
        Refresh::SetUp();
        static char one[] = "1", three[] = "3";
        test_settings.bin[0].enabled = test_settings.bin[3].enabled = 1;
        test_settings.bin[0].event_class = three;
        test_settings.bin[3].event_class = one;
        obj_store_init(&test_settings);
        obj_refresh_start(fake_clock);
    }
    void toggle() {
        fake.bin[0].value ^= 1;
        fake.bin[3].value ^= 1;
        cycle();
    }
};

TEST_F(Report, OnlyEnabledClassesInClassOrder) {
    toggle();
    EXPECT_EQ(report(), "");  // no class enabled: events accumulate
    class_records[3].unsol_enabled = 1;
    class_records[1].unsol_enabled = 1;
    toggle();
    std::string r = report();
    ASSERT_EQ(r.size(), 3u * 40 - 1);                  // two headers with two events each
    EXPECT_EQ(r.substr(0, 18), "02 02 17 02 03 81 ");  // class 1 first, though its point comes later
    EXPECT_EQ(r.substr(60, 18), "02 02 17 02 00 81 ");
    EXPECT_EQ(bin[0].sent_count, 2u);
    EXPECT_EQ(bin[3].sent_count, 2u);
}

TEST_F(Report, NoReportWhileEventsAwaitConfirmation) {
    class_records[1].unsol_enabled = 1;
    toggle();
    EXPECT_EQ(report().substr(0, 11), "02 02 17 01");
    toggle();
    EXPECT_EQ(report(), "");  // stored, not reported
    EXPECT_EQ(bin[3].event_count, 2u);
    obj_remove_sent_events();
    toggle();
    EXPECT_EQ(report().substr(0, 11), "02 02 17 02");  // the held event and the new one
}

TEST_F(Report, HoldUntilClassHasEnoughEvents) {
    test_settings.hold_events = 1;
    test_settings.class_events[1] = 3;
    class_records[1].unsol_enabled = 1;
    toggle();
    toggle();
    EXPECT_EQ(report(), "");
    toggle();
    EXPECT_EQ(report().substr(0, 11), "02 02 17 03");
}

// A report stops before the first point that does not fit; that point's events wait for the next one.
TEST_F(Refresh, ReportWithinOneResponse) {
    obj_refresh_start(fake_clock);
    for (int k = 0; k < NUM_ANALOG; k++) {
        class_records[2].member[OBJ_MEMBER_ANALOG + k] = 1;
        for (int32_t j = 0; j < 100; j++) add_event(analog[k].events, &analog[k].event_count, j, OBJ_ONLINE);
    }
    class_records[2].unsol_enabled = 1;
    cycle();
    EXPECT_EQ(report_length(), 4 + 100 * 12);  // two points would exceed 2046 bytes
    EXPECT_EQ(analog[0].sent_count, 100u);
    EXPECT_EQ(analog[1].sent_count, 0u);
    obj_remove_sent_events();
    cycle();
    EXPECT_EQ(report_length(), 4 + 100 * 12);
    EXPECT_EQ(analog[1].sent_count, 100u);
}

// The worker's cycles and the application's encode, confirm and count run on the same store at once
// (run under the thread sanitizer): each header's count agrees with its objects, and no event is
// delivered twice.
TEST_F(Refresh, WorkerAndReaderShareTheStore) {
    for (auto& b : test_settings.bin) b.enabled = 1;
    for (auto& f : fake.bin) f.toggles = true;
    obj_refresh_start(fake_clock);
    std::thread worker([this] {
        for (int i = 0; i < 300; i++) obj_refresh_cycle(fake_clock);
    });
    uint32_t delivered = 0;
    for (int i = 0; i < 300; i++) {
        test_buffer b;
        obj_unmark_sent_events();
        int32_t n = int32_t(obj_events_bin_inputs(b.w, 0, 3, 0, 2));
        for (int32_t p = 0; p < n;) {
            uint32_t count = b.bytes[p + 3];
            delivered += count;
            p += 4 + int32_t(count) * 8;
            ASSERT_LE(p, n);
        }
        obj_class_event_count(1);
        obj_remove_sent_events();
    }
    worker.join();
    uint32_t remaining = 0;
    for (auto& p : bin) remaining += p.event_count;
    EXPECT_LE(delivered + remaining, 4u * 300);
    EXPECT_GT(delivered + remaining, 0u);
}

}  // namespace
