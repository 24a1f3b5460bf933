// The protocol stack of the real daemon against the test master, over TCP and UDP: link services and
// their counters, framing of split and merged frames, the sender check, the TCP master policies, UDP
// replies to the last sender, and no delayed-acknowledgement stall.
#include <errno.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using std::chrono::steady_clock;

// A header-only primary frame, FCB and FCV clear.
// A reply from the outstation to the master: secondary, DIR clear.
void expect_reply(const Frame& f, uint8_t function) {
    EXPECT_EQ(f.control, function) << to_hex(f.raw);
    EXPECT_EQ(f.destination, kMaster);
    EXPECT_EQ(f.source, kOutstation);
}

// The response to the class 0 poll that the tests send as user data: 16 objects in UNCONFIRMED USER DATA.
void expect_class0_response(const Received& r, uint8_t seq) {
    ASSERT_EQ(r.kind, Received::Kind::fragment) << describe(r);
    Response resp = r.response();
    EXPECT_EQ(resp.function, RESPONSE);
    EXPECT_EQ(resp.seq(), seq);
    EXPECT_EQ(resp.objects.size(), 16u) << to_hex(resp.raw);
    for (const Frame& f : r.frames) EXPECT_EQ(f.control, 0x44) << to_hex(f.raw);
}

class Stack : public testing::TestWithParam<proto> {};

TEST_P(Stack, LinkServicesAnswerAndCountAsTheSecondaryStation) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(GetParam())});
    ASSERT_TRUE(wait_bound(r, GetParam()));
    auto m = attach(r, GetParam());
    ASSERT_TRUE(m);
    settle(r, *m);
    ASSERT_TRUE(r.capture_start("link.pcapng"));
    counters c(r);

    // Before any reset: LINK STATUS, and TEST LINK STATES refused.
    expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    c.add({0, 3, 14});
    EXPECT_TRUE(c.match());
    m->send_link(LINK_TEST, true, true);
    expect_reply(m->wait_link(simtest::kWait), LINK_NACK);
    c.add({0, 5, 13});
    EXPECT_TRUE(c.match());

    expect_reply(m->link_exchange(LINK_RESET, simtest::kWait), LINK_ACK);
    c.add({0, 4, 12});
    EXPECT_TRUE(c.match());

    // CONFIRMED USER DATA with FCB 1 is acknowledged before it is passed up; the same frame again is
    // acknowledged and dropped.
    m->config().confirmed_user_data = true;
    std::vector<bytes> frames = m->request_frames(with_seq(read_class({0}), 3));
    ASSERT_EQ(frames.size(), 1u);
    m->send(frames[0]);
    std::optional<Received> ack = m->receive(simtest::kWait);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->kind, Received::Kind::frame) << describe(*ack);
    expect_reply(ack->frame, LINK_ACK);
    std::optional<Received> resp = m->receive(simtest::kWait);
    ASSERT_TRUE(resp);
    expect_class0_response(*resp, 3);
    c.add({0, 6, 12, 17, 22, 15});
    EXPECT_TRUE(c.match());

    m->send(frames[0]);
    expect_reply(m->wait_link(simtest::kWait), LINK_ACK);
    std::optional<Received> again = m->receive(kQuiet);
    EXPECT_FALSE(again) << describe(*again);
    c.add({0, 6, 12, 9});
    EXPECT_TRUE(c.match());

    // A broadcast reset answers nothing but resets the link: FCB 1 is expected again.
    m->send(link_frame(LINK_RESET, 0xFFFF, kMaster));
    std::optional<Received> quiet = m->receive(kQuiet);
    EXPECT_FALSE(quiet) << describe(*quiet);
    c.add({0, 4, 10});
    EXPECT_TRUE(c.match());
    m->send_link(LINK_TEST, true, true);
    expect_reply(m->wait_link(simtest::kWait), LINK_ACK);
    c.add({0, 5, 12});
    EXPECT_TRUE(c.match());

    // A station other than the master gets nothing; the master is still served.
    m->send(link_frame(LINK_REQUEST_STATUS, kOutstation, 7));
    quiet = m->receive(kQuiet);
    EXPECT_FALSE(quiet) << describe(*quiet);
    auto notice = r.wait_log("frame from 7 dropped");
    ASSERT_TRUE(notice) << r.log_text();
    EXPECT_EQ(notice->level, LOG_NOTICE);
    c.add({0});
    EXPECT_TRUE(c.match());
    expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    c.add({0, 3, 14});
    EXPECT_TRUE(c.match());

    // What an independent dissector makes of the outstation's frames, in order. It cannot take the
    // header-only TEST LINK STATES and NACK frames, so faults are not counted here.
    m.reset();
    ASSERT_TRUE(r.capture_stop());
    auto rows = simtest::tshark_fields(r.state_dir() + "/link.pcapng", {"dnp3.ctl"}, "dnp3.src == 10");
    ASSERT_TRUE(rows);
    std::string controls;
    for (const auto& row : *rows) controls += row[0] + ",";
    EXPECT_EQ(controls, "0x0b,0x01,0x00,0x00,0x44,0x00,0x00,0x0b,") << "the outstation's frames";
}

TEST_P(Stack, FramesMergedInOneWriteOrSplitAcrossWritesAreAllAnswered) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(GetParam())});
    ASSERT_TRUE(wait_bound(r, GetParam()));
    auto m = attach(r, GetParam(), {.segment_payload = 2});
    ASSERT_TRUE(m);
    settle(r, *m);
    ASSERT_TRUE(r.capture_start("framing.pcapng"));
    counters c(r);

    // Two link services and a poll in three segments, in one write.
    bytes merged = concat({link_frame(LINK_REQUEST_STATUS, kOutstation, kMaster),
                           link_frame(LINK_RESET, kOutstation, kMaster)});
    std::vector<bytes> poll = m->request_frames(with_seq(read_class({0}), 5));
    ASSERT_EQ(poll.size(), 3u);
    for (const bytes& f : poll) merged.insert(merged.end(), f.begin(), f.end());
    m->send(merged);
    expect_reply(m->wait_link(simtest::kWait), LINK_STATUS);
    expect_reply(m->wait_link(simtest::kWait), LINK_ACK);
    std::optional<Received> resp = m->receive(simtest::kWait);
    ASSERT_TRUE(resp);
    expect_class0_response(*resp, 5);
    c.add({0, 0, 0, 0, 0, 3, 14, 4, 12, 7, 7, 7, 17, 17, 17, 22, 15});
    EXPECT_TRUE(c.match());
    // Datagrams that hold pieces of frames are not DNP3 to a dissector: only the merged part is decoded.
    auto rows = decoded(r, "framing.pcapng", {"dnp3.ctl", "dnp3.al.func"});
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"0xc9,0xc0,0xc4,0xc4,0xc4", "1"}))
        << "the master's write";
    std::string controls, functions;
    for (size_t i = 1; i < rows->size(); ++i) {
        controls += (*rows)[i][0] + ",";
        if (!(*rows)[i][1].empty()) functions += (*rows)[i][1] + ",";
    }
    EXPECT_EQ(controls, "0x0b,0x00,0x44,") << "the outstation's frames";
    EXPECT_EQ(functions, "129,");

    // The same in pieces of 3 bytes that the outstation reads apart.
    m->config().segment_payload = 249;
    m->config().split_piece = 3;
    m->config().piece_gap = 20ms;
    expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    Response split = m->exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(split.objects.size(), 16u) << to_hex(split.raw);
    c.add({0, 3, 14, 0, 7, 17, 22, 15});
    EXPECT_TRUE(c.match());
}

INSTANTIATE_TEST_SUITE_P(Proto, Stack, testing::Values(proto::tcp, proto::udp),
                         [](const testing::TestParamInfo<proto>& i) { return proto_name(i.param); });

// The "TCP connection from" messages in order, once there are at least n (the log may lag behind).
std::vector<std::string> connection_messages(const router& r, size_t n) {
    auto end = steady_clock::now() + simtest::kWait;
    for (;;) {
        std::vector<std::string> v;
        for (const simtest::log_line& l : r.logs())
            if (l.text.rfind("TCP connection from", 0) == 0)
                v.push_back(std::to_string(l.level) + " " + l.text);
        if (v.size() >= n || steady_clock::now() >= end) return v;
        std::this_thread::sleep_for(10ms);
    }
}

const std::vector<std::string> kReplaced = {"5 TCP connection from 127.0.0.1 established",
                                            "5 TCP connection from 127.0.0.1 closed",
                                            "5 TCP connection from 127.0.0.1 established"};

TEST(TcpMasters, KeepAliveOnRefusesASecondMasterUntilTheFirstLeaves) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, "MOD_QELVAR_KEEPALIVE=1\n")});
    auto first = attach(r, proto::tcp);
    ASSERT_TRUE(first);
    // The answer comes passes after the accept that closed the listening socket.
    expect_reply(first->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);

    // A child that the daemon is forking may hold the listening socket for a moment after the daemon
    // closed it; a connection queued then is reset when the child lets go of it. So an attempt must be
    // refused, or reset unserved, and attempts after it refused.
    sockaddr_in a = outstation_address();
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        int second = r.socket_inside(AF_INET, SOCK_STREAM);
        ASSERT_GE(second, 0);
        if (connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            EXPECT_EQ(errno, ECONNREFUSED);
            refused = true;
        } else {
            Master late(second);
            std::optional<Received> end = late.receive(simtest::kWait);
            ASSERT_TRUE(end) << "a second master is connected";
            EXPECT_EQ(end->kind, Received::Kind::closed) << describe(*end);
            second = -1;
        }
        if (second >= 0) close(second);
    }
    EXPECT_TRUE(refused);
    expect_reply(first->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);

    first->close();
    ASSERT_TRUE(r.wait_log("TCP connection from 127.0.0.1 closed")) << r.log_text();
    auto next = attach(r, proto::tcp);
    ASSERT_TRUE(next);
    expect_reply(next->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    EXPECT_EQ(connection_messages(r, kReplaced.size()), kReplaced) << "at notice level";
}

// A new master replaces the current one as soon as it has sent a frame from the master's address; the
// old one is closed.
TEST(TcpMasters, KeepAliveOffReplacesTheMasterWithOneThatSendsAFrame) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto first = attach(r, proto::tcp);
    ASSERT_TRUE(first);
    expect_reply(first->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);

    auto second = attach(r, proto::tcp);
    ASSERT_TRUE(second);
    expect_reply(second->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);

    std::optional<Received> end = first->receive(simtest::kWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Received::Kind::closed) << describe(*end);
    EXPECT_EQ(connection_messages(r, kReplaced.size()), kReplaced) << "at notice level";
}

// A scanner that connects and closes, again and again, never drops the master, and its connections'
// lines are rate-limited (a real master that reconnects still shows in the log).
TEST(TcpMasters, ScannerThatConnectsAndClosesNeverDropsTheMaster) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    sockaddr_in a = outstation_address();
    for (int i = 0; i < 30; ++i) {
        int s = r.socket_inside(AF_INET, SOCK_STREAM);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        if (i % 2) ASSERT_EQ(send(s, "\xAA\xBB", 2, MSG_NOSIGNAL), 2);  // junk proves nothing either
        close(s);
        expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    }
    std::this_thread::sleep_for(1200ms);  // past the time a replacing connection used to take over
    expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    EXPECT_LE(r.log_count("TCP connection from"), 3u) << r.log_text();
}

// A host that passes for the master (any host, with no master address set) and reconnects again and
// again is served each time; its connection lines show for the first reconnects and are then limited.
TEST(TcpMasters, MasterThatReconnectsAgainAndAgainIsServedAndItsLinesAreLimited) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    for (int i = 0; i < 20; ++i) {
        auto m = attach(r, proto::tcp);
        ASSERT_TRUE(m);
        expect_reply(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    }
    const size_t lines = 10;  // the master's lines logged in a row (COMM_MASTER_LINES)
    EXPECT_GE(connection_messages(r, lines).size(), lines) << r.log_text();
    EXPECT_LE(r.log_count("TCP connection from"), lines + 2) << r.log_text();
}

TEST(UdpMasters, AnswersGoToTheLastSender) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::udp)});
    auto a = attach(r, proto::udp);
    auto b = attach(r, proto::udp);
    ASSERT_TRUE(a && b);

    expect_reply(a->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    expect_reply(b->link_exchange(LINK_REQUEST_STATUS, simtest::kWait), LINK_STATUS);
    std::optional<Received> stray = a->receive(kQuiet);
    EXPECT_FALSE(stray) << describe(*stray);

    Response resp = a->exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(resp.objects.size(), 16u);
    stray = b->receive(kQuiet);
    EXPECT_FALSE(stray) << describe(*stray);
    EXPECT_EQ(a->last_sender().sin_port, outstation_address().sin_port);
}

// A master with Nagle's algorithm on holds a request written right after its CONFIRM until the
// CONFIRM is acknowledged; an outstation that delays that acknowledgement (40 ms on Linux) stalls it.
TEST(TcpMasters, RequestAfterConfirmIsNotHeldByADelayedAcknowledgement) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp, {.nodelay = false});
    ASSERT_TRUE(m);
    settle(r, *m);
    // Past the connection's first quick acknowledgements.
    for (int i = 0; i < 8; ++i) m->exchange(read_class({0}), simtest::kWait);

    std::vector<std::chrono::microseconds> trips;
    for (int i = 0; i < 11; ++i) {
        Response resp = m->exchange(read_class({0}), simtest::kWait);
        m->request(confirm(resp.seq(), false));
        steady_clock::time_point t0 = steady_clock::now();
        m->exchange(read_class({0}), simtest::kWait);
        trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - t0));
    }
    std::sort(trips.begin(), trips.end());
    EXPECT_LT(trips[trips.size() / 2], 20ms) << "median round trip after a CONFIRM";
}

}  // namespace
