// Outstation test procedures as a master's conformance test runs them, against the real daemon over TCP:
// each procedure is a series of requests, some to broadcast addresses, each with the response function,
// object headers and error bits it must get. Every capture is also decoded by an independent dissector.
#include <cstdio>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

constexpr const char* kPcap = "conformance.pcapng";

// The IIN bits a procedure checks: ALL_STATIONS and the error bits of IIN2.
constexpr uint16_t kChecked = 0x0001 | 0x0100 | 0x0200 | 0x0400;
constexpr uint16_t ALL = 0x0001, UNKNOWN = 0x0200, PARAM = 0x0400;

constexpr uint16_t kOwn = kOutstation, kFffd = 0xFFFD, kFffe = 0xFFFE, kFfff = 0xFFFF;

// One request: its function code and objects as hex, sent with the next SEQ (skip: SEQs passed over
// first) to `to`, or (control set) with that control byte as it is. "CONFIRM" confirms the last
// response. The response: null for none, else its object headers (describe_headers), its error bits and
// CON (-1: either).
struct step {
    uint16_t to;
    const char* request;
    const char* headers;
    uint16_t iin = 0;
    int con = 0;
    int skip = 0;
    uint8_t control = 0;
};

struct procedure {
    const char* name;
    std::vector<step> steps;
    bool well_formed = true;  // every request decodes as DNP3 (one cut short does not)
};

#define CROB_0(code, count) "0C 01 28 01 00 00 00 " code " " count " 00 00 00 00 00 00 00 00 00"
#define CROB_2 "0C 01 28 01 00 02 00 03 01 00 00 00 00 00 00 00 00 00"
#define CLASS_0_HEADERS "g1v2 q00 0-3, g10v2 q00 0-1, g30v1 q00 0-4, g20v1 q00 0-4"

const procedure kProcedures[] = {
    // READ by index lists: each point under its own index, an index that does not exist left out.
    {"read_binary_inputs_by_1_byte_index", {{kOwn, "01 01 02 17 02 03 00", "g1v2 q00 3-3, g1v2 q00 0-0"}}},
    {"read_outputs_by_2_byte_index", {{kOwn, "01 0A 02 28 02 00 01 00 05 00", "g10v2 q00 1-1", PARAM}}},
    {"read_analog_by_index", {{kOwn, "01 1E 01 17 01 04", "g30v1 q00 4-4"}}},
    {"read_range_past_the_last_point", {{kOwn, "01 01 02 00 02 09", "g1v2 q00 2-3", PARAM}}},
    {"read_counters_past_the_last_point", {{kOwn, "01 14 01 01 03 00 FF 00", "g20v1 q00 3-4", PARAM}}},
    // Objects not served get OBJECT_UNKNOWN; the others of the same request are answered.
    {"read_unsupported_objects",
     {{kOwn, "01 14 03 06", "", UNKNOWN},
      {kOwn, "01 1E 05 06", "", UNKNOWN},
      {kOwn, "01 02 04 06", "", UNKNOWN},
      {kOwn, "01 15 01 06", "", UNKNOWN},
      {kOwn, "01 03 02 06", "", UNKNOWN},
      {kOwn, "01 28 01 06", "", UNKNOWN},
      {kOwn, "01 6E 00 06", "", UNKNOWN}}},
    {"read_unsupported_among_supported", {{kOwn, "01 14 03 06 0A 02 06", "g10v2 q00 0-1", UNKNOWN}}},
    {"integrity_poll", {{kOwn, "01 3C 02 06 3C 03 06 3C 04 06 3C 01 06", CLASS_0_HEADERS}}},
    // WRITE of the internal indications: only IIN1.7, and only to 0.
    {"write_iin_restart_cleared", {{kOwn, "02 50 01 00 07 07 00", ""}}},
    {"write_iin_other_index", {{kOwn, "02 50 01 00 04 04 00", "", PARAM}}},
    {"write_output_by_1_byte_index", {{kOwn, "02 0A 02 17 01 00 81", ""}}},
    // SELECT and OPERATE: the OPERATE must carry the SELECT's SEQ + 1 and the same objects.
    {"select_then_operate",
     {{kOwn, "03 " CROB_0("03", "01"), "g12v1 q28 x1 s0"},
      {kOwn, "04 " CROB_0("03", "01"), "g12v1 q28 x1 s0"}}},
    {"operate_with_a_later_seq",
     {{kOwn, "03 " CROB_0("03", "01"), "g12v1 q28 x1 s0"},
      {kOwn, "04 " CROB_0("03", "01"), "g12v1 q28 x1 s2", UNKNOWN, 0, 1}}},
    {"operate_with_other_objects",
     {{kOwn, "03 " CROB_0("03", "01"), "g12v1 q28 x1 s0"},
      {kOwn, "04 " CROB_0("04", "01"), "g12v1 q28 x1 s2", UNKNOWN}}},
    {"confirm_between_select_and_operate",
     {{kOwn, "03 " CROB_0("03", "01"), "g12v1 q28 x1 s0"},
      {kOwn, "CONFIRM", nullptr},
      {kOwn, "04 " CROB_0("03", "01"), "g12v1 q28 x1 s0"}}},
    // Control status: a point that does not exist, the queue bit, a count of 0.
    {"select_point_that_does_not_exist", {{kOwn, "03 " CROB_2, "g12v1 q28 x1 s4", PARAM}}},
    {"direct_operate_point_that_does_not_exist", {{kOwn, "05 " CROB_2, "g12v1 q28 x1 s4", PARAM}}},
    {"direct_operate_latch_with_queue_bit", {{kOwn, "05 " CROB_0("13", "01"), "g12v1 q28 x1 s4"}}},
    {"direct_operate_count_0", {{kOwn, "05 " CROB_0("03", "00"), "g12v1 q28 x1 s4"}}},
    {"direct_operate_second_crob_cut_short",
     {{kOwn, "05 0C 01 17 02 00 03 01 00 00 00 00 00 00 00 00 00 01 04 01", "", PARAM}},
     false},
    // Broadcasts: never answered, and reported once by ALL_STATIONS (0xFFFE: until confirmed).
    {"broadcast_read",
     {{kFfff, "01 3C 01 06", nullptr},
      {kOwn, "01 3C 01 06", CLASS_0_HEADERS, ALL},
      {kOwn, "01 3C 02 06", "", 0}}},
    {"broadcast_direct_operate_not_answered",
     {{kFffd, "05 " CROB_0("03", "01"), nullptr},
      {kOwn, "01 3C 02 06", "", ALL},
      {kOwn, "01 3C 02 06", "", 0}}},
    {"broadcast_direct_operate_no_response",
     {{kFffd, "06 " CROB_0("03", "01"), nullptr},
      {kOwn, "01 3C 02 06", "", ALL},
      {kOwn, "01 3C 02 06", "", 0}}},
    {"broadcast_with_confirmation",
     {{kFffe, "14 3C 02 06", nullptr},
      {kOwn, "01 3C 02 06", "", ALL, 1},
      {kOwn, "01 3C 02 06", "", ALL, 1},
      {kOwn, "CONFIRM", nullptr},
      {kOwn, "01 3C 02 06", "", 0, 0}}},
    // A request is a single fragment: without FIR or FIN it is dropped.
    {"request_without_fin",
     {{kOwn, "01 3C 01 06", nullptr, 0, 0, 0, 0x81}, {kOwn, "01 3C 02 06", ""}},
     false},
    {"request_without_fir",
     {{kOwn, "01 3C 01 06", nullptr, 0, 0, 0, 0x42}, {kOwn, "01 3C 02 06", ""}},
     false},
};

// "g1v2 q00 0-3" per header (a range), "g12v1 q28 x1 s4" (a count, and the control status of a CROB).
std::string describe_headers(const Response& r) {
    std::string s;
    for (const ObjectHeader& h : r.headers) {
        char text[64];
        if ((h.qualifier & 0x0F) <= 2)
            snprintf(text, sizeof text, "g%uv%u q%02X %u-%u", h.group, h.variation, h.qualifier, h.start,
                     h.stop);
        else
            snprintf(text, sizeof text, "g%uv%u q%02X x%u", h.group, h.variation, h.qualifier, h.count);
        s += (s.empty() ? "" : ", ") + std::string(text);
        if (h.group == 12 && h.count > 0) s += " s" + std::to_string(r.objects[h.first].status);
    }
    return s;
}

class Conformance : public testing::TestWithParam<procedure> {
  protected:
    void SetUp() override {
        SIM_START(r_, simtest::start_options{.settings = settings(proto::tcp,
                                                                  "MOD_QELVAR_SBO_TIMEOUT=10\n"
                                                                  "MOD_QELVAR_CONFIRM_TIMEOUT=10\n"
                                                                  "MOD_QELVAR_BOUT0_MODIFIABLE=1\n")});
        ASSERT_TRUE(wait_bound(r_, proto::tcp));
        ASSERT_TRUE(r_.capture_start(kPcap));
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
        settle(r_, *m_);
    }

    router r_;
    std::unique_ptr<Master> m_;
};

TEST_P(Conformance, Procedure) {
    // What the dissector must see, in order, from the settling exchange (IIN1.7 cleared, the null
    // unsolicited response confirmed) on.
    std::vector<std::string> functions{"2", "129", "130", "0"};
    std::optional<Response> last;
    bool dissect = GetParam().well_formed;
    for (size_t i = 0; i < GetParam().steps.size(); i++) {
        const step& s = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + s.request);
        if (std::string(s.request) == "CONFIRM") {
            ASSERT_TRUE(last);
            m_->confirm(*last);
            functions.push_back("0");
            continue;
        }
        const bytes req = from_hex(s.request);
        bytes fragment = request(req[0], std::span<const uint8_t>(req).subspan(1));
        for (int k = 0; k < s.skip; k++) (void)m_->next_seq();
        m_->config().outstation = s.to;
        if (s.control) {
            fragment[0] = s.control;
            m_->request(fragment);
        } else if (!s.headers) {
            m_->request(with_seq(fragment, m_->next_seq()));
        }
        m_->config().outstation = kOwn;
        functions.push_back(std::to_string(req[0]));
        if (!s.headers) {
            EXPECT_FALSE(m_->receive(kQuiet)) << "no response";
            continue;
        }
        m_->config().outstation = s.to;
        last = m_->exchange(fragment, simtest::kWait);
        m_->config().outstation = kOwn;
        functions.push_back("129");
        EXPECT_EQ(describe_headers(*last), s.headers) << to_hex(last->raw);
        EXPECT_EQ(last->iin & kChecked, s.iin) << to_hex(last->raw);
        if (s.con >= 0) {
            EXPECT_EQ(last->con(), s.con == 1) << to_hex(last->raw);
        }
    }
    m_.reset();
    if (dissect) {
        EXPECT_EQ(decoded_functions(r_, kPcap), functions);
    }
}

INSTANTIATE_TEST_SUITE_P(Procedures, Conformance, testing::ValuesIn(kProcedures),
                         [](const testing::TestParamInfo<procedure>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
