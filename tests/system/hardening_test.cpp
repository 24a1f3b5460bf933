// The daemon under bursts, junk and strangers: nothing a master sends back to back is lost, no stranger
// takes the reply address or keeps the master out, and nothing from outside floods the log.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using std::chrono::steady_clock;

// 1000 REQUEST LINK STATUS frames in one TCP send: 1000 replies, each counted.
TEST(Bursts, ThousandLinkRequestsInOneSendGetThousandReplies) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    constexpr int kFrames = 1000;
    bytes burst;
    const bytes one = link_frame(LINK_REQUEST_STATUS, kOutstation, kMaster);
    for (int i = 0; i < kFrames; ++i) burst.insert(burst.end(), one.begin(), one.end());
    m->send(burst);
    for (int i = 0; i < kFrames; ++i) {
        Frame f = m->wait_link(simtest::kWait);
        ASSERT_EQ(f.control, LINK_STATUS) << "reply " << i << " " << to_hex(f.raw) << "\n" << r.log_text();
    }
    std::optional<Received> extra = m->receive(kQuiet);
    EXPECT_FALSE(extra) << describe(*extra);
    auto s = r.read_stats();
    ASSERT_TRUE(s);
    uint32_t sent = 0;
    memcpy(&sent, s->bytes.data() + 4 * 14, 4);
    EXPECT_EQ(sent, uint32_t(kFrames)) << "LINK STATUS sent";
    for (const simtest::log_line& l : r.logs())
        EXPECT_EQ(l.text.find("cannot write fifo"), std::string::npos) << l.text;
}

// 200 READs sent back to back, without waiting for their responses: 200 responses, in order.
TEST(Bursts, TwoHundredReadsBackToBackGetTwoHundredResponses) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    constexpr int kReads = 200;
    bytes burst;
    for (int i = 0; i < kReads; ++i)
        for (const bytes& f : m->request_frames(with_seq(read_class({0}), uint8_t(i % 16))))
            burst.insert(burst.end(), f.begin(), f.end());
    m->send(burst);
    for (int i = 0; i < kReads; ++i) {
        std::optional<Received> got = m->receive(simtest::kWait);
        ASSERT_TRUE(got) << "response " << i << "\n" << r.log_text();
        ASSERT_EQ(got->kind, Received::Kind::fragment) << describe(*got);
        Response resp = got->response();
        EXPECT_EQ(resp.function, RESPONSE);
        EXPECT_EQ(resp.seq(), i % 16) << "response " << i;
    }
    for (const simtest::log_line& l : r.logs())
        EXPECT_EQ(l.text.find("cannot write fifo"), std::string::npos) << l.text;
}

// Unsolicited reporting over UDP (counter 4, the uptime, makes an event every second).
const std::string kUdpUnsol =
    settings(proto::udp,
             "MOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_RESEND_DELAY=1\nMOD_QELVAR_RESEND_LIMIT=2\n"
             "MOD_QELVAR_COUNTER4_ENABLED=1\nMOD_QELVAR_COUNTER4_CLASS=1\nMOD_QELVAR_COUNTER4_LIMIT=1\n");

// Junk, frames for this station from another source and frames for other stations, sent from a
// stranger's port, do not take the reply address: the next unsolicited response and its repeats still
// reach the master, the stranger gets nothing.
TEST(UdpStrangers, JunkFromAnotherPortDoesNotDivertTheUnsolicitedResponses) {
    router r;
    SIM_START(r, simtest::start_options{.settings = kUdpUnsol});
    auto m = attach(r, proto::udp);
    ASSERT_TRUE(m);
    settle(r, *m);
    Response enabled = m->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait);
    EXPECT_EQ(enabled.function, RESPONSE);
    Response first = m->wait_unsolicited(simtest::kWait);
    m->confirm(first);

    int stranger = udp_socket(r);
    ASSERT_GE(stranger, 0);
    sockaddr_in to = outstation_address();
    const bytes junk = from_hex("AA");
    const bytes not_master = link_frame(LINK_REQUEST_STATUS, kOutstation, 7);
    // Valid frames for other stations, from the master's address: a route's station and one without.
    const bytes for_station = link_frame(LINK_REQUEST_STATUS, 20, kMaster);
    const bytes unrouted = link_frame(LINK_REQUEST_STATUS, 999, kMaster);
    for (const bytes* d : {&junk, &not_master, &for_station, &unrouted})
        ASSERT_EQ(sendto(stranger, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(d->size()));
    ASSERT_TRUE(r.wait_log("frame from 7 dropped")) << r.log_text();

    Response next = m->wait_unsolicited(simtest::kWait);
    EXPECT_EQ(next.function, UNSOLICITED_RESPONSE);
    m->confirm(next);
    pollfd p{stranger, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, int(kQuiet.count())), 0) << "the stranger received something";
    close(stranger);
}

// Over UDP a downstream station's reply goes back to the socket that sent the frame routed to it (a
// master's channel for that station), the outstation's own answers to the socket that polls it.
TEST(UdpStations, ReplyGoesToTheSenderOfTheFrameRoutedToTheStation) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::udp,
                                                             "MOD_QELVAR_ROUTE1_ADDRESS=0\n"
                                                             "MOD_QELVAR_ROUTE1_CONNID=0\n")});
    int line = r.connect_serial("ttyS0");
    ASSERT_GE(line, 0);
    auto m = attach(r, proto::udp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).control, LINK_STATUS);
    int channel = udp_socket(r);
    ASSERT_GE(channel, 0);
    sockaddr_in to = outstation_address();
    const bytes request = link_frame(LINK_REQUEST_STATUS, 0, kMaster);
    ASSERT_EQ(sendto(channel, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(request.size()));
    bytes got;
    for (Deadline end(simtest::kWait); got.size() < request.size() && end.ms_left() > 0;) {
        pollfd p{line, POLLIN, 0};
        if (poll(&p, 1, end.ms_left()) != 1) break;
        uint8_t buf[64];
        ssize_t n = read(line, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(to_hex(got), to_hex(request)) << r.log_text();
    // The master polls the outstation meanwhile: its answer goes to it, and the station's still to the
    // channel.
    EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).control, LINK_STATUS);
    const bytes reply = build_frame(0x0B, kMaster, 0);  // the station's LINK STATUS
    ASSERT_EQ(write(line, reply.data(), reply.size()), ssize_t(reply.size()));
    pollfd p{channel, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, int(simtest::kWait.count())), 1) << r.log_text();
    uint8_t buf[64];
    EXPECT_EQ(to_hex(bytes(buf, buf + recv(channel, buf, sizeof buf, 0))), to_hex(reply));
    // Nothing of the station's reaches the master (the outstation's own frames may).
    for (std::optional<Received> got_m; (got_m = m->receive(kQuiet));)
        EXPECT_NE(got_m->kind == Received::Kind::frame ? got_m->frame.source : kOutstation, 0)
            << describe(*got_m);
    EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).control, LINK_STATUS);
    close(channel);
    close(line);
}

// A broadcast from a source other than the master does nothing here and answers nothing, but reaches
// the downstream stations.
TEST(Broadcasts, FromAnotherSourceReachDownstreamStationsUnanswered) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_DEF_ROUTE_ENABLED=1\n"
                                                             "MOD_QELVAR_DEF_ROUTE_CONNID=0\n")});
    int line = r.connect_serial("ttyS0");
    ASSERT_GE(line, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    counters c(r);
    const bytes broadcast = link_frame(LINK_RESET, 0xFFFF, 7);
    m->send(broadcast);
    bytes got;
    for (Deadline end(simtest::kWait); got.size() < broadcast.size() && end.ms_left() > 0;) {
        pollfd p{line, POLLIN, 0};
        if (poll(&p, 1, end.ms_left()) != 1) break;
        uint8_t buf[64];
        ssize_t n = read(line, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(to_hex(got), to_hex(broadcast));
    std::optional<Received> reply = m->receive(kQuiet);
    EXPECT_FALSE(reply) << describe(*reply);
    c.add({0});
    EXPECT_TRUE(c.match()) << "no reset counted";
    close(line);
}

// A port that another socket holds is tried quietly until it comes free; then the master is served.
TEST(TcpMasters, BusyPortIsRetriedQuietlyAndServedOnceFree) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp)};
    o.hold = true;
    SIM_START(r, o);
    int holder = r.socket_inside(AF_INET, SOCK_STREAM);
    ASSERT_GE(holder, 0);
    sockaddr_in a = outstation_address();
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_TRUE(r.release());
    ASSERT_TRUE(r.wait_log("bind socket error: Address already in use", LOG_ERR)) << r.log_text();
    std::this_thread::sleep_for(5s);  // the span the port is held is what the test is about
    EXPECT_LE(r.logs().size(), 10u) << r.log_text();
    close(holder);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    Frame f = m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait);
    EXPECT_EQ(f.control, LINK_STATUS);
    auto opened = r.wait_log("listening on port 20000");
    ASSERT_TRUE(opened) << r.log_text();
    EXPECT_EQ(opened->level, LOG_INFO);
}

// A burst of connections that close again cannot keep the master out: the newest connection waits at
// most 1 s, and no pause holds the receive thread.
TEST(TcpMasters, MasterIsServedSoonAfterABurstOfConnections) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    sockaddr_in a = outstation_address();
    for (int i = 0; i < 40; ++i) {
        int s = r.socket_inside(AF_INET, SOCK_STREAM);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        close(s);
    }
    steady_clock::time_point before = steady_clock::now();
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    Frame f = m->link_exchange(LINK_REQUEST_STATUS, 2500ms);
    EXPECT_EQ(f.control, LINK_STATUS) << r.log_text();
    EXPECT_LT(steady_clock::now() - before, 2500ms);
}

// With MOD_QELVAR_MASTER_IPADDR only the listed addresses connect; another is closed at once and the
// master's connection stays.
TEST(TcpMasters, ConnectionFromAnUnlistedAddressIsRefused) {
    router r;
    SIM_START(
        r, simtest::start_options{.settings = settings(proto::tcp, "MOD_QELVAR_MASTER_IPADDR=127.0.0.1\n")});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).control, LINK_STATUS);

    int s = r.socket_inside(AF_INET, SOCK_STREAM);
    ASSERT_GE(s, 0);
    sockaddr_in from = outstation_address();
    from.sin_port = 0;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << strerror(errno);
    sockaddr_in to = outstation_address();
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    Master stranger(s);
    std::optional<Received> end = stranger.receive(simtest::kWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Received::Kind::closed) << describe(*end);
    auto refused = r.wait_log("TCP connection from 127.0.0.2 refused");
    ASSERT_TRUE(refused) << r.log_text();
    EXPECT_EQ(refused->level, LOG_NOTICE);

    std::this_thread::sleep_for(1200ms);  // past the time a replacing connection would take over
    EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).control, LINK_STATUS);
    for (const simtest::log_line& l : r.logs()) EXPECT_EQ(l.text.find("closed"), std::string::npos) << l.text;
}

// Without MOD_QELVAR_MASTER_IPADDR any host that reaches the port acts as the master: said at the start.
TEST(AllowList, AnEmptyListIsNamedAtTheStart) {
    for (proto p : {proto::tcp, proto::udp})
        for (bool listed : {false, true}) {
            SCOPED_TRACE(std::string(proto_name(p)) + (listed ? " listed" : " empty"));
            router r;
            SIM_START(r, simtest::start_options{
                             .settings = settings(p, listed ? "MOD_QELVAR_MASTER_IPADDR=127.0.0.1\n" : "")});
            ASSERT_TRUE(wait_bound(r, p));
            auto notice =
                r.wait_log("MOD_QELVAR_MASTER_IPADDR is empty", -1, listed ? kQuiet : simtest::kWait);
            EXPECT_EQ(notice.has_value(), !listed) << r.log_text();
            if (notice) {
                EXPECT_EQ(notice->level, LOG_NOTICE);
                EXPECT_EQ(
                    notice->text,
                    "MOD_QELVAR_MASTER_IPADDR is empty: any host that reaches port 20000 acts as the master");
            }
        }
}

// A log reader that stops reading (a stalled syslog daemon) holds no poll back: with the log full, at
// the debug level that traces every request, polls and reconnecting masters are served in their usual
// time, and once the reader drains the log tells how many messages it lost.
TEST(LogReader, StoppedReaderHoldsNoPollBack) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    ASSERT_TRUE(r.stop_log()) << "the log socket never filled";
    // A master that reconnects: its connections' two messages each, more than the log and the daemon's
    // queue for it hold, find the log full (the trace of the polls may wait for an idle processor).
    for (int round = 0; round < 40; ++round) {
        if (round > 0) {
            m.reset();
            m = attach(r, proto::tcp);
            ASSERT_TRUE(m);
        }
        for (int poll = 0; poll < 2; ++poll) {
            steady_clock::time_point before = steady_clock::now();
            EXPECT_EQ(m->exchange(read_class({1, 2, 3, 0}), simtest::kWait).function, RESPONSE);
            EXPECT_LT(steady_clock::now() - before, 500ms) << "round " << round << ", poll " << poll;
        }
    }
    r.resume_log();
    auto lost = r.wait_log("log messages lost: the system log was full");
    ASSERT_TRUE(lost) << r.log_text();
    EXPECT_EQ(lost->level, LOG_WARNING);
    const size_t traced = r.log_count("requested function READ");
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    bool traced_again = false;
    for (Deadline end(simtest::kWait); !traced_again && end.ms_left() > 0; std::this_thread::sleep_for(10ms))
        traced_again = r.log_count("requested function READ") > traced;
    EXPECT_TRUE(traced_again) << "the log works again\n" << r.log_text();
}

}  // namespace
