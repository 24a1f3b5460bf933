// Controls: the SELECT, OPERATE and DIRECT OPERATE walks over control requests, and the
// select-before-operate record through its transitions.
#include <syslog.h>

#include "app_fixture.h"

namespace {

// CROB bodies without their status byte: control code, count, on time, off time.
#define LATCH_ON "03 01 00 00 00 00 00 00 00 00"
// Ten bytes: code, count and four little-endian bytes for each time. The status byte is left out
// because requests carry 00 there while responses carry the result, so each use appends its own.
#define LATCH_OFF "04 01 00 00 00 00 00 00 00 00"
// Both times are 0x64 = 100. The body is well formed, yet the cases expect status 04 for it
// because of its pulse code.
#define PULSE_ON "01 01 64 00 00 00 64 00 00 00"
// One CROB under a header with a 2-byte index prefix: index 0 latch on, index 1 latch off, index 2.
#define CROB_0 "0C 01 28 01 00 00 00 " LATCH_ON
#define CROB_1 "0C 01 28 01 00 01 00 " LATCH_OFF
// NUM_BOUT is 2, so index 2 is the first one with no output behind it.
#define CROB_2 "0C 01 28 01 00 02 00 " LATCH_ON
// Qualifier 17 has a 1-byte count and 1-byte indexes. The first object's status is fixed at 00 but
// the second's is left to the caller, so the macro used alone is a request cut one byte short,
// which the cut-short cases depend on. The argument must be a string literal, since it is joined
// by literal concatenation.
#define TWO_IN_ONE(second_index) "0C 01 17 02 00 " LATCH_ON " 00 " second_index " " LATCH_OFF

// Set calls of each output: "index=last state", space separated.
std::string driven() {
    // Goes by index, not by the order of the calls, and shows just the last state: output 0
    // latched on twice still reads "0=1". The repeat tests therefore look at the count instead.
    std::string s;
    for (int i = 0; i < NUM_BOUT; i++)
        if (outputs_set[i].count > 0)
            s += (s.empty() ? "" : " ") + std::to_string(i) + "=" + std::to_string(outputs_set[i].last);
    return s;
}

// Log lines at notice level and above, joined by " | ".
std::string notices() {
    std::string s;
    // Syslog levels grow less severe as the number grows, so <= keeps notice and worse.
    for (const auto& l : log_records())
        if (l.level <= LOG_NOTICE) s += (s.empty() ? "" : " | ") + l.text;
    return s;
}

struct walk_case {
    const char* name;
    const char* request;   // whole fragment
    // The echo ends with the last object walked, and its header is rewritten to match:
    // select_first_of_two_index_2 sends count 02 and gets 01 back, direct_range_of_two sends the
    // range 01 to 02 and gets 01 to 01.
    const char* response;  // null: nothing is sent
    // True for a SELECT with at least one CROB and no refused object; select_empty has none and
    // does not arm.
    bool armed;
    const char* driven;
    const char* notices;
};

constexpr const char* kBad = "bad SELECT request";
constexpr const char* kNoSelect = "OPERATE without related SELECT";

// A response repeats the request's control byte, then has function 81, two indication bytes and
// the echoed objects with their status filled in. The second indication byte is 02 for objects
// that are not supported CROBs and for an OPERATE without its SELECT, and 04 for a bad index,
// range or length. An unsupported control code leaves it at 00 and shows only in the CROB status.
// DIRECT OPERATE does not undo earlier objects: direct_second_of_two_pulse_on has driven output 0
// by the time the second object is refused.
const walk_case kWalks[] = {
    {"select_index_0", "C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", true, "", ""},
    {"select_index_2", "C1 03 " CROB_2 " 00", "C1 81 00 04 " CROB_2 " 04", false, "", kBad},
    {"select_1_byte_index_prefix", "C1 03 0C 01 17 01 01 " LATCH_OFF " 00",
     "C1 81 00 00 0C 01 17 01 01 " LATCH_OFF " 00", true, "", ""},
    {"select_index_256", "C1 03 0C 01 28 01 00 00 01 " LATCH_ON " 00",
     "C1 81 00 04 0C 01 28 01 00 00 01 " LATCH_ON " 04", false, "", kBad},
    {"select_pulse_on", "C1 03 0C 01 28 01 00 00 00 " PULSE_ON " 00",
     "C1 81 00 00 0C 01 28 01 00 00 00 " PULSE_ON " 04", false, "", "unsupported CROB type"},
    {"select_second_of_two_pulse_on", "C1 03 0C 01 17 02 00 " LATCH_ON " 00 01 " PULSE_ON " 00",
     "C1 81 00 00 0C 01 17 02 00 " LATCH_ON " 00 01 " PULSE_ON " 04", false, "", "unsupported CROB type"},
    {"select_analog_output_block", "C1 03 29 02 28 01 00 00 00 11 22 33",
     "C1 81 00 02 29 02 28 01 00 00 00 11 22 04", false, "", kBad},
    {"select_group_1", "C1 03 01 02 06", "C1 81 00 02", false, "", kBad},
    {"select_crob_then_group_1", "C1 03 " CROB_0 " 00 01 02 06", "C1 81 00 02", false, "", kBad},
    {"select_pattern_block", "C1 03 0C 02 07 01 " LATCH_ON " 00", "C1 81 00 02", false, "", kBad},
    {"select_empty", "C1 03", "C1 81 00 00", false, "", ""},
    {"select_two_crobs_one_header", "C1 03 " TWO_IN_ONE("01") " 00", "C1 81 00 00 " TWO_IN_ONE("01") " 00",
     true, "", ""},
    {"select_second_of_two_index_2", "C1 03 " TWO_IN_ONE("02") " 00", "C1 81 00 04 " TWO_IN_ONE("02") " 04",
     false, "", kBad},
    {"select_first_of_two_index_2", "C1 03 0C 01 17 02 02 " LATCH_ON " 00 00 " LATCH_OFF " 00",
     "C1 81 00 04 0C 01 17 01 02 " LATCH_ON " 04", false, "", kBad},
    {"select_crob_then_index_2", "C1 03 " CROB_0 " 00 " CROB_2 " 00",
     "C1 81 00 04 " CROB_0 " 00 " CROB_2 " 04", false, "", kBad},
    {"select_start_stop_range", "C1 03 0C 01 00 00 00 " LATCH_ON " 00",
     "C1 81 00 04 0C 01 00 00 00 " LATCH_ON " 04", false, "", kBad},
    {"select_range_of_two", "C1 03 0C 01 00 00 01 " LATCH_ON " 00 " LATCH_OFF " 00",
     "C1 81 00 04 0C 01 00 00 00 " LATCH_ON " 04", false, "", kBad},
    {"select_16_bit_range_of_two", "C1 03 0C 01 01 00 00 01 00 " LATCH_ON " 00 " LATCH_OFF " 00",
     "C1 81 00 04 0C 01 01 00 00 00 00 " LATCH_ON " 04", false, "", kBad},
    {"select_all_objects", "C1 03 0C 01 06", "C1 81 00 04", false, "", kBad},
    {"select_crob_cut_short", "C1 03 0C 01 28 01 00 00 00 03 01", "C1 81 00 04", false, "", kBad},
    // Nothing of a request cut short runs, so nothing of it is echoed.
    {"select_second_crob_cut_short", "C1 03 " TWO_IN_ONE("01"), "C1 81 00 04", false, "", kBad},
    {"select_trailing_byte", "C1 03 " CROB_0 " 00 0C", "C1 81 00 04", false, "", kBad},
    {"select_count_0", "C1 03 0C 01 17 00", "C1 81 00 04", false, "", kBad},

    {"direct_index_0", "C1 05 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", false, "0=1", ""},
    // A point that does not exist gets NOT_SUPPORTED, from DIRECT OPERATE as from SELECT.
    {"direct_index_2", "C1 05 " CROB_2 " 00", "C1 81 00 04 " CROB_2 " 04", false, "", ""},
    {"direct_crob_then_index_2", "C1 05 " CROB_0 " 00 " CROB_2 " 00",
     "C1 81 00 04 " CROB_0 " 00 " CROB_2 " 04", false, "", ""},
    {"direct_second_crob_cut_short", "C1 05 " TWO_IN_ONE("01"), "C1 81 00 04", false, "", ""},
    {"direct_crob_count_0", "C1 05 0C 01 28 01 00 00 00 03 00 00 00 00 00 00 00 00 00 00",
     "C1 81 00 00 0C 01 28 01 00 00 00 03 00 00 00 00 00 00 00 00 00 04", false, "",
     "CROB with count 0 not executed"},
    {"direct_two_crobs_one_header", "C1 05 " TWO_IN_ONE("01") " 00", "C1 81 00 00 " TWO_IN_ONE("01") " 00",
     false, "0=1 1=0", ""},
    {"direct_start_stop_range", "C1 05 0C 01 00 00 00 " LATCH_ON " 00",
     "C1 81 00 04 0C 01 00 00 00 " LATCH_ON " 04", false, "", ""},
    {"direct_range_of_two", "C1 05 0C 01 00 01 02 " LATCH_ON " 00 " LATCH_OFF " 00",
     "C1 81 00 04 0C 01 00 01 01 " LATCH_ON " 04", false, "", ""},
    {"direct_analog_output_block", "C1 05 29 01 17 01 00 11 22 33 44 00",
     "C1 81 00 02 29 01 17 01 00 11 22 33 44 04", false, "", ""},
    {"direct_pulse_on", "C1 05 0C 01 28 01 00 00 00 " PULSE_ON " 00",
     "C1 81 00 00 0C 01 28 01 00 00 00 " PULSE_ON " 04", false, "", "unsupported CROB type"},
    {"direct_second_of_two_pulse_on", "C1 05 0C 01 17 02 00 " LATCH_ON " 00 01 " PULSE_ON " 00",
     "C1 81 00 00 0C 01 17 02 00 " LATCH_ON " 00 01 " PULSE_ON " 04", false, "0=1", "unsupported CROB type"},
    {"direct_empty", "C1 05", "C1 81 00 00", false, "", ""},
    {"direct_no_response", "C1 06 " CROB_1 " 00", nullptr, false, "1=0", ""},
    {"direct_no_response_index_2", "C1 06 " CROB_2 " 00", nullptr, false, "", ""},

    {"operate_without_select", "C1 04 " CROB_0 " 00", "C1 81 00 02 " CROB_0 " 02", false, "", kNoSelect},
    {"operate_empty", "C1 04", "C1 81 00 02", false, "", kNoSelect},
    {"operate_two_crobs_one_header", "C1 04 " TWO_IN_ONE("01") " 00",
     "C1 81 00 02 0C 01 17 02 00 " LATCH_ON " 02 01 " LATCH_OFF " 02", false, "", kNoSelect},
    {"operate_then_group_1", "C1 04 " CROB_0 " 00 01 02 06", "C1 81 00 02 " CROB_0 " 02", false, "",
     kNoSelect},
    {"operate_any_variation", "C1 04 0C 02 07 01 " LATCH_ON " 00", "C1 81 00 02 0C 02 07 01 " LATCH_ON " 02",
     false, "", kNoSelect},
    {"operate_range_of_two", "C1 04 0C 01 00 00 01 " LATCH_ON " 00 " LATCH_OFF " 00",
     "C1 81 00 02 0C 01 00 00 00 " LATCH_ON " 02", false, "", kNoSelect},
};

// Each case is a test of its own, so SetUp gives it a context without a selection; that is why the
// OPERATE cases here expect a refusal.
class Walk : public AppTest, public testing::WithParamInterface<walk_case> {};

TEST_P(Walk, EchoesAndActs) {
    const walk_case& k = GetParam();
    request(k.request);
    std::vector<std::string> expected;
    if (k.response) expected.push_back(k.response);
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(c.select_state == SELECT_ARMED, k.armed);
    // State and stored request must change together: an unarmed context that still holds a request
    // fails here, as does an armed one without it.
    EXPECT_EQ(c.select_request != nullptr, k.armed);
    EXPECT_EQ(driven(), k.driven);
    // The CROB refusals are logged through limiters that last the whole test program: once one case has
    // logged its notice, the later ones are held back.
    const std::string want = k.notices;
    const bool limited = want == "unsupported CROB type" || want == "CROB with count 0 not executed";
    // An empty log passes in place of the two limited texts alone; an unexpected text fails in
    // every case.
    EXPECT_TRUE(notices() == want || (limited && notices().empty())) << notices();
}

INSTANTIATE_TEST_SUITE_P(Controls, Walk, testing::ValuesIn(kWalks), name_of());

// One request at second `now`, or (request null) the request thread's pass at that second.
struct sbo_step {
    const char* request;
    const char* response;  // null: nothing is sent
    int32_t now;
};

// One conversation over a single context, so each step starts from what the one before left. The
// low four bits of the first byte are the sequence number: C1 is followed by C2, and CF (15) wraps
// to C0. A successful OPERATE uses up the selection, so in select_then_operate the same command
// sent again as C3 gets status 02.
struct sbo_case {
    const char* name;
    // An OPERATE after an expired selection is answered with status 01, one without a related
    // selection with 02. A repeated SELECT is answered again but does not extend the deadline:
    // selected at 100 and repeated at 101, it is still gone at 103. A SELECT with the same
    // sequence number but other bytes gets no answer, and the armed selection stays.
    std::vector<sbo_step> steps;
    const char* driven;
    const char* notices;
};

constexpr const char* kCancelRead =
    "received different command (code 0x01) then SELECT or OPERATE after SELECT";

// MOD_QELVAR_SBO_TIMEOUT is 2 s.
const sbo_case kSbo[] = {
    {"select_then_operate",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 04 " CROB_0 " 00", "C2 81 00 00 " CROB_0 " 00", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "0=1",
     kNoSelect},
    {"read_after_select_cancels",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 01", "C2 81 00 00", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "",
     "received different command (code 0x01) then SELECT or OPERATE after SELECT | OPERATE without related "
     "SELECT"},
    // The master confirms an unsolicited response between SELECT and OPERATE.
    {"confirm_after_select_keeps_it",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"D5 00", nullptr, 100},
      {"C1 00", nullptr, 100},
      {"C2 04 " CROB_0 " 00", "C2 81 00 00 " CROB_0 " 00", 100}},
     "0=1",
     ""},
    {"read_after_confirm_after_select_cancels",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"D5 00", nullptr, 100},
      {"C2 01", "C2 81 00 00", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "",
     "received different command (code 0x01) then SELECT or OPERATE after SELECT | OPERATE without related "
     "SELECT"},
    {"direct_operate_after_select_cancels",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 05 " CROB_1 " 00", "C2 81 00 00 " CROB_1 " 00", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "1=0",
     "received different command (code 0x05) then SELECT or OPERATE after SELECT | OPERATE without related "
     "SELECT"},
    {"repeated_select_same_seq",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 101},
      {"C1 03 " CROB_1 " 00", nullptr, 101},
      {"C2 04 " CROB_0 " 00", "C2 81 00 00 " CROB_0 " 00", 101}},
     "0=1",
     ""},
    {"repeat_keeps_the_deadline",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 101},
      {nullptr, nullptr, 103},
      {"C2 04 " CROB_0 " 00", "C2 81 00 02 " CROB_0 " 01", 103}},
     "",
     "timeout of OPERATE after SELECT | OPERATE without related SELECT"},
    {"new_select_replaces",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 03 " CROB_1 " 00", "C2 81 00 00 " CROB_1 " 00", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "",
     kNoSelect},
    // The OPERATE must carry the SELECT's SEQ + 1: a later one, after a failed OPERATE, no longer does.
    {"operate_after_failed_operate",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 04 " CROB_1 " 00", "C2 81 00 02 " CROB_1 " 02", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "",
     "OPERATE without related SELECT | OPERATE without related SELECT"},
    {"operate_seq_wraps_from_15_to_0",
     {{"CF 03 " CROB_0 " 00", "CF 81 00 00 " CROB_0 " 00", 100},
      {"C0 04 " CROB_0 " 00", "C0 81 00 00 " CROB_0 " 00", 100}},
     "0=1",
     ""},
    {"operate_seq_0_after_select_seq_14",
     {{"CE 03 " CROB_0 " 00", "CE 81 00 00 " CROB_0 " 00", 100},
      {"C0 04 " CROB_0 " 00", "C0 81 00 02 " CROB_0 " 02", 100}},
     "",
     kNoSelect},
    {"operate_with_the_select_seq",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C1 04 " CROB_0 " 00", "C1 81 00 02 " CROB_0 " 02", 100}},
     "",
     kNoSelect},
    {"expired_selection",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {nullptr, nullptr, 102},
      {nullptr, nullptr, 103},  // 2 s from second 100 are over at 103
      {"C2 04 " CROB_0 " 00", "C2 81 00 02 " CROB_0 " 01", 103}},
     "",
     "timeout of OPERATE after SELECT | OPERATE without related SELECT"},
    {"operate_before_expiry",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {nullptr, nullptr, 101},
      {"C2 04 " CROB_0 " 00", "C2 81 00 00 " CROB_0 " 00", 101}},
     "0=1",
     ""},
    {"refused_select_drops_the_selection",
     {{"C1 03 " CROB_0 " 00", "C1 81 00 00 " CROB_0 " 00", 100},
      {"C2 03 " CROB_2 " 00", "C2 81 00 04 " CROB_2 " 04", 100},
      {"C3 04 " CROB_0 " 00", "C3 81 00 02 " CROB_0 " 02", 100}},
     "",
     "bad SELECT request | OPERATE without related SELECT"},
};

class Sbo : public AppTest, public testing::WithParamInterface<sbo_case> {};

TEST_P(Sbo, SelectBeforeOperate) {
    const sbo_case& k = GetParam();
    // The context points at this member, so setting it before the first request is enough. Time is
    // counted in whole seconds and must exceed the limit: 102 - 100 = 2 does not, 103 - 100 = 3
    // does.
    settings.sbo_timeout = 2;
    for (size_t i = 0; i < k.steps.size(); i++) {
        const sbo_step& s = k.steps[i];
        if (!s.request) {
            app_select_timeout(&c, s.now);
            // A pass within the time-out has to leave the stored request for the coming OPERATE,
            // so its release is checked only on expiry. The state stays at expired, and the next
            // OPERATE is then expected to get status 01 instead of 02.
            if (c.select_state == SELECT_EXPIRED) {
                EXPECT_EQ(c.select_request, nullptr) << "step " << i;
            }
            // The pipe is not read here, so a message sent by this pass would turn up in the next
            // step's comparison and fail it.
            continue;
        }
        request(s.request, s.now);
        std::vector<std::string> expected;
        if (s.response) expected.push_back(s.response);
        EXPECT_EQ(sent(), expected) << "step " << i;
    }
    EXPECT_EQ(driven(), k.driven);
    // Covers the whole conversation: the notices of all steps must be there in order, such as the
    // cancelled selection before the refused OPERATE.
    EXPECT_EQ(notices(), k.notices);
}

INSTANTIATE_TEST_SUITE_P(Controls, Sbo, testing::ValuesIn(kSbo), name_of());

// A time-out of 0 keeps the selection to the end of the second of the SELECT.
TEST_F(AppTest, SelectTimeoutOfZeroLastsToTheEndOfTheSecond) {
    // The time-out is not set here; it comes from the fixture's value-initialised settings.
    request("C1 03 " CROB_0 " 00", 100);
    app_select_timeout(&c, 100);
    EXPECT_EQ(c.select_state, SELECT_ARMED);
    // One elapsed second exceeds 0, where none at second 100 did not; the same comparison ends a 2
    // s selection of second 100 at 103.
    app_select_timeout(&c, 101);
    EXPECT_EQ(c.select_state, SELECT_EXPIRED);
}

// The status rules: what each CROB is echoed with, whether a SELECT arms, and the command event that an
// execution stores, by control code, modifiable output and drive result. A SELECT that arms is followed
// by the OPERATE of the same objects.
struct status_case {
    const char* name;
    uint8_t function;  // SELECT, DIRECT OPERATE or DIRECT OPERATE NO RESPONSE
    const char* code;  // control code byte
    bool modifiable;
    bool drive_fails;
    const char* status;  // echoed status byte (of the OPERATE after an armed SELECT)
    bool armed;
    // A failed drive still stores an event, carrying 6, while a command refused before the drive
    // stores none.
    int event_status;  // status stored with the command event; -1: no event
};

// In the control code the low four bits hold the operation, 10 is the queue bit, 20 the clear bit,
// and the top two bits choose close or trip. So 43 is close (40) plus latch on (03) and 84 is trip
// (80) plus latch off (04), both accepted, while 13 and 23 are a latch on with the queue or clear
// bit and get 04. An output that is not modifiable is refused before the drive is tried: with a
// failing drive the status is still 04, not 06.
const status_case kStatuses[] = {
    {"direct_latch_on", FC_DIRECT_OPERATE, "03", true, false, "00", false, 0},
    {"direct_latch_off_drive_fails", FC_DIRECT_OPERATE, "04", true, true, "06", false, 6},
    {"direct_pulse_on", FC_DIRECT_OPERATE, "01", true, false, "04", false, -1},
    {"direct_nul", FC_DIRECT_OPERATE, "00", true, false, "04", false, -1},
    {"direct_not_modifiable", FC_DIRECT_OPERATE, "03", false, false, "04", false, -1},
    {"direct_not_modifiable_drive_fails", FC_DIRECT_OPERATE, "03", false, true, "04", false, -1},
    {"no_response_drive_fails", FC_DIRECT_OPERATE_NO_RESPONSE, "03", true, true, nullptr, false, 6},
    {"no_response_pulse_on", FC_DIRECT_OPERATE_NO_RESPONSE, "01", true, false, nullptr, false, -1},
    {"select_latch_on", FC_SELECT, "03", true, false, "00", true, 0},
    {"select_latch_on_drive_fails", FC_SELECT, "03", true, true, "06", true, 6},
    {"select_close_latch_on", FC_SELECT, "43", true, false, "00", true, 0},
    {"select_pulse_off", FC_SELECT, "02", true, false, "04", false, -1},
    {"select_not_modifiable", FC_SELECT, "04", false, false, "04", false, -1},
    // The queue and clear bits ask for what a latch of these outputs cannot do.
    {"direct_latch_on_queue", FC_DIRECT_OPERATE, "13", true, false, "04", false, -1},
    {"direct_latch_on_clear", FC_DIRECT_OPERATE, "23", true, false, "04", false, -1},
    {"select_trip_latch_off", FC_SELECT, "84", true, false, "00", true, 0},
};

class Status : public AppTest, public testing::WithParamInterface<status_case> {};

TEST_P(Status, EchoArmAndEvent) {
    const status_case& k = GetParam();
    input_values.bin_outputs[0].modifiable = k.modifiable;
    outputs_set[0].fails = k.drive_fails;
    // Lacks the final status byte, so one string serves both the request, which appends 00, and
    // the expected echo, which appends the result.
    const std::string objects = std::string("0C 01 28 01 00 00 00 ") + k.code + " 01 00 00 00 00 00 00 00 00";
    char fc[3];
    snprintf(fc, sizeof fc, "%02X", k.function);
    request(std::string("C1 ") + fc + " " + objects + " 00");
    if (k.function == FC_SELECT) {
        EXPECT_EQ(c.select_state == SELECT_ARMED, k.armed);
        EXPECT_EQ(outputs_set[0].count, 0) << "a SELECT drives nothing";
        // A SELECT does not try the drive, so an output set to fail still selects with 00; in
        // select_latch_on_drive_fails the 06 first appears in the echo of the OPERATE.
        std::string select_status = k.armed ? "00" : k.status;
        EXPECT_EQ(sent(), std::vector<std::string>{"C1 81 00 00 " + objects + " " + select_status});
        if (k.armed) {
            // C2 is one sequence number after the SELECT's C1 and the objects are the same bytes;
            // the OPERATE needs both to match the selection.
            request("C2 04 " + objects + " 00");
            EXPECT_EQ(sent(), std::vector<std::string>{"C2 81 00 00 " + objects + " " + k.status});
        }
    } else if (k.status) {
        EXPECT_EQ(sent(), std::vector<std::string>{"C1 81 00 00 " + objects + " " + k.status});
    } else {
        // With no response, the outcome can be seen only in the drive count and the command event
        // checked below.
        EXPECT_EQ(sent(), std::vector<std::string>{});
    }
    const obj_bin_output& p = input_values.bin_outputs[0];
    EXPECT_EQ(outputs_set[0].count, k.event_status >= 0 ? 1 : 0) << "a refused command drives nothing";
    // Stops the test on a mismatch, because the check below reads cmd_events[0], which needs a
    // stored event.
    ASSERT_EQ(p.cmd_event_count, k.event_status >= 0 ? 1u : 0u);
    if (k.event_status >= 0) {
        EXPECT_EQ(p.cmd_events[0].flags, uint32_t(k.event_status));
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, Status, testing::ValuesIn(kStatuses), name_of());

// A request repeated with the same SEQ and bytes (its response was lost) is answered again and not
// executed again; anything else is a new request.
struct exchange {
    const char* request;
    const char* response;  // null: nothing is sent
};

struct repeat_case {
    const char* name;
    std::vector<exchange> steps;
    // Counted, since a second latch on would leave the last state as it was. In
    // direct_operate_same_seq_other_bytes three requests execute but one goes to output 1, so this
    // is 2.
    int drives;       // set calls of output 0
    uint32_t events;  // its command events
};

// Sequence 5, function 05 (DIRECT OPERATE). It drives without a selection, so a second execution
// shows in the counts.
#define DO_0 "C5 05 " CROB_0 " 00"
#define DO_0_ECHO "C5 81 00 00 " CROB_0 " 00"

// A request counts as a repeat only of the one just before it: in
// direct_operate_same_seq_other_bytes the third runs again although it equals the first. A CONFIRM
// in between does not matter, but a READ does. In the last case the second answer starts with E2,
// which is C2 plus 20, the bit that asks for confirmation, as it now carries an event; the closing
// 80 is state on with status 0.
const repeat_case kRepeats[] = {
    {"direct_operate_same_seq_same_bytes", {{DO_0, DO_0_ECHO}, {DO_0, DO_0_ECHO}}, 1, 1},
    {"direct_operate_same_seq_other_bytes",
     {{DO_0, DO_0_ECHO}, {"C5 05 " CROB_1 " 00", "C5 81 00 00 " CROB_1 " 00"}, {DO_0, DO_0_ECHO}},
     2,
     2},
    {"direct_operate_other_seq",
     {{DO_0, DO_0_ECHO}, {"C6 05 " CROB_0 " 00", "C6 81 00 00 " CROB_0 " 00"}},
     2,
     2},
    {"confirm_between_keeps_the_repeat", {{DO_0, DO_0_ECHO}, {"D3 00", nullptr}, {DO_0, DO_0_ECHO}}, 1, 1},
    {"read_between_ends_the_repeat", {{DO_0, DO_0_ECHO}, {"C5 01", "C5 81 00 00"}, {DO_0, DO_0_ECHO}}, 2, 2},
    {"no_response_sends_nothing_twice",
     {{"C5 06 " CROB_0 " 00", nullptr}, {"C5 06 " CROB_0 " 00", nullptr}},
     1,
     1},
    {"operate_after_select",
     {{"C4 03 " CROB_0 " 00", "C4 81 00 00 " CROB_0 " 00"},
      {"C5 04 " CROB_0 " 00", "C5 81 00 00 " CROB_0 " 00"},
      {"C5 04 " CROB_0 " 00", "C5 81 00 00 " CROB_0 " 00"}},
     1,
     1},
    {"write_of_an_output",
     {{"C5 02 0A 02 17 01 00 81", "C5 81 00 00"}, {"C5 02 0A 02 17 01 00 81", "C5 81 00 00"}},
     1,
     1},
    // A READ is answered afresh: its second answer holds the command event of the request in between.
    {"read_answered_afresh",
     {{"C2 01 0D 01 06", "C2 81 00 00"},
      {DO_0, DO_0_ECHO},
      {"C2 01 0D 01 06", "E2 81 00 00 0D 01 17 01 00 80"}},
     1,
     1},
};

class Repeat : public AppTest, public testing::WithParamInterface<repeat_case> {};

TEST_P(Repeat, AnsweredAgainNotExecutedAgain) {
    const repeat_case& k = GetParam();
    for (size_t i = 0; i < k.steps.size(); i++) {
        request(k.steps[i].request);
        std::vector<std::string> expected;
        if (k.steps[i].response) expected.push_back(k.steps[i].response);
        // The repeat must be answered with the same bytes as the first time, so the response
        // cannot tell whether the command ran again; the counts after the loop do.
        EXPECT_EQ(sent(), expected) << "step " << i;
    }
    EXPECT_EQ(outputs_set[0].count, k.drives);
    // Checked besides the drives because a repeat that stored another event would report the
    // command to the master twice, even with the output left alone.
    EXPECT_EQ(input_values.bin_outputs[0].cmd_event_count, k.events);
}

INSTANTIATE_TEST_SUITE_P(Requests, Repeat, testing::ValuesIn(kRepeats), name_of());

}  // namespace
