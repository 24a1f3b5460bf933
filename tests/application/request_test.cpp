// The request dispatch: replies, counters and log lines of every function code, the application
// confirmation, the solicited and unsolicited confirmations, and the held READ.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "app_fixture.h"
#include "tests/support/messages.h"

namespace {

struct dispatch_case {
    const char* name;
    int first_code, last_code;
    std::string reply;  // empty: nothing is sent
    int counter;        // the one counter that grows, or -1
    int level;
    const char* log;  // printf format with the code
};

const std::string kResponse = empty_response(5);
const std::string kRefused = empty_response(5, IIN_NO_FUNC_CODE_SUPPORT);

const dispatch_case kDispatch[] = {
    {"confirm", 0, 0, "", -1, LOG_DEBUG, "requested function CONFIRM"},
    {"read", 1, 1, kResponse, STAT_TX_RESPONSE, LOG_DEBUG, "requested function READ"},
    {"write", 2, 2, kResponse, STAT_TX_RESPONSE, LOG_DEBUG, "requested function WRITE"},
    {"select", 3, 3, kResponse, STAT_TX_RESPONSE, LOG_DEBUG, "requested function SELECT"},
    // Without a selection: OBJECT_UNKNOWN, and a notice after the first line.
    {"operate", 4, 4, empty_response(5, IIN_OBJECT_UNKNOWN), STAT_TX_RESPONSE, LOG_DEBUG,
     "requested function OPERATE"},
    {"direct_operate", 5, 5, kResponse, STAT_TX_RESPONSE, LOG_DEBUG, "requested function DIRECT OPERATE"},
    {"direct_operate_no_response", 6, 6, "", -1, LOG_DEBUG, "requested function DIRECT OPERATE NO RESPONSE"},
    {"unsupported_7_to_19", 7, 19, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted unsupported function (code 0x%02X)"},
    {"enable_unsolicited", 20, 20, kResponse, STAT_TX_RESPONSE, LOG_DEBUG,
     "requested function ENABLE UNSOLICITED"},
    {"disable_unsolicited", 21, 21, kResponse, STAT_TX_RESPONSE, LOG_DEBUG,
     "requested function DISABLE UNSOLICITED"},
    {"unsupported_22", 22, 22, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted unsupported function (code 0x%02X)"},
    // Received at time 0: the delay is capped.
    {"delay_measure", 23, 23, "C5 81 00 00 34 02 07 01 FF FF", STAT_TX_RESPONSE, LOG_DEBUG,
     "requested function DELAY MEASURE"},
    {"record_current_time", 24, 24, kResponse, STAT_TX_RESPONSE, LOG_DEBUG,
     "requested function RECORD CURRENT TIME"},
    {"unsupported_25_to_33", 25, 33, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted unsupported function (code 0x%02X)"},
    {"unknown_34_to_128", 34, 128, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted unknown function (code 0x%02X)"},
    {"response_codes", 129, 131, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted useless function (code 0x%02X means response, not request)"},
    {"unknown_132_to_255", 132, 255, kRefused, STAT_RX_UNKNOWN_FUNCTION, LOG_NOTICE,
     "requsted unknown function (code 0x%02X)"},
};

class Dispatch : public AppTest, public testing::WithParamInterface<dispatch_case> {};

TEST_P(Dispatch, RepliesCountsAndLogs) {
    const dispatch_case& k = GetParam();
    for (int code = k.first_code; code <= k.last_code; code++) {
        counters.clear();
        log_clear();
        char req[16];
        snprintf(req, sizeof req, code >= 128 ? "C5 %02X 00 00" : "C5 %02X", code);
        request(req);
        std::vector<std::string> expected;
        if (!k.reply.empty()) expected.push_back(k.reply);
        EXPECT_EQ(sent(), expected) << "code " << code;
        uint32_t total = 0;
        for (uint32_t n : counters) total += n;
        EXPECT_EQ(total, k.counter < 0 ? 0u : 1u) << "code " << code;
        if (k.counter >= 0) {
            EXPECT_EQ(counters[k.counter], 1u) << "code " << code;
        }
        char text[128];
        snprintf(text, sizeof text, k.log, code);
        const std::vector<log_line> logged = log_records();
        ASSERT_EQ(logged.size(), code == FC_OPERATE ? 2u : 1u) << "code " << code;
        // The trace of a served request comes after its reply, and so after the handler's notices.
        EXPECT_EQ(logged.back().level, k.level) << "code " << code;
        EXPECT_EQ(logged.back().text, text) << "code " << code;
    }
}

INSTANTIATE_TEST_SUITE_P(FunctionCodes, Dispatch, testing::ValuesIn(kDispatch), name_of());

TEST(DispatchTable, CoversEveryCodeOnce) {
    int seen[256] = {};
    for (const auto& k : kDispatch)
        for (int code = k.first_code; code <= k.last_code; code++) seen[code]++;
    for (int code = 0; code < 256; code++) EXPECT_EQ(seen[code], 1) << code;
}

// Two events of binary input 1, a member of class 1.
void class_1_events() {
    class_records[1].member[OBJ_MEMBER_BIN + 1] = 1;
    obj_bin_input& p = input_values.bin_inputs[1];
    add_event(p.events, &p.event_count, 1, OBJ_ONLINE, 0x0123456789AB);
    add_event(p.events, &p.event_count, 0, OBJ_ONLINE, 0x0123456789AC);
}
constexpr const char* kClass1Objects = "02 02 17 02 01 81 AB 89 67 45 23 01 01 01 AC 89 67 45 23 01";

TEST_F(AppTest, ConfirmationOfAConRequestPrecedesTheResponse) {
    class_1_events();
    request("E3 01 3C 01 06");
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "C3 00 02 00");  // IIN of the moment: class 1 events waiting
    EXPECT_EQ(out[1].substr(0, 11), "C3 81 02 00");
    EXPECT_EQ(counters[STAT_TX_CONFIRM], 1u);
    EXPECT_EQ(counters[STAT_TX_RESPONSE], 1u);
}

TEST_F(AppTest, RefusalCarriesNoClassOrTimeBits) {
    class_1_events();
    settings.time_sync = 1;
    request("C5 30");
    EXPECT_EQ(sent(), std::vector<std::string>{empty_response(5, IIN_NO_FUNC_CODE_SUPPORT)});
}

TEST_F(AppTest, ClassZeroReadCarriesClassBitsAndAwaitsNothing) {
    class_1_events();
    request(read_class(1, 0));
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 26), "C1 81 02 00 01 02 00 00 03");
    EXPECT_EQ(c.sol_waiting, 0);
}

TEST_F(AppTest, NeedTimeBitUntilTheTimeIsWritten) {
    request("C1 01");
    settings.time_sync = 1;
    request("C2 01");
    need_time = false;
    request("C3 01");
    EXPECT_EQ(sent(), (std::vector<std::string>{empty_response(1), empty_response(2, IIN_NEED_TIME),
                                                empty_response(3)}));
}

TEST_F(AppTest, FragmentsThatAreNoRequestAreIgnored) {
    request("");
    request("C0");
    std::vector<uint8_t> big(APP_REQUEST_MAX + 1, 0);
    big[0] = 0xC0;
    big[1] = FC_READ;
    app_handle_request(&c, big.data(), int32_t(big.size()), 100, 0);
    EXPECT_TRUE(sent().empty());
    for (uint32_t n : counters) EXPECT_EQ(n, 0u);
}

TEST_F(AppTest, ResponseIinIsNotExamined) {
    request("C2 81");  // a response code without its IIN bytes
    EXPECT_EQ(sent(), (std::vector<std::string>{empty_response(2, IIN_NO_FUNC_CODE_SUPPORT)}));
}

// A request is a fragment of its own: one without FIR or FIN is dropped and counted, whatever it asks.
TEST_F(AppTest, FragmentWithoutFirOrFinIsDropped) {
    for (const char* r : {"05 01", "85 01 3C 01 06",
                          "45 05 0C 01 28 01 00 00 00 03 01 00 00 00 00 00 00 00 00 00", "A5 01", "15 00"}) {
        counters.clear();
        log_clear();
        request(r);
        EXPECT_TRUE(sent().empty()) << r;
        EXPECT_EQ(counters[STAT_RX_UNKNOWN_FUNCTION], 1u) << r;
    }
    EXPECT_EQ(outputs_set[0].count, 0);
}

TEST_F(AppTest, ReadWithEventsAsksForConfirmation) {
    class_1_events();
    settings.confirm_timeout = 5;
    request(read_class(4, 1), 100);
    // CON set; the class 1 bit is clear: the response carries the class's events.
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("E4 81 00 00 ") + kClass1Objects});
    EXPECT_EQ(c.sol_waiting, 1);
    EXPECT_EQ(c.sol_sequence, 4);
    EXPECT_EQ(c.sol_deadline, 106);  // at least 5 s: second 100 may be nearly over
    EXPECT_EQ(input_values.bin_inputs[1].sent_count, 2u);
}

struct confirm_case {
    const char* name;
    uint32_t confirm_timeout;
    std::string confirm;  // request after the READ, or empty
    int32_t tick;         // then app_confirm_timeout at this second, or 0
    bool waiting;
    uint32_t events, sent;
    bool timeout_logged;
};

// After a READ of class 1 with SEQ 4 at second 100, with two class 1 events.
const confirm_case kConfirms[] = {
    {"right_seq_removes_events", 5, app_confirm(4), 0, false, 0, 0, false},
    {"wrong_seq_ignored", 5, app_confirm(5), 0, true, 2, 2, false},
    {"uns_set_ignored", 5, app_confirm(4, true), 0, true, 2, 2, false},
    {"before_deadline", 5, "", 105, true, 2, 2, false},
    {"deadline_unmarks", 5, "", 106, false, 2, 0, true},
    // 0 waits the default of 5 s, so that a confirming master gets each event once.
    {"timeout_0_waits_5_s", 0, "", 105, true, 2, 2, false},
    {"timeout_0_confirmed_in_time", 0, app_confirm(4), 105, false, 0, 0, false},
    {"timeout_0_ends_after_5_s", 0, "", 106, false, 2, 0, true},
    {"confirm_after_timeout_ignored", 5, app_confirm(4), 106, false, 2, 0, true},
};

class SolicitedConfirm : public AppTest, public testing::WithParamInterface<confirm_case> {};

TEST_P(SolicitedConfirm, EndsTheWait) {
    const confirm_case& k = GetParam();
    class_1_events();
    settings.confirm_timeout = k.confirm_timeout;
    request(read_class(4, 1), 100);
    if (k.tick) app_confirm_timeout(&c, k.tick);
    if (!k.confirm.empty()) request(k.confirm, 100);
    EXPECT_EQ(c.sol_waiting, k.waiting ? 1 : 0);
    EXPECT_EQ(input_values.bin_inputs[1].event_count, k.events);
    EXPECT_EQ(input_values.bin_inputs[1].sent_count, k.sent);
    bool found = false;
    for (const auto& l : log_records())
        if (l.level == LOG_NOTICE && l.text == "timeout of CONFIRM after solicited response") found = true;
    EXPECT_EQ(found, k.timeout_logged);
    EXPECT_EQ(sent().size(), 1u);  // the READ response only: a confirmation gets no reply
}

INSTANTIATE_TEST_SUITE_P(Confirmations, SolicitedConfirm, testing::ValuesIn(kConfirms), name_of());

// A READ that is answered clears the marks of the response before it; a late confirmation of that
// response must not remove events that a later response marked.
TEST_F(AppTest, AnsweredReadEndsTheEarlierConfirmationWait) {
    class_1_events();
    settings.confirm_timeout = 5;
    request(read_class(4, 1), 100);        // carries the events: waits for SEQ 4
    request("C5 01 01 02 00 00 03", 100);  // static data only
    EXPECT_EQ(c.sol_waiting, 0);
    input_values.bin_inputs[1].sent_count = 2;  // marked since, as by an unsolicited report
    request(app_confirm(4), 100);
    EXPECT_EQ(input_values.bin_inputs[1].event_count, 2u);
}

TEST_F(AppTest, AcceptedSolicitedConfirmUnblocksUnsolicited) {
    const struct {
        unsol_status before, after;
        bool notice;
    } kStates[] = {{UNSOL_BLOCKED, UNSOL_IDLE, true},
                   {UNSOL_YIELDED, UNSOL_IDLE, true},
                   {UNSOL_RESEND, UNSOL_RESEND, false}};
    for (const auto& k : kStates) {
        clear_store();
        class_1_events();
        request(read_class(4, 1));
        c.unsol_state = k.before;
        c.unsol_data = static_cast<uint8_t*>(malloc(4));
        c.unsol_length = 4;
        log_clear();
        request(app_confirm(4));
        EXPECT_EQ(c.unsol_state, k.after) << k.before;
        EXPECT_EQ(c.unsol_data == nullptr, k.notice) << k.before;
        const std::vector<log_line> logged = log_records();
        EXPECT_EQ(logged.size() == 2 &&
                      logged[0].text == "unsolicited unblocked after successful solicited CONFIRM",
                  k.notice)
            << k.before;
        free(c.unsol_data);
        c.unsol_data = nullptr;
    }
}

// An unsolicited response with SEQ 3 awaits its confirmation; its events are marked as sent.
void unsolicited_outstanding(struct app_context& c) {
    class_1_events();
    input_values.bin_inputs[1].sent_count = 2;
    c.unsol_sequence = 3;
    c.unsol_state = UNSOL_WAIT_CONFIRM;
    c.unsol_data = static_cast<uint8_t*>(malloc(20));
    c.unsol_length = 20;
}

TEST_F(AppTest, UnsolicitedConfirmNeedsUnsAndItsSeq) {
    const struct {
        std::string confirm;
        bool accepted;
    } kCases[] = {{app_confirm(3, true), true}, {app_confirm(4, true), false}, {app_confirm(3), false}};
    for (const auto& k : kCases) {
        clear_store();
        free(c.unsol_data);
        unsolicited_outstanding(c);
        request(k.confirm);
        EXPECT_EQ(c.unsol_state, k.accepted ? UNSOL_IDLE : UNSOL_WAIT_CONFIRM) << k.confirm;
        EXPECT_EQ(c.unsol_data == nullptr, k.accepted) << k.confirm;
        EXPECT_EQ(input_values.bin_inputs[1].event_count, k.accepted ? 0u : 2u) << k.confirm;
    }
    EXPECT_TRUE(sent().empty());
}

// Runs one pass's take of the held READ; true when one was answered.
bool answer_held(struct app_context& c) {
    uint8_t buf[APP_REQUEST_MAX];
    int32_t n = app_take_held_read(&c, buf);
    if (n > 0) app_handle_request(&c, buf, n, 100, 0);
    return n > 0;
}

TEST_F(AppTest, HeldReadIsAnsweredAfterTheUnsolicitedConfirm) {
    unsolicited_outstanding(c);
    request(read_class(1, 1));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(answer_held(c));  // still awaiting the unsolicited confirmation
    request(app_confirm(3, true));
    EXPECT_EQ(c.held_read, 1);  // a CONFIRM leaves the held READ in place
    class_1_events();           // events arrived after the confirmation removed the sent ones
    EXPECT_TRUE(answer_held(c));
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("E1 81 00 00 ") + kClass1Objects});
    EXPECT_FALSE(answer_held(c));
}

TEST_F(AppTest, HeldReadIsAnsweredAfterTheUnsolicitedTimeout) {
    unsolicited_outstanding(c);
    request(read_class(1, 1));
    c.unsol_state = UNSOL_YIELDED;  // the unsolicited thread gave up in favour of the READ
    free(c.unsol_data);
    c.unsol_data = nullptr;
    EXPECT_TRUE(answer_held(c));
    // The unconfirmed unsolicited events are offered again.
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("E1 81 00 00 ") + kClass1Objects});
    EXPECT_EQ(c.unsol_state, UNSOL_IDLE);
}

TEST_F(AppTest, OtherRequestDiscardsTheHeldRead) {
    unsolicited_outstanding(c);
    request(read_class(1, 1));
    request("C2 02");
    EXPECT_EQ(sent(), std::vector<std::string>{empty_response(2)});
    c.unsol_state = UNSOL_YIELDED;
    EXPECT_FALSE(answer_held(c));
}

TEST_F(AppTest, SecondHeldReadReplacesTheFirst) {
    unsolicited_outstanding(c);
    request(read_class(1, 0));
    request(read_class(2, 0));
    EXPECT_TRUE(sent().empty());
    c.unsol_state = UNSOL_YIELDED;
    EXPECT_TRUE(answer_held(c));
    EXPECT_FALSE(answer_held(c));
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 2), "C2");
}

TEST_F(AppTest, ReadEndsAnUnsolicitedExchangeThatAwaitsNoConfirm) {
    for (unsol_status s : {UNSOL_RESEND, UNSOL_BLOCKED, UNSOL_YIELDED}) {
        clear_store();
        free(c.unsol_data);
        unsolicited_outstanding(c);
        c.unsol_state = s;
        c.unsol_retries = 2;
        request(read_class(1, 1));
        EXPECT_EQ(sent(), std::vector<std::string>{std::string("E1 81 00 00 ") + kClass1Objects}) << s;
        EXPECT_EQ(c.unsol_state, UNSOL_IDLE) << s;
        EXPECT_EQ(c.unsol_retries, 0u) << s;
        EXPECT_EQ(c.unsol_data, nullptr) << s;
    }
}

}  // namespace

namespace {

TEST_F(AppTest, MessageNeverExceedsOneFragment) {
    static uint8_t data[OBJ_DATA_MAX + 1];
    app_send_message(&c, 0x17, 1, 1, app_message{0x0102, FC_UNSOLICITED_RESPONSE, data, OBJ_DATA_MAX});
    app_send_message(&c, 0, 0, 0, app_message{0, FC_RESPONSE, data, OBJ_DATA_MAX + 1});
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), size_t(3 * (APP_HEADER_SIZE + OBJ_DATA_MAX) - 1));
    EXPECT_EQ(out[0].substr(0, 11), "F7 82 02 01");  // SEQ cut to 4 bits
    const std::vector<log_line> logged = log_records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LOG_ERR);
    EXPECT_EQ(logged[0].text.rfind("app_send_message - cannot write fifo: ", 0), 0u);
}

TEST_F(AppTest, FailedWriteIsLogged) {
    c.response_fd = -1;
    request("C1 01");
    const std::vector<log_line> logged = log_records();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, LOG_ERR);
    EXPECT_EQ(logged[0].text, "app_send_message - cannot write fifo: Bad file descriptor");
    EXPECT_EQ(counters[STAT_TX_RESPONSE], 1u);  // the message is lost, the states go on
}

}  // namespace

namespace {

// IIN2.3 from the first dropped event until the master has read and confirmed events of the full
// buffer, or has had an integrity poll answered (the point here is in no class, so no class poll would
// ever empty its buffer); other READs, or a confirmation whose response did not take them, leave it.
TEST_F(AppTest, EventBufferOverflowLastsUntilConfirmedRoomOrAnIntegrityPoll) {
    auto overflow = [] {
        for (int32_t j = 0; j < 101; j++)
            (void)obj_append_event(obj_buffer_of(BUF_BIN, 3), obj_event{j % 2, OBJ_ONLINE, 0, 0});
    };
    overflow();
    request("C2 01 0A 02 06");  // no events: nothing to confirm
    request(app_confirm(2));
    request("C3 01 01 02 06");
    std::vector<std::string> s = sent();
    ASSERT_EQ(s.size(), 2u);
    for (const std::string& m : s) EXPECT_EQ(m.substr(6, 5), "00 08") << m;

    request("C4 01 02 01 06");  // the events, confirmed below
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, 11), "E4 81 00 08");
    request(app_confirm(4));
    request("C5 01 01 02 06");
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, 11), "C5 81 00 00");

    overflow();
    request("C6 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06");
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, 11), "C6 81 00 00") << "an integrity poll must not ask for another";
}

}  // namespace

namespace {

// Broadcasts: never answered, executed when their function needs no reply, and reported with
// ALL_STATIONS by the next response; one to 0xFFFE until the master confirms a response that did.
struct broadcast_step {
    const char* request;
    uint8_t destination;
    const char* response;  // null: nothing is sent
};

struct broadcast_case {
    const char* name;
    std::vector<broadcast_step> steps;
    int drives;        // set calls of output 0
    unsigned enabled;  // bit c: class c enabled for unsolicited responses afterwards
};

#define CROB_ON_0 "0C 01 28 01 00 00 00 03 01 00 00 00 00 00 00 00 00 00"  // index 0, LATCH_ON, status 0
#define CROB_ON_1 "0C 01 28 01 00 01 00 03 01 00 00 00 00 00 00 00 00 00"  // index 1
constexpr uint8_t kOwn = DEST_OUTSTATION, kFffd = DEST_BROADCAST_NO_CONFIRM, kFffe = DEST_BROADCAST_CONFIRM,
                  kFfff = DEST_BROADCAST_OPTIONAL;

const broadcast_case kBroadcasts[] = {
    {"read_not_answered_then_reported_once",
     {{"C1 01 3C 01 06", kFfff, nullptr}, {"C2 01", kOwn, "C2 81 01 00"}, {"C3 01", kOwn, "C3 81 00 00"}},
     0,
     0},
    {"direct_operate_not_executed",
     {{"C1 05 " CROB_ON_0, kFfff, nullptr}, {"C2 01", kOwn, "C2 81 01 00"}},
     0,
     0},
    {"direct_operate_no_response_executed",
     {{"C1 06 " CROB_ON_0, kFffd, nullptr}, {"C2 02", kOwn, "C2 81 01 00"}, {"C3 02", kOwn, "C3 81 00 00"}},
     1,
     0},
    {"con_gets_no_confirm", {{"E1 14 3C 02 06", kFfff, nullptr}, {"C2 01", kOwn, "C2 81 01 00"}}, 0, 0x2},
    {"select_not_executed",
     {{"C1 03 " CROB_ON_0, kFfff, nullptr},
      {"C2 04 " CROB_ON_0, kOwn, "C2 81 01 02 0C 01 28 01 00 00 00 03 01 00 00 00 00 00 00 00 00 02"}},
     0,
     0},
    {"refused_function_not_answered", {{"C1 0D", kFfff, nullptr}, {"C2 01", kOwn, "C2 81 01 00"}}, 0, 0},
    {"confirm_required_until_confirmed",
     {{"C1 15 3C 02 06", kFffe, nullptr},
      {"C2 01", kOwn, "E2 81 01 00"},
      {"C3 02", kOwn, "E3 81 01 00"},  // the READ's response was not confirmed
      {"C3 00", kOwn, nullptr},
      {"C4 01", kOwn, "C4 81 00 00"}},
     0,
     0},
    {"confirm_of_another_response_keeps_it",
     {{"C1 15 3C 02 06", kFffe, nullptr},
      {"C2 01", kOwn, "E2 81 01 00"},
      {"C1 00", kOwn, nullptr},
      {"C3 01", kOwn, "E3 81 01 00"}},
     0,
     0},
    // A broadcast leaves the request kept for a repeat, and its answer, as they were.
    {"repeat_answered_as_before",
     {{"C2 05 " CROB_ON_0, kOwn, "C2 81 00 00 " CROB_ON_0},
      {"C3 06 " CROB_ON_1, kFffd, nullptr},
      {"C2 05 " CROB_ON_0, kOwn, "C2 81 00 00 " CROB_ON_0}},
     1,
     0},
    {"later_broadcast_replaces",
     {{"C1 15 3C 02 06", kFffe, nullptr},
      {"C1 15 3C 02 06", kFfff, nullptr},
      {"C2 01", kOwn, "C2 81 01 00"},
      {"C3 01", kOwn, "C3 81 00 00"}},
     0,
     0},
};

class Broadcast : public AppTest, public testing::WithParamInterface<broadcast_case> {};

TEST_P(Broadcast, ActedOnNeverAnswered) {
    const broadcast_case& k = GetParam();
    settings.confirm_timeout = 5;
    for (size_t i = 0; i < k.steps.size(); i++) {
        request(k.steps[i].request, 100, k.steps[i].destination);
        std::vector<std::string> expected;
        if (k.steps[i].response) expected.push_back(k.steps[i].response);
        EXPECT_EQ(sent(), expected) << "step " << i;
    }
    EXPECT_EQ(outputs_set[0].count, k.drives);
    unsigned enabled = 0;
    for (uint32_t i = 1; i <= 3; i++) enabled |= unsigned(class_records[i].unsol_enabled) << i;
    EXPECT_EQ(enabled, k.enabled);
}

INSTANTIATE_TEST_SUITE_P(Requests, Broadcast, testing::ValuesIn(kBroadcasts), name_of());

// A response confirmed only for its report of a broadcast carried no events: its confirmation, or the
// end of the wait for it, leaves the events that an unsolicited response marked meanwhile.
TEST_F(AppTest, BroadcastConfirmationLeavesOtherEventsAlone) {
    settings.confirm_timeout = 5;
    for (bool timeout : {false, true}) {
        clear_store();
        class_1_events();
        request("C1 15 3C 02 06", 100, DEST_BROADCAST_CONFIRM);
        request("C2 01 3C 01 06", 100);
        EXPECT_EQ(c.sol_waiting, 1) << timeout;
        input_values.bin_inputs[1].sent_count = 2;  // an unsolicited response took them
        if (timeout)
            app_confirm_timeout(&c, 200);
        else
            request("C2 00", 100);
        EXPECT_EQ(c.sol_waiting, 0) << timeout;
        EXPECT_EQ(input_values.bin_inputs[1].event_count, 2u) << timeout;
        EXPECT_EQ(input_values.bin_inputs[1].sent_count, 2u) << timeout;
        EXPECT_EQ(c.broadcast, timeout ? DEST_BROADCAST_CONFIRM : DEST_OUTSTATION) << timeout;
        (void)sent();
    }
}

}  // namespace
