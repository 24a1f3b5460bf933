// The daemon as a gateway: frames from the test master for other link addresses reach devices on the
// serial ports (the far ends of the pseudo-terminals) and stations over TCP and UDP inside the router's
// network namespace, and their replies reach the master whole and unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/system/stack_util.h"

namespace {

using namespace testmaster;
using namespace stacktest;
using simtest::router;
using std::chrono::milliseconds;

constexpr uint16_t kTcpStationPort = 20020;
constexpr uint16_t kUdpStationPort = 20021;

// A class 0 poll from the master to a station behind the router.
bytes request_frame(uint16_t destination, uint8_t seq = 0) {
    uint8_t tseq = seq;
    std::vector<bytes> segs = segment(with_seq(read_class({0}), seq), tseq);
    return build_frame(link_control(true, true, false, false, LINK_UNCONFIRMED_DATA), destination, kMaster,
                       segs.at(0));
}

// A station's response to the master with `points` binary inputs (g1v2, flags only): a frame with user
// data that an independent dissector takes as a whole response.
bytes response_frame(uint16_t source, uint8_t seq, int points) {
    // Transport FIR FIN, application FIR FIN, RESPONSE, IIN 0; g1v2 with start 0 and stop points - 1.
    bytes seg = {uint8_t(0xC0 | (seq & 0x3F)), uint8_t(0xC0 | (seq & 0x0F))};
    bytes rest = from_hex("81 00 00 01 02 00 00");
    seg.insert(seg.end(), rest.begin(), rest.end());
    seg.push_back(uint8_t(points - 1));
    for (int i = 0; i < points; ++i) seg.push_back(0x01);
    return build_frame(link_control(false, true, false, false, LINK_UNCONFIRMED_DATA), kMaster, source, seg);
}

// ROUTE1 from a link address to remote connection rconn (1..5, connection id rconn + 1) of the type (0
// TCP, 1 UDP) at host:port.
std::string remote_route(uint16_t address, int rconn, int type, const std::string& host, uint16_t port) {
    std::ostringstream s;
    s << "MOD_QELVAR_ROUTE1_ADDRESS=" << address << "\nMOD_QELVAR_ROUTE1_CONNID=" << rconn + 1 << "\n"
      << "MOD_QELVAR_RCONN" << rconn << "_TYPE=" << type << "\nMOD_QELVAR_RCONN" << rconn
      << "_IPADDR=" << host << "\nMOD_QELVAR_RCONN" << rconn << "_PORT=" << port << "\n";
    return s.str();
}

// The test's hosts file: the stations' name besides localhost.
constexpr const char* kHosts = "127.0.0.1\tlocalhost\n127.0.0.1\tstation.test\n";

bool readable(int fd, milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, int(wait.count())) == 1;
}

// Bytes of a stream until n have come or the deadline passes.
bytes read_stream(int fd, size_t n, milliseconds deadline = simtest::kWait) {
    bytes got;
    Deadline end(deadline);
    while (got.size() < n && readable(fd, milliseconds(end.ms_left()))) {
        uint8_t buf[512];
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (k <= 0) break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

// The next datagram, empty when none comes in time; *from gets its sender.
bytes read_datagram(int fd, sockaddr_in* from = nullptr, milliseconds deadline = simtest::kWait) {
    if (!readable(fd, deadline)) return {};
    uint8_t buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t k = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = a;
    return k > 0 ? bytes(buf, buf + k) : bytes{};
}

void write_all(int fd, std::span<const uint8_t> data) {
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << strerror(errno);
}

// Writes data in pieces cut at the given offsets, with a pause between them so that the router reads
// them apart.
void write_pieces(int fd, const bytes& data, std::initializer_list<size_t> cuts) {
    size_t at = 0;
    for (size_t cut : cuts) {
        write_all(fd, std::span(data).subspan(at, cut - at));
        at = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    write_all(fd, std::span(data).subspan(at));
}

// The next item the master receives is exactly this link frame.
void expect_frame(Master& m, const bytes& want) {
    std::optional<Received> got = m.receive(simtest::kWait);
    ASSERT_TRUE(got) << "nothing received; expected " << to_hex(want);
    ASSERT_EQ(got->kind, Received::Kind::frame) << describe(*got);
    EXPECT_EQ(to_hex(got->frame.raw), to_hex(want));
}

void expect_nothing(Master& m) {
    std::optional<Received> got = m.receive(kQuiet);
    EXPECT_FALSE(got) << describe(*got);
}

size_t count_logs(const router& r, const std::string& text, int level) {
    size_t n = 0;
    for (const simtest::log_line& l : r.logs())
        if (l.text.find(text) != std::string::npos && l.level == level) ++n;
    return n;
}

// Waits until exactly n messages contain text at level (fails on more, or fewer at the deadline).
testing::AssertionResult logged_times(const router& r, const std::string& text, int level, size_t n) {
    Deadline end(simtest::kWait);
    size_t got;
    while ((got = count_logs(r, text, level)) < n && end.ms_left() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (got == n) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " messages with \"" << text << "\", expected " << n << "\n"
                                       << r.log_text();
}

std::string read_inside(const router& r, const std::string& path) {
    std::ifstream f(r.path_inside(path));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string lock_text(pid_t pid) {
    char text[16];
    snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

// The text of the lock file once it exists, or empty at the deadline.
std::string wait_lock(const router& r, const std::string& path) {
    Deadline end(simtest::kWait);
    std::string text;
    while ((text = read_inside(r, path)).empty() && end.ms_left() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket of the router's namespace bound to 127.0.0.1:port (listening, for a stream); -1 on failure.
int station_socket(router& r, int type, uint16_t port) {
    int s = r.socket_inside(AF_INET, type);
    if (s < 0) return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(s, 4) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// The next connection to a listening station; -1 when none comes in time.
int accept_station(int listener) {
    if (!readable(listener, simtest::kWait)) return -1;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    if (c >= 0) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return c;
}

// A row of /proc/net/udp in the router: a UDP socket connected (state 01) to 127.0.0.1:port.
bool udp_connected_to(router& r, uint16_t port) {
    char remote[32];
    snprintf(remote, sizeof remote, "0100007F:%04X", port);
    Deadline end(simtest::kWait);
    for (;;) {
        int rc = r.run_inside([&](int) {
            std::ifstream f("/proc/net/udp");
            std::string line;
            while (std::getline(f, line)) {
                std::istringstream cols(line);
                std::string slot, local, rem, st;
                cols >> slot >> local >> rem >> st;
                if (rem == remote && st == "01") return 0;
            }
            return 1;
        });
        if (rc == 0) return true;
        if (end.ms_left() == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

TEST(RouterSerial, WithoutRoutesPortOneIsLockedOpenedAndCarriesAddressZero) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::udp)});
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    EXPECT_EQ(wait_lock(r, "/run/lock/LCK..ttyS0"), lock_text(r.daemon_pid()));

    auto m = attach(r, proto::udp);
    ASSERT_TRUE(m);
    bytes request = request_frame(0, 1);
    m->send(request);
    EXPECT_EQ(to_hex(read_stream(line.fd, request.size())), to_hex(request));
    EXPECT_FALSE(readable(line.fd, kQuiet));

    // The line as the daemon set it up before the first frame: 9600 8N1, raw, receiver on, modem lines
    // ignored.
    fd_guard tty{open(r.path_inside("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(tty.fd, 0) << strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(tty.fd, &t), 0) << strerror(errno);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | HUPCL),
              tcflag_t(CS8 | CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNBRK | IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

    // A 44-byte reply in pieces of 25 and 19 reaches the UDP master as one datagram.
    bytes reply = response_frame(0, 1, 20);
    ASSERT_EQ(reply.size(), 44u);
    write_pieces(line.fd, reply, {25});
    expect_frame(*m, reply);
    expect_nothing(*m);
}

struct lock_case {
    const char* name;
    bool holder_alive;
};

class RouterLock : public testing::TestWithParam<lock_case> {};

// A lock left by a process that has ended is taken over; one held by a running process keeps the port
// closed, and frames for it are lost with the send failure.
TEST_P(RouterLock, LockFileOfAnotherProcess) {
    router r;
    SIM_START(r, (simtest::start_options{.settings = settings(proto::tcp), .hold = true}));
    pid_t holder = -1;
    if (GetParam().holder_alive) {
        std::ifstream f(r.state_dir() + "/sim.pid");
        f >> holder;  // the supervisor runs as long as the router
    } else {
        holder = fork();
        if (holder == 0) _exit(0);
        ASSERT_GT(holder, 0);
        waitpid(holder, nullptr, 0);
    }
    const std::string lock = "/run/lock/LCK..ttyS0";
    std::ofstream(r.path_inside(lock)) << lock_text(holder);
    ASSERT_EQ(read_inside(r, lock), lock_text(holder));
    ASSERT_TRUE(r.release());
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    if (GetParam().holder_alive) {
        auto locked = r.wait_log("device /dev/ttyS0 is locked", LOG_ERR);
        ASSERT_TRUE(locked) << r.log_text();
        EXPECT_EQ(read_inside(r, lock), lock_text(holder));
        m->send(request_frame(0));
        EXPECT_TRUE(r.wait_log("router_send - cannot write serial port", LOG_ERR)) << r.log_text();
        EXPECT_FALSE(readable(line.fd, kQuiet));
    } else {
        Deadline end(simtest::kWait);
        while (read_inside(r, lock) != lock_text(r.daemon_pid()) && end.ms_left() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_inside(r, lock), lock_text(r.daemon_pid()));
        bytes request = request_frame(0);
        m->send(request);
        EXPECT_EQ(to_hex(read_stream(line.fd, request.size())), to_hex(request));
    }
}

INSTANTIATE_TEST_SUITE_P(Holder, RouterLock,
                         testing::Values(lock_case{"Running", true}, lock_case{"Ended", false}),
                         [](const testing::TestParamInfo<lock_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(RouterTcp, StationDownThenUpThenClosingThenReconnected) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort))});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    const std::string failed = "opening tcp connection to 127.0.0.1 failed";
    const std::string send_failed = "router_send - cannot write tcp";
    const std::string established = "tcp connection to 127.0.0.1 established";

    // Nobody listens: every frame tries once and is lost.
    for (size_t n = 1; n <= 2; ++n) {
        m->send(request_frame(20, uint8_t(n)));
        EXPECT_TRUE(logged_times(r, failed, LOG_NOTICE, n));
        EXPECT_TRUE(logged_times(r, send_failed, LOG_ERR, n));
    }
    EXPECT_EQ(count_logs(r, established, LOG_NOTICE), 0u);

    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    bytes request = request_frame(20, 3);
    m->send(request);
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_TRUE(logged_times(r, established, LOG_NOTICE, 1));
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));
    bytes reply = response_frame(20, 3, 20);
    write_pieces(station.fd, reply, {5, 25});
    expect_frame(*m, reply);

    // The station ends the connection; the next frame opens a new one.
    close(station.fd);
    station.fd = -1;
    EXPECT_TRUE(r.wait_log("TCP connection to 127.0.0.1 finished", LOG_NOTICE)) << r.log_text();
    request = request_frame(20, 4);
    m->send(request);
    station.fd = accept_station(listener.fd);
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_TRUE(logged_times(r, established, LOG_NOTICE, 2));
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));
    reply = response_frame(20, 4, 3);
    write_all(station.fd, reply);
    expect_frame(*m, reply);
    EXPECT_TRUE(logged_times(r, failed, LOG_NOTICE, 2));
}

struct udp_case {
    const char* name;
    const char* host;
};

class RouterUdp : public testing::TestWithParam<udp_case> {};

TEST_P(RouterUdp, StationIsConnectedAtStartAndExchangesDatagrams) {
    router r;
    simtest::start_options o{
        .settings = settings(proto::tcp, remote_route(21, 2, 1, GetParam().host, kUdpStationPort)),
        .hosts = kHosts};
    SIM_START(r, o);
    EXPECT_TRUE(udp_connected_to(r, kUdpStationPort)) << r.log_text();
    fd_guard station{station_socket(r, SOCK_DGRAM, kUdpStationPort)};
    ASSERT_GE(station.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    for (uint8_t seq = 1; seq <= 2; ++seq) {
        bytes request = request_frame(21, seq);
        m->send(request);
        sockaddr_in from{};
        EXPECT_EQ(to_hex(read_datagram(station.fd, &from)), to_hex(request));
        bytes reply = response_frame(21, seq, 10);
        ASSERT_EQ(sendto(station.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         sizeof from),
                  ssize_t(reply.size()));
        expect_frame(*m, reply);
    }
    EXPECT_EQ(count_logs(r, "opening udp connection", LOG_NOTICE), 0u) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(Host, RouterUdp,
                         testing::Values(udp_case{"Address", "127.0.0.1"}, udp_case{"Name", "station.test"}),
                         [](const testing::TestParamInfo<udp_case>& i) { return std::string(i.param.name); });

// A name is looked up at each connection attempt, so a station that the hosts file learns while the
// daemon runs is reached by the next frame.
TEST(RouterNames, TcpStationNamedLaterIsReachedByTheNextFrame) {
    router r;
    SIM_START(r,
              simtest::start_options{
                  .settings = settings(proto::tcp, remote_route(20, 1, 0, "station.test", kTcpStationPort))});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    m->send(request_frame(20, 1));
    EXPECT_TRUE(r.wait_log("error resolving hostname station.test", LOG_WARNING)) << r.log_text();
    EXPECT_TRUE(r.wait_log("opening tcp connection to station.test failed", LOG_NOTICE)) << r.log_text();
    EXPECT_TRUE(r.wait_log("router_send - cannot write tcp", LOG_ERR)) << r.log_text();

    r.set_hosts(kHosts);
    bytes request = request_frame(20, 2);
    m->send(request);
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));
    EXPECT_TRUE(r.wait_log("tcp connection to station.test established", LOG_NOTICE)) << r.log_text();
}

// A UDP station whose name is unknown stays closed from the start; its frames are lost with the send
// failure.
TEST(RouterNames, UnknownUdpStationStaysClosed) {
    router r;
    SIM_START(r,
              simtest::start_options{
                  .settings = settings(proto::tcp, remote_route(21, 2, 1, "station.test", kUdpStationPort))});
    EXPECT_TRUE(r.wait_log("error resolving hostname station.test", LOG_WARNING)) << r.log_text();
    EXPECT_TRUE(r.wait_log("opening udp connection to station.test failed", LOG_NOTICE)) << r.log_text();
    fd_guard station{station_socket(r, SOCK_DGRAM, kUdpStationPort)};
    ASSERT_GE(station.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->send(request_frame(21));
    EXPECT_TRUE(r.wait_log("router_send - cannot write udp", LOG_ERR)) << r.log_text();
    EXPECT_FALSE(readable(station.fd, kQuiet));
}

// A router without /dev/ttyS1: the port stays closed, its frames are lost, and the other port still
// works.
TEST(RouterSerial, MissingPortIsReportedAndTheOtherStillWorks) {
    router r;
    SIM_START(r, (simtest::start_options{.settings = settings(proto::tcp,
                                                              "MOD_QELVAR_ROUTE1_ADDRESS=5\n"
                                                              "MOD_QELVAR_ROUTE1_CONNID=1\n"),
                                         .serial_ports = {"ttyS0"}}));
    EXPECT_TRUE(r.wait_log("open(/dev/ttyS1) error: No such file or directory", LOG_ERR)) << r.log_text();
    EXPECT_TRUE(r.wait_log("opening port /dev/ttyS1 failed", LOG_ERR)) << r.log_text();
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    m->send(request_frame(5));
    EXPECT_TRUE(r.wait_log("router_send - cannot write serial port", LOG_ERR)) << r.log_text();
    bytes request = request_frame(0);
    m->send(request);
    EXPECT_EQ(to_hex(read_stream(line.fd, request.size())), to_hex(request));
    EXPECT_TRUE(r.running());
}

// A port that the GPIO device reports as half-duplex (kind 3) is driven with RTS. A pseudo-terminal
// refuses the modem and line-status requests: each is logged and the frame still goes out.
TEST(RouterSerial, HalfDuplexPortStillCarriesTheFrame) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp)};
    o.gpio["port0_kind"] = 3;
    SIM_START(r, o);
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    EXPECT_FALSE(wait_lock(r, "/run/lock/LCK..ttyS0").empty());
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    bytes request = request_frame(0);
    m->send(request);
    EXPECT_EQ(to_hex(read_stream(line.fd, request.size())), to_hex(request));
    // Clearing RTS, the line status (which ends the wait) and setting RTS again.
    EXPECT_TRUE(logged_times(r, "ioctl error", LOG_ERR, 3));
}

// A frame for the master's own address comes back to the master and is routed as well; a frame for an
// address without a route is dropped with the notice.
TEST(RouterMasterAddress, FrameComesBackAndIsRouted) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_ROUTE1_ADDRESS=1\n"
                                                             "MOD_QELVAR_ROUTE1_CONNID=0\n")});
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    EXPECT_FALSE(wait_lock(r, "/run/lock/LCK..ttyS0").empty());
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    bytes own = request_frame(kMaster, 2);
    m->send(own);
    expect_frame(*m, own);
    EXPECT_EQ(to_hex(read_stream(line.fd, own.size())), to_hex(own));
    expect_nothing(*m);

    m->send(request_frame(7, 3));
    EXPECT_TRUE(r.wait_log("Target for address 7 not exists.", LOG_NOTICE)) << r.log_text();
    EXPECT_FALSE(readable(line.fd, kQuiet));
    EXPECT_EQ(count_logs(r, "Target for address 1 ", LOG_NOTICE), 0u);
}

// A broadcast RESET LINK STATES resets the outstation's link without a reply and is also routed.
TEST(RouterBroadcast, ProcessedLocallyWithoutReplyAndRouted) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_ROUTE1_ADDRESS=65535\n"
                                                             "MOD_QELVAR_ROUTE1_CONNID=0\n")});
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    EXPECT_FALSE(wait_lock(r, "/run/lock/LCK..ttyS0").empty());
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    bytes reset = build_frame(link_control(true, true, false, false, LINK_RESET), 0xFFFF, kMaster);
    m->send(reset);
    EXPECT_EQ(to_hex(read_stream(line.fd, reset.size())), to_hex(reset));
    expect_nothing(*m);
    // Only a reset link takes TEST LINK STATES with FCB 1.
    m->send_link(LINK_TEST, true, true);
    Frame ack = m->wait_link(simtest::kWait);
    EXPECT_EQ(ack.control, LINK_ACK) << to_hex(ack.raw);
    EXPECT_EQ(ack.source, kOutstation);
}

// Replies that a TCP station sends in pieces, or several in one write, reach a UDP master as one frame per
// datagram; the master's leg of the exchange decodes cleanly.
TEST(RouterUdpMaster, EveryReplyArrivesWholeInItsOwnDatagram) {
    SIM_REQUIRE_TOOL("tshark");
    SIM_REQUIRE_TOOL("dumpcap");
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::udp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort))});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::udp);
    ASSERT_TRUE(m);
    ASSERT_TRUE(r.capture_start("routed.pcapng"));

    bytes request = request_frame(20, 5);
    m->send(request);
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));

    // Two replies in one write, then a long one (three blocks) in pieces that cut its header and a block.
    bytes first = response_frame(20, 5, 2), second = response_frame(20, 6, 12),
          third = response_frame(20, 7, 40);
    write_all(station.fd, concat({first, second}));
    write_pieces(station.fd, third, {4, 30, 61});
    for (const bytes* want : {&first, &second, &third}) expect_frame(*m, *want);
    expect_nothing(*m);

    m.reset();
    auto rows = decoded(r, "routed.pcapng", {"dnp3.src", "dnp3.dst"}, "udp.port == 20000 && dnp3");
    ASSERT_TRUE(rows);
    std::string pairs;
    for (const auto& row : *rows) pairs += row[0] + ">" + row[1] + " ";
    EXPECT_EQ(pairs, "1>20 20>1 20>1 20>1 ");
}

}  // namespace
