// The reply side: whole frames per target, whatever pieces the targets' reads deliver, and only the
// replies of each target's own stations to the master.
#include <syslog.h>

#include "tests/router/router_fixture.h"

namespace {

const bytes kReply = frame_of(0x44, 1, 20, bytes(30, 0x11));     // 40 bytes from 20 to the master
const bytes kLargest = frame_of(0x44, 1, 20, bytes(282, 0x5A));  // length byte 255: 292 bytes
std::vector<uint8_t> head(const bytes& v, size_t n) { return {v.begin(), v.begin() + long(n)}; }
std::vector<uint8_t> tail(const bytes& v, size_t n) { return {v.begin() + long(n), v.end()}; }

const bytes kShortReply = frame_of(0x0B, 1, 21, {});  // LINK STATUS from 21
const bytes kBadCrc = from_hex("05 64 05 0B 01 00 15 00 00 00");
// LINK STATUS frames (the outstation is 10, the master 1) with sources and destinations a station has
// no business with.
const bytes kFromOutstation = frame_of(0x0B, 1, 10, {});
const bytes kFromMaster = frame_of(0x0B, 1, 1, {});
const bytes kToStranger = frame_of(0x0B, 99, 20, {});
const bytes kToOutstation = frame_of(0x0B, 10, 20, {});
const bytes kToBroadcast = frame_of(0x0B, 0xFFFF, 20, {});
const bytes kFromBroadcast = frame_of(0x0B, 1, 0xFFFF, {});
const bytes kFromUnrouted = frame_of(0x0B, 1, 77, {});

struct reply_read {
    int id;
    bytes data;
};
struct route_to {
    uint32_t address;
    uint32_t id;
};
struct reply_case {
    const char* name;
    std::vector<route_to> routes;  // ROUTE1.. in order
    std::vector<reply_read> reads;
    std::vector<bytes> units;
    int notices;  // notices of targets_router
    int frames;   // frames router_rx_bytes counts over all reads
};

const reply_case kReplies[] = {
    {"reply_in_pieces_of_25_and_15",
     {{20, 0}},
     {{0, head(kReply, 25)}, {0, tail(kReply, 25)}},
     {kReply},
     0,
     1},
    {"two_replies_in_one_read", {{20, 1}, {21, 1}}, {{1, kReply + kShortReply}}, {kReply, kShortReply}, 0, 2},
    {"largest_frame_over_two_reads",
     {{20, 3}},
     {{3, head(kLargest, 270)}, {3, tail(kLargest, 270)}},
     {kLargest},
     0,
     1},
    {"targets_do_not_mix",
     {{20, 0}, {21, 3}},
     {{0, head(kReply, 25)}, {3, kShortReply}, {0, tail(kReply, 25)}},
     {kShortReply, kReply},
     0,
     2},
    {"garbage_dropped_with_one_notice", {}, {{0, from_hex("AA BB CC")}, {0, from_hex("DD 05 EE")}}, {}, 1, 0},
    {"bad_header_dropped", {{21, 2}}, {{2, kBadCrc + kShortReply}}, {kShortReply}, 1, 1},
    {"a_frame_does_not_rearm_the_notice",
     {{21, 0}},
     {{0, from_hex("AA")}, {0, kShortReply}, {0, from_hex("BB")}, {0, kShortReply}, {0, from_hex("CC")}},
     {kShortReply, kShortReply},
     1,
     2},
    {"partial_frame_cut_by_next_frame",
     {{20, 4}, {21, 4}},
     {{4, head(kReply, 30)}, {4, kShortReply}},
     {kShortReply},
     1,
     1},
    // A station speaks only for the addresses routed to it, and only to the master; each kind of
    // stranger's frame is dropped, the notice once per target.
    {"frames_that_are_no_replies_dropped",
     {{20, 0}, {21, 3}, {10, 0}, {1, 0}, {65535, 0}},
     {{0, kFromOutstation + kFromMaster + kShortReply + kToStranger + kToOutstation + kToBroadcast},
      {0, kFromBroadcast + kFromUnrouted + kReply}},
     {kReply},
     1,
     9},
    {"each_target_has_its_notice", {{20, 0}, {21, 3}}, {{0, kShortReply}, {3, kReply}}, {}, 2, 2},
    {"default_route_covers_unrouted_sources",
     {{20, 3}},
     {{0, kFromUnrouted}, {0, kReply}, {3, kReply}},
     {kFromUnrouted, kReply},
     1,
     3},
};

class ReplyFraming : public RouterTest, public testing::WithParamInterface<reply_case> {};

TEST_P(ReplyFraming, WholeRepliesOnly) {
    const reply_case& r = GetParam();
    s.addr = 10;
    for (size_t i = 0; i < r.routes.size(); i++)
        s.route[i] = settings_route{nullptr, r.routes[i].address, r.routes[i].id, true};
    if (std::string(r.name).rfind("default_route", 0) == 0) {
        s.def_route_enabled = 1;
        s.def_route_connid = 0;
    }
    int32_t frames = 0;
    for (const reply_read& rd : r.reads)
        frames += router_rx_bytes(&rx, rd.id, rd.data.data(), int32_t(rd.data.size()));
    std::vector<std::string> want;
    for (const bytes& u : r.units) want.push_back(to_hex(u));
    EXPECT_EQ(units_in(up.fd[0]), want);
    int notices = 0;
    for (const std::string& l : log_lines())
        if (l.rfind("5 targets_router - ", 0) == 0) notices++;
    EXPECT_EQ(notices, r.notices) << testing::PrintToString(log_lines());
    EXPECT_EQ(frames, r.frames);
}
INSTANTIATE_TEST_SUITE_P(Router, ReplyFraming, testing::ValuesIn(kReplies), name_of());

TEST_F(RouterTest, NoticeOfAStrangersFrameNamesIt) {
    s.addr = 10;
    route(21, 2);
    router_rx_bytes(&rx, 2, kFromOutstation.data(), int32_t(kFromOutstation.size()));
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"5 targets_router - frame from target 2 dropped: 10 to 1 is "
                                       "no reply of its stations to the master"});
}

}  // namespace
