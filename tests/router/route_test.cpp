#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "device/device.h"
#include "tests/router/router_fixture.h"
#include "tests/support/settings_texts.h"

namespace {

// ---- Route choice ----

struct route_row {
    // index is the slot in the settings' route table, so a row can leave gaps before it.
    uint32_t index, address, connid;
};
struct route_case {
    const char* name;
    std::vector<route_row> routes;  // configured routes; the others are absent
    uint32_t def_enabled, def_connid;
    uint32_t destination;
    int expected;
};

// Slots are searched in order, so slot 1 wins over slot 4 for address 10. A match ends the search
// even if its connection is unusable: address 10 to connid 7 gives -1 although the default 5 is
// enabled. 65536 + 10 would become 10 if cut to 16 bits, and must not match. Absent slots hold
// address 0 too, so destination 0 shows that they are skipped.
const route_case kRoutes[] = {
    {"first_of_two_routes_wins", {{1, 10, 3}, {4, 10, 4}}, 0, 0, 10, 3},
    {"absent_routes_route_nothing", {}, 0, 0, 0, -1},
    {"configured_route_to_address_0", {{6, 0, 1}}, 0, 0, 0, 1},
    {"default_route", {{0, 10, 3}}, 1, 5, 11, 5},
    {"no_route_no_default", {{0, 10, 3}}, 0, 5, 11, -1},
    {"route_before_default", {{9, 11, 2}}, 1, 5, 11, 2},
    {"address_above_65535_never_matches", {{0, 65536 + 10, 2}}, 0, 0, 10, -1},
    {"broadcast_by_route", {{2, 65535, 1}}, 1, 5, 65535, 1},
    {"route_to_connid_7_dropped", {{0, 10, 7}}, 1, 5, 10, -1},
    {"default_to_connid_7_dropped", {}, 1, 7, 10, -1},
    {"default_to_connid_6", {}, 1, 6, 10, 6},
};

class RouteChoice : public testing::TestWithParam<route_case> {};

TEST_P(RouteChoice, PicksConnection) {
    const route_case& r = GetParam();
    module_settings s{};
    // The last field marks the slot as present; without it the address is not looked at.
    for (const route_row& row : r.routes)
        s.route[row.index] = settings_route{nullptr, row.address, row.connid, true};
    s.def_route_enabled = r.def_enabled;
    s.def_route_connid = r.def_connid;
    EXPECT_EQ(router_route(&s, r.destination), r.expected);
}
INSTANTIATE_TEST_SUITE_P(Router, RouteChoice, testing::ValuesIn(kRoutes), name_of());

// ---- Which routes count: from the settings text to the targets in use ----

struct counting_case {
    const char* name;
    const char* settings;
    const char* in_use;  // "0".."6" for each connection id in use, in order
    uint32_t destination;
    int expected;
};

// The address key alone makes a route count, even with the value 0 or none, and a missing connid
// is then 0. So ROUTE3_ADDRESS=0 puts connection 0 in use, while ROUTE2_CONNID=1 by itself opens
// nothing. The default route counts only when it is enabled.
const counting_case kCounting[] = {
    {"no_route_keys", "MOD_QELVAR_ADDR=10\n", "", 0, -1},
    {"address_key_0_present", "MOD_QELVAR_ROUTE3_ADDRESS=0\n", "0", 0, 0},
    {"empty_address_value_counts", "MOD_QELVAR_ROUTE1_ADDRESS=\nMOD_QELVAR_ROUTE1_CONNID=1\n", "1", 0, 1},
    {"connid_without_address_ignored", "MOD_QELVAR_ROUTE2_CONNID=1\n", "", 0, -1},
    {"address_key_in_other_case", "mod_qelvar_route10_address=7\nMOD_QELVAR_ROUTE10_CONNID=4\n", "4", 7, 4},
    {"default_route_enabled", "MOD_QELVAR_DEF_ROUTE_ENABLED=1\nMOD_QELVAR_DEF_ROUTE_CONNID=3\n", "3", 77, 3},
    {"default_route_disabled", "MOD_QELVAR_DEF_ROUTE_CONNID=3\n", "", 77, -1},
    {"default_route_enabled_to_0", "MOD_QELVAR_DEF_ROUTE_ENABLED=1\n", "0", 77, 0},
};

class RouteCounting : public testing::TestWithParam<counting_case> {};

TEST_P(RouteCounting, OnlyNamedRoutesOpenTargets) {
    const counting_case& r = GetParam();
    std::string text = r.settings;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    module_settings s{};
    settings_read(f, &s, &device_presence);
    fclose(f);
    std::string in_use;
    for (uint32_t id = 0; id < 7; id++)
        if (settings_connid_in_use(&s, id)) in_use += char('0' + id);
    EXPECT_EQ(in_use, r.in_use);
    EXPECT_EQ(router_route(&s, r.destination), r.expected);
    free_settings_texts(s);
}
INSTANTIATE_TEST_SUITE_P(Router, RouteCounting, testing::ValuesIn(kCounting), name_of());

// ---- Frames to targets and replies back ----

const bytes kRequest = frame_of(0xC4, 20, 1, bytes(30, 0x22));   // 40 bytes from the master (1) to 20
const bytes kReply = frame_of(0x44, 1, 20, bytes(30, 0x11));     // 40 bytes from 20 to the master
// The 282 bytes after the 10-byte header are 250 of user data in 16 blocks with 2 check bytes
// each. The length byte counts 5 header bytes and the user data: 5 + 250 = 255, the most it can
// hold.
const bytes kLargest = frame_of(0x44, 1, 20, bytes(282, 0x5A));  // length byte 255: 292 bytes

TEST_F(RouterTest, FrameForMasterComesBackAndIsRouted) {
    test_pipe port0;
    c.targets[0].fd = port0.fd[1];
    // The frame is addressed to the master itself, so it must both come back on `up` and go out to
    // connection 0.
    route(1, 0);
    const bytes f = frame_of(0xC4, 1, 9, bytes(5, 0x33));
    frame(f);
    EXPECT_EQ(units_in(up.fd[0]), std::vector<std::string>{to_hex(f)});
    EXPECT_EQ(to_hex(read_bytes(port0.fd[0], f.size())), to_hex(f));
}

TEST_F(RouterTest, FrameForMasterWithoutRouteComesBackWithNotice) {
    test_pipe port0;
    c.targets[0].fd = port0.fd[1];
    const bytes f = frame_of(0xC4, 1, 9, {});
    frame(f);
    EXPECT_EQ(units_in(up.fd[0]), std::vector<std::string>{to_hex(f)});
    EXPECT_TRUE(log_has(LOG_NOTICE, "Target for address 1 not exists."));
    EXPECT_TRUE(read_bytes(port0.fd[0], 0).empty());
}

TEST_F(RouterTest, FramesThatCannotGoOut) {
    const bytes header_only = frame_of(0xC4, 20, 1, {});
    // A header is 10 bytes, so 9 cannot name a destination; nothing is sent and nothing logged.
    frame(bytes(header_only.begin(), header_only.begin() + 9));  // shorter than a header: ignored
    EXPECT_TRUE(log_lines().empty());
    route(20, 4);  // a remote connection that was never set up
    frame(header_only);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"3 router_send - cannot write serial port: Bad file descriptor"});
    EXPECT_TRUE(units_in(up.fd[0]).empty());
}

TEST_F(RouterTest, UdpTargetExchangesDatagramsWithItsStationOnly) {
    int station = socket(AF_INET, SOCK_DGRAM, 0);
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    ASSERT_EQ(bind(station, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    c.targets[2] =
        router_target{udp_connect_open(loopback_addr(), local_port(station)), TARGET_UDP, "", 0, 0, false};
    ASSERT_GE(c.targets[2].fd, 0);
    route(20, 2);
    frame(kRequest);
    // The router's socket has a port chosen by the system; the station learns it from the sender
    // address of the request, and both replies go there.
    sockaddr_in from{};
    socklen_t len = sizeof from;
    uint8_t buf[300];
    ssize_t n = recvfrom(station, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(to_hex(buf, int32_t(n)), to_hex(kRequest));
    const bytes other = frame_of(0x44, 1, 77, {});
    // Sent before the station's datagram, so it would be the first unit if the router took it.
    sendto(stranger, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    sendto(station, kLargest.data(), kLargest.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    EXPECT_TRUE(passes_until([&] { return got_units(1); }));
    EXPECT_EQ(units, std::vector<std::string>{to_hex(kLargest)});
    close(station);
    close(stranger);
}

TEST_F(RouterTest, TcpTargetConnectsOnDemandAndIsClosedWhenTheStationEnds) {
    int listener = listen_on(0);
    ASSERT_GE(listener, 0);
    // The target starts without a descriptor. The frame is kept until ticks have finished the
    // connection, and must then reach the station whole.
    c.targets[3] = router_target{-1, TARGET_TCP, "127.0.0.1", local_port(listener), 0, false};
    route(20, 3);
    frame(kRequest);
    EXPECT_TRUE(ticks_until([&] { return c.targets[3].fd >= 0; }));
    EXPECT_TRUE(log_has(LOG_NOTICE, "tcp connection to 127.0.0.1 established"));
    int station = accept(listener, nullptr, nullptr);
    EXPECT_EQ(to_hex(read_bytes(station, kRequest.size())), to_hex(kRequest));

    // The reply in two pieces reaches the master as one frame.
    ASSERT_EQ(write(station, kReply.data(), 25), 25);
    // Gives the router time to read the first 25 of 40 bytes; without the wait both pieces could
    // arrive in one read and the joining would go untested.
    passes_for(200);
    EXPECT_FALSE(got_units(1));
    ASSERT_EQ(write(station, kReply.data() + 25, 15), 15);
    EXPECT_TRUE(passes_until([&] { return got_units(1); }));
    EXPECT_EQ(units, std::vector<std::string>{to_hex(kReply)});

    close(station);
    // The end of the stream is noticed by a receiving pass, which sets the descriptor back to a
    // negative value. That makes the target ready to connect again.
    EXPECT_TRUE(passes_until([&] { return c.targets[3].fd < 0; }));
    EXPECT_TRUE(log_has(LOG_NOTICE, "TCP connection to 127.0.0.1 finished"));
    // The first notice of an established connection is still in the log and would defeat the check
    // below.
    log_clear();
    frame(kRequest);  // the next frame opens a new connection, without a back-off
    EXPECT_TRUE(ticks_until([&] { return c.targets[3].fd >= 0; }));
    // Within the minute the rate limit holds the second notice back: a station that accepts and closes
    // in a loop cannot flood the log.
    EXPECT_FALSE(log_has(LOG_NOTICE, "tcp connection to 127.0.0.1 established"));
    station = accept(listener, nullptr, nullptr);
    EXPECT_EQ(to_hex(read_bytes(station, kRequest.size())), to_hex(kRequest));
    close(station);
    close(listener);
}

}  // namespace

namespace {

// ---- Loops and floods ----

// A pipe standing in for serial port 0.
class PortZero : public RouterTest {
  protected:
    test_pipe port0;
    void SetUp() override {
        RouterTest::SetUp();
        s.addr = 10;
        c.targets[0].fd = port0.fd[1];
        fcntl(port0.fd[1], F_SETFL, O_NONBLOCK);
    }
    size_t frames_on_port() { return read_bytes(port0.fd[0], 1 << 20).size() / 10; }  // header-only frames
};

// A station's reply that the master's link brings back (the link leads to a target, as in a loop of
// gateways) goes to no target and not to the master again, whatever the routes say.
TEST_F(PortZero, ReplyThatComesBackFromTheMasterGoesNowhere) {
    route(20, 0);
    s.def_route_enabled = 1;  // the master's address would be routed to port 0 too
    const bytes reply = frame_of(0x0B, 1, 20, {});
    router_rx_bytes(&rx, 0, reply.data(), int32_t(reply.size()));
    EXPECT_EQ(units_in(up.fd[0]), std::vector<std::string>{to_hex(reply)});
    frame(reply);
    EXPECT_TRUE(units_in(up.fd[0]).empty());
    EXPECT_EQ(frames_on_port(), 0u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "5 router_targets - frame from 20 to 1 dropped: it came from target 0"});
    const bytes request = frame_of(0xC9, 20, 1, {});  // the master's own frames still go out
    frame(request);
    EXPECT_EQ(frames_on_port(), 1u);
}

// A frame that goes round a loop of gateways arrives as fast as the loop turns; past the burst the
// target's rate drops it, and the loop dies out.
TEST_F(PortZero, FramesBeyondTheTargetsRateAreDroppedWithOneNotice) {
    route(20, 0);
    const bytes request = frame_of(0xC9, 20, 1, {});
    for (int i = 0; i < 3 * ROUTER_FRAME_BURST; i++) frame(request);
    EXPECT_EQ(frames_on_port(), size_t(ROUTER_FRAME_BURST));
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "5 router_send - frames for target 0 dropped: more than 200 a second"});
    now += 1000 / ROUTER_FRAMES_PER_S;
    frame(request);
    frame(request);
    EXPECT_EQ(frames_on_port(), 1u);
    now += 1000;  // a second later the whole burst again
    for (int i = 0; i < 2 * ROUTER_FRAME_BURST; i++) frame(request);
    EXPECT_EQ(frames_on_port(), size_t(ROUTER_FRAME_BURST));
}

// Frames that cannot go into a full router_dl are logged once by each thread, whatever their number.
TEST_F(PortZero, FullFifoToTheMasterIsLoggedOncePerThread) {
    int full[2];
    ASSERT_EQ(pipe2(full, O_NONBLOCK), 0);
    const uint8_t junk[1024] = {};
    while (write(full[1], junk, sizeof junk) > 0) {
    }
    c.router_dl = full[1];
    route(20, 0);
    const bytes to_master = frame_of(0xC4, 1, 1, {});
    const bytes reply = frame_of(0x0B, 1, 20, bytes(3, 0x44));
    for (int i = 0; i < 5; i++) {
        frame(to_master);
        router_rx_bytes(&rx, 0, reply.data(), int32_t(reply.size()));
    }
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "3 router_targets - cannot write fifo: Resource temporarily unavailable",
                               "5 Target for address 1 not exists.",
                               "3 targets_router - cannot write fifo: Resource temporarily unavailable"}));
    close(full[0]);
    close(full[1]);
}

// The count held back in a burst that ended is reported once the window is over, with the last text.
TEST(RouterNotice, CountOfAnEndedBurstIsReported) {
    log_clear();
    router_notice n{};
    for (int i = 1; i <= 3; i++) router_notice_log(&n, LOG_NOTICE, "burst %d", i);
    const int64_t now = mono_seconds();
    const int64_t due = router_notice_flush(&n, now);
    EXPECT_GE(due, now + 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"5 burst 1"});
    EXPECT_EQ(router_notice_flush(&n, due), 0);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"5 burst 1", "5 burst 3 (2 more since the last notice)"}));
    EXPECT_EQ(router_notice_flush(&n, due + LOG_LIMIT_WINDOW_S), 0);  // nothing held any more
    EXPECT_EQ(log_lines().size(), 2u);
}

// Both threads flush their notices on every pass. A notice that holds nothing is only read: the state
// of both threads, as the daemon starts it (all zero), lies here on read-only pages, where a write
// would end the test.
TEST(RouterNotice, FlushWritesNoNoticeThatHoldsNothing) {
    const size_t size = sizeof(router_context) + sizeof(router_rx);
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto* c = static_cast<router_context*>(pages);
    auto* rx = reinterpret_cast<router_rx*>(static_cast<char*>(pages) + sizeof(router_context));
    EXPECT_EQ(router_tx_flush(c, mono_seconds()), 0);
    EXPECT_EQ(router_rx_flush(rx, mono_seconds()), 0);
    munmap(pages, size);
}

}  // namespace
