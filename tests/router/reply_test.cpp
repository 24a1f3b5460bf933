// The reply side: whole frames per target, whatever pieces the targets' reads deliver.
#include <syslog.h>

#include "fixture.h"

namespace {

const bytes kReply = frame_of(0x44, 1, 20, bytes(30, 0x11));     // 40 bytes from 20 to the master
const bytes kLargest = frame_of(0x44, 1, 20, bytes(282, 0x5A));  // length byte 255: 292 bytes
std::vector<uint8_t> head(const bytes& v, size_t n) { return {v.begin(), v.begin() + long(n)}; }
std::vector<uint8_t> tail(const bytes& v, size_t n) { return {v.begin() + long(n), v.end()}; }

const bytes kShortReply = frame_of(0x0B, 1, 21, {});  // LINK STATUS from 21
const bytes kBadCrc = from_hex("05 64 05 0B 01 00 15 00 00 00");

struct reply_read {
    int id;
    bytes data;
};
struct reply_case {
    const char* name;
    std::vector<reply_read> reads;
    std::vector<bytes> units;
    int notices;
};

const reply_case kReplies[] = {
    {"reply_in_pieces_of_25_and_15", {{0, head(kReply, 25)}, {0, tail(kReply, 25)}}, {kReply}, 0},
    {"two_replies_in_one_read", {{1, kReply + kShortReply}}, {kReply, kShortReply}, 0},
    {"largest_frame_over_two_reads", {{3, head(kLargest, 270)}, {3, tail(kLargest, 270)}}, {kLargest}, 0},
    {"targets_do_not_mix",
     {{0, head(kReply, 25)}, {3, kShortReply}, {0, tail(kReply, 25)}},
     {kShortReply, kReply},
     0},
    {"garbage_dropped_with_one_notice", {{0, from_hex("AA BB CC")}, {0, from_hex("DD 05 EE")}}, {}, 1},
    {"bad_header_dropped", {{2, kBadCrc + kShortReply}}, {kShortReply}, 1},
    {"notice_again_after_a_frame",
     {{0, from_hex("AA")}, {0, kShortReply}, {0, from_hex("BB")}},
     {kShortReply},
     2},
    {"partial_frame_cut_by_next_frame", {{4, head(kReply, 30)}, {4, kShortReply}}, {kShortReply}, 1},
};

class ReplyFraming : public RouterTest, public testing::WithParamInterface<reply_case> {};

TEST_P(ReplyFraming, WholeFramesOnly) {
    const reply_case& r = GetParam();
    for (const reply_read& rd : r.reads) router_rx_bytes(&rx, rd.id, rd.data.data(), int32_t(rd.data.size()));
    std::vector<std::string> want;
    for (const bytes& u : r.units) want.push_back(to_hex(u));
    EXPECT_EQ(units_in(up.fd[0]), want);
    int notices = 0;
    for (const std::string& l : log_lines())
        if (l.rfind("5 targets_router - bytes from target ", 0) == 0) notices++;
    EXPECT_EQ(notices, r.notices);
}
INSTANTIATE_TEST_SUITE_P(Router, ReplyFraming, testing::ValuesIn(kReplies), name_of());

}  // namespace
