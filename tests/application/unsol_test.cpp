// Unsolicited responses: the exchange driven by a fake clock through its time-outs, repeats, blocking
// and yield, the sequence numbers, and ENABLE / DISABLE UNSOLICITED.
#include <syslog.h>

#include "app_fixture.h"
#include "tests/support/messages.h"

namespace {

// Runs the unsolicited exchange without real time: a test hands in a report, calls app_unsol_step
// with seconds of its own choice, and compares the messages sent and the state kept in the context
// c. CONFIRMs and READs are injected as hex requests between the steps, so each can hit a chosen
// state. Reading sent() also empties it, so a later look shows only newer messages. The last table
// covers the requests that switch unsolicited reporting per class.
constexpr const char* kReport = "02 02 17 01 01 81 AB 89 67 45 23 01";

class Unsol : public AppTest {
  protected:
    void report(int32_t now) {
        std::vector<uint8_t> r = from_hex(kReport);
        app_unsol_report(&c, r.data(), int32_t(r.size()), now);
    }
    // The IIN word of the reply to request, which must be the one message sent.
    uint16_t sent_iin(const std::string& request_hex) {
        request(request_hex);
        std::vector<std::string> out = sent();
        if (out.size() != 1) {
            ADD_FAILURE() << out.size() << " messages";
            return 0xFFFF;
        }
        std::vector<uint8_t> m = from_hex(out[0]);
        return uint16_t(m[2] | m[3] << 8);
    }
    int notices(const char* text) {
        int n = 0;
        for (const auto& l : log_records())
            if (l.level == LOG_NOTICE && l.text == text) n++;
        return n;
    }
};

constexpr const char* kTimeout = "timeout of CONFIRM after unsolicited";
constexpr const char* kBlocking =
    "allowed retries of unsolicited are exhausted, blocking unsolicited messages";

struct timeline_case {
    const char* name;
    uint32_t confirm_timeout, resend_delay, resend_limit;
    const char* sends;  // the seconds at which the response went out
    int blocked_at;
};

const timeline_case kTimelines[] = {
    // A wait of N seconds ends at the second N + 1 after it began (it lasts at least N seconds).
    {"limit_0_sends_once", 2, 3, 0, "0", 3},
    {"limit_2_timeout_5_delay_10", 5, 10, 2, "0 17 34", 40},
    {"delay_0_repeats_at_the_timeout", 2, 0, 1, "0 3", 6},
    {"delays_0_and_timeout_0_of_5_s", 0, 0, 1, "0 6", 12},
};

class Timeline : public Unsol, public testing::WithParamInterface<timeline_case> {};

// The thread steps every 10 ms; two steps a second show what one second can do.
TEST_P(Timeline, RepeatsThenBlocks) {
    const timeline_case& k = GetParam();
    settings.confirm_timeout = k.confirm_timeout;
    settings.resend_delay = k.resend_delay;
    settings.resend_limit = k.resend_limit;
    report(0);
    std::string sends;
    int blocked_at = -1;
    for (int32_t t = 0; t <= 60; t++) {
        for (int step = 0; step < 2; step++) {
            // The step returns true even when blocked, since the exchange is still open; it
            // returns false once idle.
            EXPECT_TRUE(app_unsol_step(&c, t));
            for (const std::string& m : sent()) {
                // Repeats keep the sequence number of the first send, here 1.
                EXPECT_EQ(m, std::string("F1 82 00 00 ") + kReport);
                sends += (sends.empty() ? "" : " ") + std::to_string(t);
            }
            if (blocked_at < 0 && c.unsol_state == UNSOL_BLOCKED) blocked_at = t;
        }
    }
    EXPECT_EQ(sends, k.sends);
    EXPECT_EQ(blocked_at, k.blocked_at);
    EXPECT_EQ(counters[STAT_TX_UNSOLICITED], 1 + k.resend_limit);
    // The time-out notice goes with each repeat; the final time-out logs the blocking notice
    // instead.
    EXPECT_EQ(notices(kTimeout), int(k.resend_limit));
    EXPECT_EQ(notices(kBlocking), 1);
}

INSTANTIATE_TEST_SUITE_P(Unsolicited, Timeline, testing::ValuesIn(kTimelines), name_of());

// From start-up: IIN1.7 in every reply until the master writes it to 0, and after the master's first
// request a null unsolicited response, confirmed like any other, before which no event is reported.
TEST_F(Unsol, RestartIsAnnouncedByANullResponse) {
    c.unsol_null = NULL_WAIT_MASTER;
    device_restart = true;
    reports_held = true;
    settings.confirm_timeout = 2;
    settings.resend_limit = 1;
    EXPECT_FALSE(app_unsol_step(&c, 10)) << "nothing before a master has asked anything";
    request("C1 01 3C 01 06");
    std::vector<std::string> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, 11), "C1 81 80 00");
    EXPECT_TRUE(app_unsol_step(&c, 10));
    EXPECT_EQ(sent(), std::vector<std::string>{"F1 82 80 00"});
    request("C2 01 3C 01 06");  // not held: the null response carries no events
    EXPECT_EQ(sent().size(), 1u);
    app_unsol_step(&c, 13);  // repeated like any unsolicited response
    EXPECT_EQ(sent(), std::vector<std::string>{"F1 82 80 00"});
    EXPECT_TRUE(reports_held);
    request("D1 00");
    EXPECT_FALSE(reports_held);
    EXPECT_EQ(c.unsol_null, NULL_DONE);
    EXPECT_FALSE(app_unsol_step(&c, 20)) << "sent once";
    request("C3 02 50 01 00 07 07 01");  // written to 1: refused, and the bit stays
    request("C4 02 50 01 00 07 07 00");
    EXPECT_EQ(sent(), (std::vector<std::string>{"C3 81 80 04", "C4 81 00 00"}));
}

// A null response that ended unconfirmed (here blocked, then ended by a READ) is sent again when the
// master asks for unsolicited responses, and only then.
TEST_F(Unsol, UnconfirmedNullResponseIsSentAgainOnEnable) {
    c.unsol_null = NULL_WAIT_MASTER;
    device_restart = true;
    reports_held = true;
    settings.confirm_timeout = 1;
    request("C1 01 3C 01 06");
    app_unsol_step(&c, 10);
    app_unsol_step(&c, 12);
    ASSERT_EQ(c.unsol_state, UNSOL_BLOCKED);
    request("C2 01 3C 01 06");
    request("C3 15 3C 02 06");  // DISABLE
    EXPECT_FALSE(app_unsol_step(&c, 13));
    request("C4 14 3C 02 06");
    EXPECT_TRUE(app_unsol_step(&c, 13));
    std::vector<std::string> s = sent();
    ASSERT_EQ(s.size(), 6u);  // four responses and two null responses
    EXPECT_EQ(s[1], "F1 82 80 00");
    EXPECT_EQ(s[5], "F2 82 80 00");
    request("D2 00");
    EXPECT_FALSE(reports_held);
}

TEST_F(Unsol, SequenceRunsFrom1To15Then0) {
    std::string controls;
    for (int i = 1; i <= 17; i++) {
        report(0);
        std::vector<std::string> out = sent();
        ASSERT_EQ(out.size(), 1u);
        controls += out[0].substr(0, 3);
        char confirm[8];
        // D sets the first, final and unsolicited bits, and the low digit must match the number
        // just sent for the exchange to end. Without this CONFIRM the next report could not start
        // from idle.
        snprintf(confirm, sizeof confirm, "D%X 00", c.unsol_sequence);
        request(confirm);
        EXPECT_EQ(c.unsol_state, UNSOL_IDLE) << i;
        EXPECT_FALSE(app_unsol_step(&c, 100)) << i;  // idle: nothing to do but wait for a report
    }
    EXPECT_EQ(controls, "F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF F0 F1 ");
    EXPECT_TRUE(sent().empty());
}

TEST_F(Unsol, RepeatCarriesTheIinOfTheFirstSend) {
    settings.time_sync = 1;
    settings.resend_limit = 1;
    settings.confirm_timeout = 2;
    class_records[1].member[OBJ_MEMBER_BIN] = 1;
    obj_bin_input& p = input_values.bin_inputs[0];
    // The waiting class 1 event gives 02 and the missing time 10, together the 12 expected below.
    // Both causes are removed before the repeat, which must still show them.
    add_event(p.events, &p.event_count, 1, OBJ_ONLINE, 1);
    report(0);
    clear_store();
    need_time = false;
    app_unsol_step(&c, 3);
    std::string first = std::string("F1 82 12 00 ") + kReport;
    EXPECT_EQ(sent(), (std::vector<std::string>{first, first}));
}

TEST_F(Unsol, ConfirmDuringTheResendDelayIsIgnored) {
    settings.confirm_timeout = 2;
    settings.resend_delay = 5;
    settings.resend_limit = 1;
    report(0);
    app_unsol_step(&c, 3);
    ASSERT_EQ(c.unsol_state, UNSOL_RESEND);
    request(app_confirm(1, true));
    EXPECT_EQ(c.unsol_state, UNSOL_RESEND);
    app_unsol_step(&c, 8);
    EXPECT_EQ(sent().size(), 1u);
    app_unsol_step(&c, 9);
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("F1 82 00 00 ") + kReport});
    request(app_confirm(1, true));
    EXPECT_EQ(c.unsol_state, UNSOL_IDLE);
    EXPECT_EQ(c.unsol_data, nullptr);
}

TEST_F(Unsol, ReadDuringResendOrBlockedIsAnsweredAtOnce) {
    settings.confirm_timeout = 2;
    settings.resend_delay = 5;
    for (uint32_t limit : {1u, 0u}) {  // the time-out leads to RESEND, then to BLOCKED
        settings.resend_limit = limit;
        clear_store();
        class_records[1].member[OBJ_MEMBER_BIN] = 1;
        obj_bin_input& p = input_values.bin_inputs[0];
        add_event(p.events, &p.event_count, 1, OBJ_ONLINE, 0x0123456789AB);
        p.sent_count = 1;  // carried by the unsolicited response
        report(0);
        app_unsol_step(&c, 3);
        EXPECT_EQ(c.unsol_state, limit ? UNSOL_RESEND : UNSOL_BLOCKED);
        (void)sent();
        request(read_class(3, 1));
        EXPECT_EQ(sent(), std::vector<std::string>{"E3 81 00 00 02 02 17 01 00 81 AB 89 67 45 23 01"})
            << limit;
        EXPECT_EQ(c.unsol_state, UNSOL_IDLE) << limit;
        EXPECT_FALSE(app_unsol_step(&c, 100)) << limit;  // no repeat after the READ
    }
}

TEST_F(Unsol, TimeoutYieldsToAHeldRead) {
    settings.confirm_timeout = 2;
    settings.resend_limit = 3;
    report(0);
    (void)sent();
    request(read_class(4, 0));
    EXPECT_TRUE(sent().empty());
    app_unsol_step(&c, 2);
    EXPECT_EQ(c.unsol_state, UNSOL_WAIT_CONFIRM);
    app_unsol_step(&c, 3);
    EXPECT_EQ(c.unsol_state, UNSOL_YIELDED);
    EXPECT_EQ(c.unsol_data, nullptr);
    EXPECT_EQ(c.unsol_retries, 0u);
    EXPECT_EQ(notices(kTimeout), 0);
    app_unsol_step(&c, 30);
    EXPECT_TRUE(sent().empty());  // no repeat
    uint8_t buf[APP_REQUEST_MAX];
    int32_t n = app_take_held_read(&c, buf);
    ASSERT_GT(n, 0);
    app_handle_request(&c, buf, n, 30, 0);
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 11), "C4 81 00 00");
    EXPECT_EQ(c.unsol_state, UNSOL_IDLE);
}

// However long the confirmation time-out, a READ waits behind the unsolicited response 2 s at most
// (to the end of the second 2 s after it); a repeat of the READ does not lengthen that.
TEST_F(Unsol, HeldReadWaitsAtMostTwoSeconds) {
    settings.confirm_timeout = 600;
    class_records[1].member[OBJ_MEMBER_BIN] = 1;
    obj_bin_input& p = input_values.bin_inputs[0];
    add_event(p.events, &p.event_count, 1, OBJ_ONLINE, 0x0123456789AB);
    p.sent_count = 1;  // carried by the unsolicited response
    report(100);
    (void)sent();
    request(read_class(3, 1), 100);
    request(read_class(4, 1), 102);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_unsol_deadline(&c), deadline_at_second(103));
    app_unsol_step(&c, 102);
    EXPECT_EQ(c.unsol_state, UNSOL_WAIT_CONFIRM);
    app_unsol_step(&c, 103);
    EXPECT_EQ(c.unsol_state, UNSOL_YIELDED);
    uint8_t buf[APP_REQUEST_MAX];
    int32_t n = app_take_held_read(&c, buf);
    ASSERT_GT(n, 0);
    app_handle_request(&c, buf, n, 103, 0);
    // The later READ, with the event that the unconfirmed unsolicited response carried.
    EXPECT_EQ(sent(), std::vector<std::string>{"E4 81 00 00 02 02 17 01 00 81 AB 89 67 45 23 01"});
    EXPECT_EQ(c.unsol_state, UNSOL_IDLE);
}

// DISABLE UNSOLICITED of a class that the outstanding response carries ends its wait: the response stays
// unconfirmed and its events are kept to be offered again. A class it does not carry changes nothing.
TEST_F(Unsol, DisableOfAClassInFlightEndsTheWait) {
    settings.confirm_timeout = 600;
    for (uint32_t k = 1; k <= 3; k++) class_records[k].unsol_enabled = 1;
    class_records[1].member[OBJ_MEMBER_BIN] = 1;
    obj_bin_input& p = input_values.bin_inputs[0];
    add_event(p.events, &p.event_count, 1, OBJ_ONLINE, 0x0123456789AB);
    p.sent_count = 1;
    report(100);
    (void)sent();
    request("C2 15 3C 03 06");  // class 2
    EXPECT_EQ(c.unsol_state, UNSOL_WAIT_CONFIRM);
    request("C3 15 3C 02 06");  // class 1
    EXPECT_EQ(c.unsol_state, UNSOL_IDLE);
    EXPECT_EQ(p.sent_count, 0u);
    EXPECT_EQ(p.event_count, 1u);
    EXPECT_EQ(notices("unsolicited response left unconfirmed after DISABLE UNSOLICITED"), 1);
    request(app_confirm(1, true));  // too late: nothing is removed
    EXPECT_EQ(p.event_count, 1u);
    EXPECT_EQ(sent(), (std::vector<std::string>{empty_response(2), empty_response(3, IIN_CLASS_1_EVENTS)}));
}

// An unsolicited response reports a broadcast as a solicited one would: one to 0xFFFF with the first
// response only, one to 0xFFFE (here a DISABLE of class 3, acted on) until an unsolicited response that
// carried it is confirmed, a repeat included.
TEST_F(Unsol, BroadcastIsReportedByTheNextUnsolicitedResponse) {
    settings.confirm_timeout = 2;
    settings.resend_limit = 1;
    request("C1 15 3C 04 06", 100, DEST_BROADCAST_OPTIONAL);
    report(0);
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("F1 82 01 00 ") + kReport});
    request(app_confirm(1, true));
    EXPECT_EQ(sent_iin(read_class(2, 0)), 0);
    request("C3 15 3C 04 06", 100, DEST_BROADCAST_CONFIRM);
    report(10);
    app_unsol_step(&c, 13);  // the repeat
    EXPECT_EQ(sent(), (std::vector<std::string>{std::string("F2 82 01 00 ") + kReport,
                                                std::string("F2 82 01 00 ") + kReport}));
    request(app_confirm(2, true));
    EXPECT_EQ(sent_iin(read_class(4, 0)), 0);
    EXPECT_EQ(class_records[3].unsol_enabled, 0);
}

struct enable_case {
    const char* name;
    const char* request;
    unsigned before, after;  // bit c: class c enabled
};

// Variations 2 to 4 of group 60 stand for classes 1 to 3, so disabling 3C 03 clears bit 2 and
// turns 0xE into 0xA. Headers before a cut one keep their effect.
const enable_case kEnables[] = {
    {"enable_1_to_3", "C1 14 3C 02 06 3C 03 06 3C 04 06", 0x0, 0xE},
    {"class_0_no_effect", "C1 14 3C 01 06", 0x0, 0x0},
    {"disable_2", "C1 15 3C 03 06", 0xE, 0xA},
    {"other_groups_passed_over", "C1 14 01 02 06 3C 04 06", 0x0, 0x8},
    {"variation_5_no_effect", "C1 14 3C 05 06", 0x0, 0x0},
    {"cut_header_ends_the_walk", "C1 14 3C 02 06 3C 03", 0x0, 0x2},
    {"empty", "C1 15", 0xE, 0xE},
};

class Enable : public AppTest, public testing::WithParamInterface<enable_case> {};

TEST_P(Enable, SwitchesClasses) {
    const enable_case& k = GetParam();
    for (uint32_t i = 1; i <= 3; i++) class_records[i].unsol_enabled = (k.before >> i) & 1;
    request(k.request);
    EXPECT_EQ(sent(), std::vector<std::string>{empty_response(1)});
    unsigned after = 0;
    for (uint32_t i = 0; i <= 3; i++) after |= unsigned(class_records[i].unsol_enabled) << i;
    EXPECT_EQ(after, k.after);
}

INSTANTIATE_TEST_SUITE_P(Unsolicited, Enable, testing::ValuesIn(kEnables), name_of());

}  // namespace
