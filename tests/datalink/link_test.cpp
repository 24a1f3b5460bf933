#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/frames.h"
#include "tests/support/log.h"

namespace {

// The station under test is kOwn and accepts link commands from kMaster alone. Frames for kOther
// are routed on, and kStranger is a source that is not the master.
constexpr uint32_t kOwn = 10, kMaster = 1, kOther = 20, kStranger = 7;

// Complete replies from 10 to 1, CRC included, so a change to kOwn or kMaster means rewriting
// these three strings.
const char* const kAck = "05 64 05 00 01 00 0A 00 2E DD";
const char* const kNack = "05 64 05 01 01 00 0A 00 28 FE";
const char* const kLinkStatus = "05 64 05 0B 01 00 0A 00 6D ED";
// Every test frame carries this blocked user data (three octets and a CRC the link does not check).
const std::vector<uint8_t> kData = from_hex("C0 C1 C2 55 66");

// The pipes are non-blocking, so next() on an empty one yields "" instead of hanging the test. If
// pipe2 fails, both ends stay -1.
struct pipe_pair {
    int r = -1, w = -1;
    void open() {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    void close_both() {
        close(r);
        close(w);
    }
    std::string next() { return next_unit(r); }
};

class LinkTest : public testing::Test {
  protected:
    void SetUp() override {
        settings.addr = kOwn;
        settings.master_addr = kMaster;
        for (pipe_pair* p : {&comm_dl, &dl_tf, &tf_dl, &dl_comm, &dl_router, &router_dl}) p->open();
        // The context holds plain descriptor numbers, so the pipes must be open before this point.
        // The link gets the read end of its inputs and the write end of its outputs.
        ctx.settings = &settings;
        ctx.comm_dl = comm_dl.r;
        ctx.dl_tf = dl_tf.w;
        ctx.tf_dl = tf_dl.r;
        ctx.dl_comm = dl_comm.w;
        ctx.dl_router = dl_router.w;
        ctx.router_dl = router_dl.r;
        pthread_mutex_init(&ctx.write_lock, nullptr);
        link_rx_init(&rx, &ctx);
    }
    void TearDown() override {
        for (pipe_pair* p : {&comm_dl, &dl_tf, &tf_dl, &dl_comm, &dl_router, &router_dl}) p->close_both();
        pthread_mutex_destroy(&ctx.write_lock);
    }
    // Bypasses comm_dl and runs the receiver synchronously. rx lives on between calls, so a later
    // push continues the same stream and state.
    void push(const std::vector<uint8_t>& unit) { link_rx_unit(&rx, unit.data(), int32_t(unit.size())); }
    test_counters counters;
    module_settings settings = {};
    pipe_pair comm_dl, dl_tf, tf_dl, dl_comm, dl_router, router_dl;
    link_context ctx = {};
    link_rx rx = {};
};

// ---- The receive state machine ----

constexpr link_state NO_RESET{false, 0}, FCB0{true, 0}, FCB1{true, 1};
// One of three broadcast addresses in the table, which also uses 0xFFFE and 0xFFFD.
constexpr uint32_t BCAST = 0xFFFF;

struct rx_case {
    const char* name;
    link_state before;
    uint32_t dest, src;
    uint8_t control;       // 0x80 DIR, 0x40 PRM, 0x20 FCB, 0x10 FCV, function
    const char* reply;     // unit on dl_comm, "" none
    bool up;               // kData on dl_tf, behind the destination it came to
    bool routed;           // the whole frame on dl_router
    // Written as index=value. In the rows below, 0 counts each frame, 3 to 7 the requested
    // function, and 12, 13 and 14 the ACK, NACK and link status replies.
    const char* counters;  // non-zero counters afterwards
    link_state after;
};

const rx_case kRx[] = {
    // RESET LINK STATES
    {"own_reset", NO_RESET, kOwn, kMaster, 0xC0, kAck, false, false, "0=1 4=1 12=1", FCB1},
    {"own_reset_after_reset", FCB0, kOwn, kMaster, 0xC0, kAck, false, false, "0=1 4=1 12=1", FCB1},
    {"own_reset_dir_clear", NO_RESET, kOwn, kMaster, 0x40, kAck, false, false, "0=1 4=1 12=1", FCB1},
    {"own_reset_with_fcv", NO_RESET, kOwn, kMaster, 0xD0, "", false, false, "0=1 4=1", NO_RESET},
    {"bcast_reset", NO_RESET, BCAST, kMaster, 0xC0, "", false, true, "0=1 4=1 10=1", FCB1},
    {"bcast_reset_with_fcv", NO_RESET, BCAST, kMaster, 0xD0, "", false, true, "0=1 4=1", NO_RESET},
    // TEST LINK STATES
    {"own_test_before_reset", NO_RESET, kOwn, kMaster, 0xF2, kNack, false, false, "0=1 5=1 13=1", NO_RESET},
    {"own_test_without_fcv", FCB1, kOwn, kMaster, 0xE2, "", false, false, "0=1 5=1 10=1", FCB1},
    {"own_test_repeated_fcb", FCB1, kOwn, kMaster, 0xD2, kAck, false, false, "0=1 5=1 9=1 12=1", FCB1},
    {"own_test_expected_fcb1", FCB1, kOwn, kMaster, 0xF2, kAck, false, false, "0=1 5=1 12=1", FCB0},
    {"own_test_expected_fcb0", FCB0, kOwn, kMaster, 0xD2, kAck, false, false, "0=1 5=1 12=1", FCB1},
    {"bcast_test_before_reset", NO_RESET, 0xFFFE, kMaster, 0xF2, "", false, true, "0=1 5=1", NO_RESET},
    {"bcast_test_without_fcv", FCB1, BCAST, kMaster, 0xE2, "", false, true, "0=1 5=1 10=1", FCB1},
    {"bcast_test_repeated_fcb", FCB1, BCAST, kMaster, 0xD2, "", false, true, "0=1 5=1 9=1", FCB1},
    {"bcast_test_expected_keeps_fcb", FCB1, 0xFFFD, kMaster, 0xF2, "", false, true, "0=1 5=1", FCB1},
    // CONFIRMED USER DATA
    {"own_confirmed_before_reset", NO_RESET, kOwn, kMaster, 0xF3, kNack, false, false, "0=1 6=1 13=1",
     NO_RESET},
    {"own_confirmed_without_fcv", FCB1, kOwn, kMaster, 0xE3, "", false, false, "0=1 6=1 9=1", FCB1},
    {"own_confirmed_expected", FCB1, kOwn, kMaster, 0xF3, kAck, true, false, "0=1 6=1 12=1", FCB0},
    {"own_confirmed_repeated", FCB0, kOwn, kMaster, 0xF3, kAck, false, false, "0=1 6=1 9=1 12=1", FCB0},
    {"bcast_confirmed_before_reset", NO_RESET, BCAST, kMaster, 0xF3, "", false, true, "0=1 6=1", NO_RESET},
    {"bcast_confirmed_without_fcv", FCB1, BCAST, kMaster, 0xE3, "", false, true, "0=1 6=1 9=1", FCB1},
    {"bcast_confirmed_expected", FCB1, BCAST, kMaster, 0xF3, "", true, true, "0=1 6=1", FCB0},
    {"bcast_confirmed_repeated", FCB0, BCAST, kMaster, 0xF3, "", false, true, "0=1 6=1 9=1", FCB0},
    // UNCONFIRMED USER DATA
    {"own_unconfirmed_before_reset", NO_RESET, kOwn, kMaster, 0xC4, "", true, false, "0=1 7=1", NO_RESET},
    {"own_unconfirmed_ignores_fcb", FCB1, kOwn, kMaster, 0xE4, "", true, false, "0=1 7=1", FCB1},
    {"own_unconfirmed_with_fcv", FCB1, kOwn, kMaster, 0xD4, "", false, false, "0=1 7=1 10=1", FCB1},
    {"bcast_unconfirmed", NO_RESET, BCAST, kMaster, 0xC4, "", true, true, "0=1 7=1", NO_RESET},
    {"bcast_unconfirmed_with_fcv", NO_RESET, BCAST, kMaster, 0xD4, "", false, true, "0=1 7=1 10=1", NO_RESET},
    // REQUEST LINK STATUS
    {"own_status_before_reset", NO_RESET, kOwn, kMaster, 0xC9, kLinkStatus, false, false, "0=1 3=1 14=1",
     NO_RESET},
    {"own_status_with_fcv", FCB1, kOwn, kMaster, 0xD9, "", false, false, "0=1 3=1 10=1", FCB1},
    {"bcast_status", NO_RESET, BCAST, kMaster, 0xC9, "", false, true, "0=1 3=1", NO_RESET},
    {"bcast_status_with_fcv", NO_RESET, BCAST, kMaster, 0xD9, "", false, true, "0=1 3=1 10=1", NO_RESET},
    // Frames that are not acted on
    {"own_unknown_function", FCB1, kOwn, kMaster, 0xC5, "", false, false, "0=1", FCB1},
    {"own_secondary_frame", FCB1, kOwn, kMaster, 0x00, "", false, false, "0=1", FCB1},
    {"bcast_secondary_frame", FCB1, BCAST, kMaster, 0x0B, "", false, true, "0=1", FCB1},
    {"other_station", NO_RESET, kOther, kMaster, 0xC0, "", false, true, "0=1", NO_RESET},
    {"other_station_any_source", NO_RESET, kOther, kStranger, 0xC4, "", false, true, "0=1", NO_RESET},
    {"own_from_stranger", NO_RESET, kOwn, kStranger, 0xC0, "", false, false, "0=1", NO_RESET},
    {"own_data_from_stranger", NO_RESET, kOwn, kStranger, 0xC4, "", false, false, "0=1", NO_RESET},
    // No local action, no reply, but the downstream stations get it.
    {"bcast_from_stranger", NO_RESET, BCAST, kStranger, 0xC0, "", false, true, "0=1", NO_RESET},
};

// LinkTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LinkRx : public LinkTest, public testing::WithParamInterface<rx_case> {};

TEST_P(LinkRx, OneFrame) {
    const rx_case& c = GetParam();
    rx.state = c.before;
    const std::vector<uint8_t> frame = frame_of(c.control, c.dest, c.src, kData);
    push(frame);
    EXPECT_EQ(dl_comm.next(), c.reply);
    EXPECT_EQ(dl_comm.next(), "");
    const uint8_t to = c.dest >= 0xFFFD ? uint8_t(c.dest - 0xFFFC) : 0;
    EXPECT_EQ(dl_tf.next(), c.up ? to_hex(&to, 1) + " " + to_hex(kData) : "");
    EXPECT_EQ(dl_router.next(), c.routed ? to_hex(frame) : "");
    EXPECT_EQ(dl_router.next(), "");
    EXPECT_EQ(counters.nonzero(), c.counters);
    EXPECT_EQ(rx.state.link_reset, c.after.link_reset);
    EXPECT_EQ(rx.state.expected_fcb, c.after.expected_fcb);
}

INSTANTIATE_TEST_SUITE_P(Frames, LinkRx, testing::ValuesIn(kRx), name_of());

// Several frames in one unit are each handled in order, against the state the previous one left.
TEST_F(LinkTest, ResetThenConfirmedDataAndItsRepeat) {
    push(frame_of(0xC0, kOwn, kMaster, {}) + frame_of(0xF3, kOwn, kMaster, kData) +
         frame_of(0xF3, kOwn, kMaster, kData) + frame_of(0xD3, kOwn, kMaster, from_hex("C3 11 22")));
    for (int i = 0; i < 4; i++) EXPECT_EQ(dl_comm.next(), kAck) << "reply " << i;
    EXPECT_EQ(dl_tf.next(), "00 " + to_hex(kData));
    EXPECT_EQ(dl_tf.next(), "00 C3 11 22");
    EXPECT_EQ(dl_tf.next(), "");
    EXPECT_EQ(counters.nonzero(), "0=4 4=1 6=3 9=1 12=4");
    EXPECT_EQ(rx.state.expected_fcb, 1);
}

// A user-data frame without data passes nothing up (an empty unit cannot be written).
TEST_F(LinkTest, UserDataFrameWithoutData) {
    push(frame_of(0xC4, kOwn, kMaster, {}));
    EXPECT_EQ(dl_tf.next(), "");
    EXPECT_EQ(counters.nonzero(), "0=1 7=1");
}

// ---- Stream faults: counters and log ----

class LinkLog : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        log_clear();
    }
    // The captured log, one message a line.
    static std::string log_text() {
        std::string text;
        for (const std::string& l : log_lines()) text += l + "\n";
        return text;
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

// Junk and bad headers at any rate: the first at once, the rest of the minute only counted.
TEST_F(LinkLog, GarbageAndBadHeadersLoggedAtMostOnceAMinute) {
    const std::vector<uint8_t> reset = frame_of(0xC0, kOwn, kMaster, {});
    const std::vector<uint8_t> bad_header = from_hex("05 64 05 C0 0A 00 01 00 00 00");
    // This push logs one junk run and one bad header; DD belongs to the search after the bad
    // header and is no new run. The next push adds one of each, counted silently, and its bad
    // header likewise absorbs the 11 of the third push.
    push(from_hex("AA BB CC") + bad_header + from_hex("DD") + reset);
    push(from_hex("EE FF") + bad_header);
    push(from_hex("11") + reset);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"3 start bytes not found", "3 bad header's crc"}));
    EXPECT_EQ(dl_comm.next(), kAck);
    EXPECT_EQ(dl_comm.next(), kAck);
    EXPECT_EQ(counters.nonzero(), "0=2 1=2 4=2 12=2");

    log_clear();
    // Moves the limiter's last notice back by one window instead of sleeping. The one suppressed
    // run it then reports is EE FF.
    rx.junk.last_s -= LOG_LIMIT_WINDOW_S;  // a minute later
    push(from_hex("22"));
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"3 start bytes not found (1 more since the last notice)"});
}

// Strangers that alternate are each logged once a minute, not once per change of source; sources
// beyond the table share one limit, so no number of them floods the log.
TEST_F(LinkLog, EachStrangerLoggedAtMostOnceAMinute) {
    for (int i = 0; i < 3; ++i)
        for (uint32_t src : {kStranger, kStranger + 1u}) push(frame_of(0xC9, kOwn, src, {}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"5 datalink_to_transport - frame from 7 dropped: not the master",
                                        "5 datalink_to_transport - frame from 8 dropped: not the master"}));
    EXPECT_EQ(dl_comm.next(), "");
    // Frames from strangers count as received but not under their function, so there is no 3=
    // entry here.
    EXPECT_EQ(counters.nonzero(), "0=6");

    log_clear();
    // Entry 0 belongs to source 7, the first one seen. Only its window has passed, so it reports
    // its two suppressed frames while source 8 stays silent.
    rx.strangers[0].limit.last_s -= LOG_LIMIT_WINDOW_S;
    push(frame_of(0xC9, kOwn, kStranger, {}));
    push(frame_of(0xC9, kOwn, kStranger + 1, {}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"5 datalink_to_transport - frame from 7 dropped: not the "
                                                    "master (2 more since the last notice)"});

    log_clear();
    for (uint32_t src = 100; src < 200; ++src) push(frame_of(0xC9, kOwn, src, {}));
    // Sources 7 and 8 still hold two entries. The new sources that fill the remaining
    // LINK_STRANGERS_MAX - 2 log once each, and all later ones share a single further line.
    EXPECT_EQ(log_lines().size(), size_t(LINK_STRANGERS_MAX - 2 + 1)) << log_text();
}

// ---- Send path ----

TEST_F(LinkTest, SegmentBecomesUnconfirmedUserData) {
    // Counting bytes stand in for blocked data. The link sends them as given and does not work out
    // block CRCs.
    std::vector<uint8_t> seg(58);
    for (size_t i = 0; i < seg.size(); i++) seg[i] = uint8_t(i);
    link_tx_segment(&ctx, seg.data(), int32_t(seg.size()));
    // 58 blocked bytes: 3 full blocks and 4 octets, length byte 58 + 5 - 8 = 0x37.
    std::vector<uint8_t> want = fix_header(from_hex("05 64 37 44 01 00 0A 00 00 00")) + seg;
    EXPECT_EQ(dl_comm.next(), to_hex(want));
    EXPECT_EQ(counters.nonzero(), "15=1");
}

TEST_F(LinkTest, RouterFramePassedUnchanged) {
    // Length byte 5 means a 10-byte frame, but 11 bytes are sent. Getting them back unchanged
    // shows that the router path neither trims nor rebuilds, and it counts nothing.
    const std::vector<uint8_t> f = from_hex("05 64 05 00 01 00 14 00 01 02 03");
    link_tx_router(&ctx, f.data(), int32_t(f.size()));
    EXPECT_EQ(dl_comm.next(), to_hex(f));
    EXPECT_EQ(counters.nonzero(), "");
}

// ---- The threads over FIFO units ----

// Waits up to 2 s for the next unit on p.
std::string await_unit(pipe_pair& p) { return wait_readable(p.r, mono_millis() + 2000) > 0 ? p.next() : ""; }

// The threads never return, so they get a context and descriptors that outlive the test.
TEST_F(LinkTest, ThreadsCarryUnitsBothWays) {
    static link_context shared;
    static module_settings s;
    static pipe_pair in, up, seg, out, route, back;
    s.addr = kOwn;
    s.master_addr = kMaster;
    for (pipe_pair* p : {&in, &up, &seg, &out, &route, &back}) p->open();
    shared = link_context{&s, in.r, up.w, seg.r, out.w, route.w, back.r, {}};
    // Must follow the assignment above, which overwrites the whole context including the lock, and
    // precede the threads that use it.
    pthread_mutex_init(&shared.write_lock, nullptr);
    pthread_t rx_id, tx_id;
    ASSERT_EQ(pthread_create(&rx_id, nullptr, datalink_to_transport, &shared), 0);
    ASSERT_EQ(pthread_create(&tx_id, nullptr, transport_to_datalink, &shared), 0);
    pthread_detach(rx_id);
    pthread_detach(tx_id);

    const std::vector<uint8_t> reset = frame_of(0xC0, kOwn, kMaster, {});
    ASSERT_EQ(unit_write(in.w, reset.data(), 6), 0);  // a frame in two units, as TCP may deliver it
    ASSERT_EQ(unit_write(in.w, reset.data() + 6, 4), 0);
    // Each result is awaited before the next input is written, because replies, segments and
    // routed frames all leave through out and their order would otherwise depend on scheduling.
    EXPECT_EQ(await_unit(out), kAck);

    const std::vector<uint8_t> data = from_hex("C0 C1 C2 55 66");
    ASSERT_EQ(unit_write(seg.w, data.data(), int32_t(data.size())), 0);
    EXPECT_EQ(await_unit(out), to_hex(frame_of(0x44, kMaster, kOwn, data)));

    const std::vector<uint8_t> downstream = frame_of(0x00, kMaster, kOther, {});
    ASSERT_EQ(unit_write(back.w, downstream.data(), int32_t(downstream.size())), 0);
    EXPECT_EQ(await_unit(out), to_hex(downstream));
}

}  // namespace
