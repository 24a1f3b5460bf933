#include "comm/comm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/log.h"
#include "tests/support/support.h"

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Blocking client connection; -1 with errno when refused.
int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// Receives up to cap bytes, waiting at most ms; -2 on time-out.
ssize_t recv_within(int fd, uint8_t* buf, size_t cap, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -2;
    return recv(fd, buf, cap, 0);
}

// A frame of the given size whose length byte is L, as the link layer would write it.
bytes frame(uint8_t length, int32_t size) {
    bytes f(size_t(size), 0x11);
    f[0] = 0x05;
    f[1] = 0x64;
    f[2] = length;
    return f;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Cutting outgoing UDP bytes into link frames ----

struct CutCase {
    const char* name;
    bytes input;
    std::vector<int32_t> frames;
};

class FrameCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameCutting, OneDatagramPerWholeFrame) {
    const CutCase& c = GetParam();
    std::vector<int32_t> sizes;
    int32_t n = int32_t(c.input.size()), size;
    for (int32_t pos = 0; (size = comm_frame_at(c.input.data(), n, pos)) > 0; pos += size)
        sizes.push_back(size);
    EXPECT_EQ(sizes, c.frames);
}

const bytes kAck = frame(5, 10);
const bytes kData27 = frame(20, 27);  // 15 user data bytes: one short block

const CutCase kCutCases[] = {
    {"ack_then_user_data", cat({kAck, kData27}), {10, 27}},
    {"trailing_incomplete_frame_not_sent", cat({kAck, bytes(kData27.begin(), kData27.begin() + 26)}), {10}},
    {"trailing_partial_header_not_sent", cat({kData27, bytes(kAck.begin(), kAck.begin() + 9)}), {27}},
    {"length_5_header_only", frame(5, 10), {10}},
    {"length_below_5_header_only", cat({frame(0, 10), kAck}), {10, 10}},
    {"length_21_one_full_block", frame(21, 28), {28}},
    {"length_22_block_and_one_byte", frame(22, 31), {31}},
    {"length_255_largest_frame", frame(255, 292), {292}},
    {"fewer_than_10_bytes", bytes(kAck.begin(), kAck.begin() + 9), {}},
};

INSTANTIATE_TEST_SUITE_P(Units, FrameCutting, ::testing::ValuesIn(kCutCases), name_of());

// ---- What a datagram proves about its sender ----

constexpr uint32_t kOwn = 10, kMasterAddr = 1, kStranger = 7, kOther = 20;

struct SenderCase {
    const char* name;
    bytes datagram;
    bool master;                     // the sender becomes the outstation's reply address
    std::vector<uint16_t> stations;  // and that of these stations
};

class ReplyAddress : public ::testing::TestWithParam<SenderCase> {};

TEST_P(ReplyAddress, TheMasterByItsFramesForThisStationAStationByTheFramesForIt) {
    module_settings st{};
    st.addr = kOwn;
    st.master_addr = kMasterAddr;
    const SenderCase& c = GetParam();
    comm_datagram d;
    comm_read_datagram(&st, c.datagram.data(), int32_t(c.datagram.size()), &d);
    EXPECT_EQ(d.master, c.master);
    EXPECT_EQ(std::vector<uint16_t>(d.station, d.station + d.stations), c.stations);
}

const bytes kFromMaster = frame_of(0xC9, kOwn, kMasterAddr, {});
const bytes kBadCrc = [] {
    bytes f = kFromMaster;
    f[9] ^= 1;
    return f;
}();

const bytes kWholeFrame = frame_of(0xC4, kOwn, kMasterAddr, from_hex("C0 C1 01 3C 02 06"));
const bytes kCutFrame(kWholeFrame.begin(), kWholeFrame.end() - 3);

const SenderCase kSenderCases[] = {
    {"empty", {}, false, {}},
    {"junk_byte", from_hex("AA"), false, {}},
    {"header_cut", bytes(kFromMaster.begin(), kFromMaster.begin() + 9), false, {}},
    {"bad_header_crc", kBadCrc, false, {}},
    {"frame_cut_short", kCutFrame, false, {}},
    {"junk_before_a_frame", from_hex("00") + kFromMaster, true, {}},
    {"master_to_own", kFromMaster, true, {}},
    {"master_to_own_with_data",
     frame_of(0xC4, kOwn, kMasterAddr, from_hex("C0 C1 01 3C 02 06 00 00")),
     true,
     {}},
    {"master_to_broadcast", frame_of(0xC4, 0xFFFF, kMasterAddr, {}), true, {}},
    {"stranger_to_own", frame_of(0xC9, kOwn, kStranger, {}), false, {}},
    {"stranger_to_broadcast", frame_of(0xC4, 0xFFFD, kStranger, {}), false, {}},
    {"stranger_to_other_station", frame_of(0xC9, kOther, kStranger, {}), false, {kOther}},
    {"master_to_other_station", frame_of(0xC9, kOther, kMasterAddr, {}), false, {kOther}},
    {"master_to_unrouted_999", frame_of(0xC9, 999, kMasterAddr, {}), false, {999}},
    {"other_station_then_own", frame_of(0xC9, kOther, kMasterAddr, {}) + kFromMaster, true, {kOther}},
};

INSTANTIATE_TEST_SUITE_P(Datagrams, ReplyAddress, ::testing::ValuesIn(kSenderCases), name_of());

// ---- Socket helpers ----

TEST(SocketHelpers, ListenBindAndKeepalive) {
    int l = tcp_listen_open(0, nullptr);
    ASSERT_GE(l, 0);
    EXPECT_EQ(int_option(l, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(l, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(tcp_listen_open(local_port(l), nullptr), -1) << "second listener on a busy port";
    int c = connect_to(local_port(l));
    EXPECT_GE(c, 0);

    tcp_set_keepalive(c, 60, 10, 3);
    EXPECT_EQ(int_option(c, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(c, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(int_option(c, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(c, IPPROTO_TCP, TCP_KEEPCNT), 3);

    int u = udp_bind_open(0);
    ASSERT_GE(u, 0);
    EXPECT_EQ(int_option(u, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_NE(local_port(u), 0);
    EXPECT_EQ(udp_bind_open(local_port(u)), -1) << "port in use";

    socket_close(c);
    socket_close(u);
    socket_close(l);
    EXPECT_EQ(fcntl(l, F_GETFD), -1) << "closed";
}

// ---- The receive pass and the send path over loopback ----

class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        socket_listen = socket_tcp = socket_udp = -1;
        sin_addr = hostip = hostport = 0;
        ASSERT_GE(fifo.fd[0], 0);
        memset(&s, 0, sizeof s);
        s.addr = kOwn;
        s.master_addr = kMasterAddr;
        comm_rx_init(&rx, &s, fifo.fd[1]);
    }
    void TearDown() override {
        for (int fd : {socket_listen, socket_tcp, socket_udp})
            if (fd >= 0) close(fd);
        for (const comm_peer& w : rx.candidates)
            if (w.fd >= 0) close(w.fd);
        for (int fd : clients) close(fd);
    }
    // TCP on a port the system chose, held open by the listening socket the pass then keeps.
    void listen_tcp(uint32_t keepalive) {
        s.keepalive = keepalive;
        socket_listen = tcp_listen_open(0, nullptr);
        ASSERT_GE(socket_listen, 0);
        fcntl(socket_listen, F_SETFL, O_NONBLOCK);
        s.port = local_port(socket_listen);
    }
    // One pass that waits at most 10 ms, as the thread's would when a deadline is that near.
    void pass() { comm_rx_pass(&rx, mono_millis() + 10); }
    int waiting() const {
        int n = 0;
        for (const comm_peer& w : rx.candidates) n += w.fd >= 0;
        return n;
    }
    bool pass_until(const std::function<bool()>& done, int ms = 3000) {
        for (int64_t end = mono_ms() + ms; mono_ms() < end;) {
            if (done()) return true;
            pass();
        }
        return done();
    }
    int client(int fd) {
        if (fd >= 0) clients.push_back(fd);
        return fd;
    }
    bytes next_unit() {
        uint8_t buf[COMM_BUF_SIZE];
        int32_t n = 0;
        pass_until([&] { return (n = unit_read(fifo.fd[0], buf, sizeof buf)) != 0; });
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }

    test_pipe fifo;
    module_settings s;
    comm_rx rx;
    std::vector<int> clients;
};

// Connects from a local address of the loopback other than 127.0.0.1.
int connect_from(uint32_t source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    close(fd);
    return -1;
}

// Without keep-alive a new connection waits until it has carried a valid frame from the master's address,
// then replaces the current one at once, its bytes so far going up in order. Junk, frames from another
// address, and a connection that closes first replace nothing; the current master is served meanwhile.
TEST_F(Connection, WithoutKeepaliveANewConnectionReplacesTheMasterOnceItProvesItself) {
    listen_tcp(0);
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    const int first = socket_tcp;
    EXPECT_EQ(sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(int_option(socket_tcp, IPPROTO_TCP, TCP_NODELAY), 1);

    int b = client(connect_to(uint16_t(s.port)));
    ASSERT_GE(b, 0) << "the port stays open while a master is connected";
    ASSERT_TRUE(pass_until([&] { return waiting() == 1; }));
    const bytes stranger = frame_of(0xC9, kOwn, kStranger, {});
    const bytes junk_and_stranger = from_hex("AA BB") + stranger;
    ASSERT_EQ(send(b, junk_and_stranger.data(), junk_and_stranger.size(), 0),
              ssize_t(junk_and_stranger.size()));
    int scanner = connect_to(uint16_t(s.port));
    ASSERT_GE(scanner, 0);
    ASSERT_TRUE(pass_until([&] { return waiting() == 2; }));
    close(scanner);
    ASSERT_TRUE(pass_until([&] { return waiting() == 1; })) << "a connection that closes is dropped";

    // Each receive is one unit upwards; a unit downwards goes out unchanged: the current master is
    // served while the new one waits.
    ASSERT_EQ(send(a, kAck.data(), kAck.size(), 0), ssize_t(kAck.size()));
    EXPECT_EQ(next_unit(), kAck);
    comm_tx_unit(&s, kData27.data(), int32_t(kData27.size()));
    uint8_t buf[64];
    EXPECT_EQ(recv_within(a, buf, sizeof buf, 2000), 27);
    for (int64_t end = mono_ms() + 1300; mono_ms() < end;) pass();
    EXPECT_EQ(socket_tcp, first) << "nothing proved: the master stays";

    ASSERT_EQ(send(b, kFromMaster.data(), kFromMaster.size(), 0), ssize_t(kFromMaster.size()));
    ASSERT_TRUE(pass_until([&] { return socket_tcp != first; }));
    EXPECT_EQ(recv_within(a, buf, sizeof buf, 2000), 0) << "the first master was closed";
    EXPECT_EQ(next_unit(), junk_and_stranger + kFromMaster) << "what it sent so far, in order";
    EXPECT_EQ(waiting(), 0);
    EXPECT_GE(socket_listen, 0);
    ASSERT_EQ(send(b, kData27.data(), kData27.size(), 0), ssize_t(kData27.size()));
    EXPECT_EQ(next_unit(), kData27);
}

// A connection that sends more than it may hold back without a frame from the master is closed; so is
// the oldest waiting one when every place is taken. Strangers' connection lines are rate-limited.
TEST_F(Connection, WaitingConnectionsAreBounded) {
    listen_tcp(0);
    ASSERT_GE(client(connect_to(uint16_t(s.port))), 0);
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    log_clear();
    int talker = client(connect_to(uint16_t(s.port)));
    ASSERT_TRUE(pass_until([&] { return waiting() == 1; }));
    const bytes junk(COMM_HOLD_BYTES, 0xAA);
    ASSERT_EQ(send(talker, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    uint8_t buf[8];
    EXPECT_TRUE(pass_until([&] { return recv_within(talker, buf, sizeof buf, 0) == 0; }));
    std::vector<int> held;
    for (int i = 0; i < COMM_CANDIDATES_MAX + 1; ++i) {
        held.push_back(client(connect_to(uint16_t(s.port))));
        ASSERT_TRUE(pass_until([&] { return waiting() == std::min(i + 1, COMM_CANDIDATES_MAX); }));
    }
    EXPECT_TRUE(pass_until([&] { return recv_within(held[0], buf, sizeof buf, 0) == 0; })) << "the oldest";
    EXPECT_EQ(recv_within(held[1], buf, sizeof buf, 0), -2);
    size_t established = 0;
    for (const std::string& l : log_lines()) established += l.find(" established") != std::string::npos;
    EXPECT_LE(established, 1u) << "six strangers, one line at most";
}

// With a list of master addresses, a connection from elsewhere is closed at once and the master's stays;
// datagrams from elsewhere are dropped and never become the reply address.
TEST_F(Connection, OnlyListedAddressesReachTheOutstation) {
    s.master_ips[0] = htonl(INADDR_LOOPBACK);
    s.master_ip_count = 1;
    listen_tcp(0);
    log_clear();
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    const int master = socket_tcp;
    int stranger = client(connect_from(0x7F000002, uint16_t(s.port)));
    ASSERT_GE(stranger, 0);
    uint8_t buf[64];
    for (int64_t end = mono_ms() + 2000; mono_ms() < end && recv_within(stranger, buf, sizeof buf, 0) == -2;)
        pass();
    EXPECT_EQ(recv_within(stranger, buf, sizeof buf, 0), 0) << "closed at once";
    for (int i = 0; i < 120; ++i) pass();
    EXPECT_EQ(socket_tcp, master);
    EXPECT_EQ(waiting(), 0);
    EXPECT_TRUE(log_has(LOG_NOTICE, "TCP connection from 127.0.0.2 refused: not a master's address"));
    ASSERT_EQ(send(a, kAck.data(), kAck.size(), 0), ssize_t(kAck.size()));
    EXPECT_EQ(next_unit(), kAck);
}

TEST_F(Connection, OnlyListedAddressesBecomeTheUdpReplyAddress) {
    s.master_ips[0] = htonl(INADDR_LOOPBACK);
    s.master_ip_count = 1;
    log_clear();
    uint8_t buf[64];
    socket_udp = udp_bind_open(0);
    ASSERT_GE(socket_udp, 0);
    s.protocol = 1;
    sockaddr_in outstation = loopback(local_port(socket_udp));
    int u = client(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(sendto(u, kFromMaster.data(), kFromMaster.size(), 0, reinterpret_cast<sockaddr*>(&outstation),
                     sizeof outstation),
              ssize_t(kFromMaster.size()));
    ASSERT_TRUE(pass_until(
        [] { return log_has(LOG_NOTICE, "datagram from 127.0.0.2 dropped: not a master's address"); }));
    EXPECT_EQ(hostip, 0u);
    EXPECT_EQ(unit_read(fifo.fd[0], buf, sizeof buf), 0);
}

// A port held by another socket: tried once a second, its failure logged once, and the opening logged
// when the port comes free.
TEST_F(Connection, BusyPortIsRetriedOnceASecondAndLoggedOnce) {
    int holder = tcp_listen_open(0, nullptr);
    ASSERT_GE(holder, 0);
    s.port = local_port(holder);
    log_clear();
    int64_t start = mono_ms();
    while (mono_ms() - start < 2500) pass();
    EXPECT_EQ(socket_listen, -1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"3 bind socket error: Address already in use"});
    socket_close(holder);
    ASSERT_TRUE(pass_until([] { return socket_listen >= 0; }, 1500));
    EXPECT_TRUE(log_has(LOG_INFO, "listening on port " + std::to_string(s.port)));
    EXPECT_GE(client(connect_to(uint16_t(s.port))), 0);
    EXPECT_TRUE(pass_until([] { return socket_tcp >= 0; }));
}

TEST_F(Connection, WithKeepaliveOneMasterAtATime) {
    listen_tcp(1);
    s.keepalive_time = 60;
    s.keepalive_intvl = 10;
    s.keepalive_probes = 3;
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0 && socket_listen < 0; }));
    EXPECT_EQ(int_option(socket_tcp, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(int_option(socket_tcp, IPPROTO_TCP, TCP_KEEPCNT), 3);

    EXPECT_EQ(connect_to(uint16_t(s.port)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    close(a);
    clients.clear();
    ASSERT_TRUE(pass_until([] { return socket_tcp < 0 && socket_listen >= 0; }));
    ASSERT_GE(client(connect_to(uint16_t(s.port))), 0);
    EXPECT_TRUE(pass_until([] { return socket_tcp >= 0; }));
}

TEST_F(Connection, SilentKeepaliveMasterDroppedAtTheNextCheck) {
    listen_tcp(1);  // keep-alive time, interval and probes 0: every master counts as silent
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    const int64_t connected = mono_ms();
    ASSERT_TRUE(pass_until([] { return socket_tcp < 0; }));
    EXPECT_GE(mono_ms() - connected, COMM_CHECK_MS - 50);
    EXPECT_LT(mono_ms() - connected, COMM_CHECK_MS + 900);
    uint8_t buf[8];
    EXPECT_EQ(recv_within(a, buf, sizeof buf, 2000), 0);
}

TEST_F(Connection, FailedSendClosesTheConnection) {
    listen_tcp(0);
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    linger reset{1, 0};
    setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(a);
    clients.clear();
    for (int64_t end = mono_ms() + 3000; socket_tcp >= 0 && mono_ms() < end;) {
        comm_tx_unit(&s, kAck.data(), int32_t(kAck.size()));
        pass();  // the receive thread closes what the send thread shut down
    }
    EXPECT_LT(socket_tcp, 0);
    comm_tx_unit(&s, kAck.data(), int32_t(kAck.size()));  // without a master: dropped, nothing breaks
}

TEST_F(Connection, MasterThatStopsReadingIsDroppedAfterTheSendLimit) {
    listen_tcp(0);
    ASSERT_GE(client(connect_to(uint16_t(s.port))), 0);
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    int small = 4096;
    setsockopt(socket_tcp, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The master never reads: the buffers fill, and a send then waits at most the limit.
    uint8_t big[UNIT_MAX] = {};
    log_clear();
    int64_t start = mono_ms();
    while (socket_tcp >= 0 && mono_ms() - start < (COMM_SEND_TIMEOUT_S + 10) * 1000) {
        comm_tx_unit(&s, big, int32_t(sizeof big));
        pass();
    }
    EXPECT_LT(socket_tcp, 0);
    EXPECT_GE(mono_ms() - start, COMM_SEND_TIMEOUT_S * 1000 - 100) << "a full buffer is waited for first";
    EXPECT_LT(mono_ms() - start, (COMM_SEND_TIMEOUT_S + 5) * 1000);
    EXPECT_TRUE(log_has(LOG_ERR, "send error: Connection timed out"));
}

// The outstation's own frames go to the last sender of a frame from the master to it, one datagram per
// frame; a station's to the last sender of a frame routed to it. A frame for another station, junk or
// an empty datagram never takes the master's reply address.
TEST_F(Connection, UdpRepliesGoToWhoeverProvedEachAddress) {
    socket_udp = udp_bind_open(0);
    ASSERT_GE(socket_udp, 0);
    s.protocol = 1;
    sockaddr_in outstation = loopback(local_port(socket_udp));
    int m = client(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(connect(m, reinterpret_cast<sockaddr*>(&outstation), sizeof outstation), 0);
    const bytes own_ack = frame_of(0x00, kMasterAddr, kOwn, {});
    const bytes own_data = frame_of(0x44, kMasterAddr, kOwn, from_hex("C0 C0 81 00 00"));
    const bytes from_station = frame_of(0x44, kMasterAddr, kOther, from_hex("C0 C0 81 00 00"));

    bytes out = own_ack + own_data + bytes(own_data.begin(), own_data.begin() + 12);
    comm_tx_unit(&s, out.data(), int32_t(out.size()));  // no master known yet: dropped

    ASSERT_EQ(send(m, kFromMaster.data(), kFromMaster.size(), 0), ssize_t(kFromMaster.size()));
    EXPECT_EQ(next_unit(), kFromMaster);
    EXPECT_EQ(hostip, INADDR_LOOPBACK);
    EXPECT_EQ(hostport, local_port(m));

    comm_tx_unit(&s, out.data(), int32_t(out.size()));
    uint8_t buf[COMM_BUF_SIZE];
    EXPECT_EQ(recv_within(m, buf, sizeof buf, 2000), ssize_t(own_ack.size()));
    EXPECT_EQ(recv_within(m, buf, sizeof buf, 2000), ssize_t(own_data.size()));
    EXPECT_EQ(recv_within(m, buf, sizeof buf, 200), -2)
        << "nothing before the first datagram, no partial frame";

    int other = client(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&outstation), sizeof outstation), 0);
    auto send_other = [&](const bytes& d) {
        ASSERT_EQ(send(other, d.data(), d.size(), 0), ssize_t(d.size()));
    };
    comm_tx_unit(&s, from_station.data(), int32_t(from_station.size()));
    EXPECT_EQ(recv_within(m, buf, sizeof buf, 200), -2) << "nothing was routed to the station: dropped";
    for (const bytes& d :
         {from_hex("AA"), frame_of(0xC9, kOther, kMasterAddr, {}), frame_of(0xC9, 999, kStranger, {})}) {
        send_other(d);
        EXPECT_EQ(next_unit(), d) << "the link layer decides what to do with it";
    }
    send_other({});
    EXPECT_EQ(hostport, local_port(m)) << "the master's reply address stays";
    comm_tx_unit(&s, (from_station + own_data).data(), int32_t(from_station.size() + own_data.size()));
    EXPECT_EQ(recv_within(other, buf, sizeof buf, 2000), ssize_t(from_station.size()))
        << "the station's reply";
    EXPECT_EQ(recv_within(m, buf, sizeof buf, 2000), ssize_t(own_data.size())) << "the outstation's own";
    EXPECT_EQ(recv_within(other, buf, sizeof buf, 200), -2);

    send_other(kFromMaster);
    EXPECT_EQ(next_unit(), kFromMaster) << "from the master's address, but another port: adopted";
    EXPECT_EQ(hostport, local_port(other));
    EXPECT_EQ(socket_listen, -1) << "no TCP port in UDP mode";
}

// A request that nothing answers has its acknowledgement sent at once when the next wait ends empty,
// so a master with Nagle's algorithm on is not held back; an answered one leaves the connection in
// delayed acknowledgement (the answer carried it). TCP_QUICKACK reads 0 in delayed mode, 1 out of it.
TEST_F(Connection, OnlyAnUnansweredRequestIsAcknowledgedAtOnce) {
    listen_tcp(0);
    int a = client(connect_to(uint16_t(s.port)));
    ASSERT_TRUE(pass_until([] { return socket_tcp >= 0; }));
    uint8_t buf[64];
    for (bool answered : {true, false, true}) {
        SCOPED_TRACE(answered ? "answered" : "unanswered");
        int off = 0;  // delayed acknowledgement, as an interactive connection settles into
        ASSERT_EQ(setsockopt(socket_tcp, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
        int64_t start = mono_ms();
        ASSERT_EQ(send(a, kAck.data(), kAck.size(), 0), ssize_t(kAck.size()));
        ASSERT_EQ(next_unit(), kAck);
        if (answered) {
            comm_tx_unit(&s, kData27.data(), int32_t(kData27.size()));
            ASSERT_EQ(recv_within(a, buf, sizeof buf, 2000), 27);
            // The system leaves delayed mode by itself when its 40 ms timer beats the answer.
            if (mono_ms() - start >= 30) continue;
        }
        pass();  // nothing arrives: the wait ends empty
        EXPECT_EQ(int_option(socket_tcp, IPPROTO_TCP, TCP_QUICKACK), answered ? 0 : 1);
    }
}

}  // namespace
