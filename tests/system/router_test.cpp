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

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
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

constexpr uint16_t kSerialStation = 30;

// A serial station at 30 on the first port, the TCP station 20 at tcp_host:tcp_port and the UDP station 21
// at 127.0.0.1:udp_port.
std::string three_stations(const std::string& tcp_host, uint32_t tcp_port = kTcpStationPort,
                           uint32_t udp_port = kUdpStationPort) {
    std::ostringstream s;
    s << "MOD_QELVAR_ROUTE1_ADDRESS=" << kSerialStation << "\nMOD_QELVAR_ROUTE1_CONNID=0\n"
      << "MOD_QELVAR_ROUTE2_ADDRESS=20\nMOD_QELVAR_ROUTE2_CONNID=2\n"
      << "MOD_QELVAR_RCONN1_TYPE=0\nMOD_QELVAR_RCONN1_IPADDR=" << tcp_host
      << "\nMOD_QELVAR_RCONN1_PORT=" << tcp_port
      << "\nMOD_QELVAR_ROUTE3_ADDRESS=21\nMOD_QELVAR_ROUTE3_CONNID=3\n"
      << "MOD_QELVAR_RCONN2_TYPE=1\nMOD_QELVAR_RCONN2_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN2_PORT=" << udp_port
      << "\n";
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

// The first serial port behind a configured route to link address 0.
constexpr const char* kRouteZero = "MOD_QELVAR_ROUTE1_ADDRESS=0\nMOD_QELVAR_ROUTE1_CONNID=0\n";

// How a test of a route to the first serial port begins: the port's far end once the daemon has taken
// its lock, and a master attached over p. Fails the test when either is missing.
struct serial_route {
    fd_guard line{-1};
    std::unique_ptr<master::Master> m;
};
void open_serial_route(router& r, proto p, serial_route& s) {
    s.line.fd = r.connect_serial("ttyS0");
    ASSERT_GE(s.line.fd, 0);
    EXPECT_EQ(wait_lock(r, "/run/lock/LCK..ttyS0"), lock_text(r.daemon_pid()));
    s.m = attach(r, p);
    ASSERT_TRUE(s.m);
}

TEST(RouterSerial, RouteToAddressZeroLocksOpensAndCarriesPortOne) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::udp, kRouteZero)});
    serial_route route;
    ASSERT_NO_FATAL_FAILURE(open_serial_route(r, proto::udp, route));
    auto& [line, m] = route;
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
    SIM_START(r, (simtest::start_options{.settings = settings(proto::tcp, kRouteZero), .hold = true}));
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

// Frames for the TCP station at `destination`, one each 100 ms, until the station has a connection; the
// accepted connection, or -1 at the deadline. *sent gets every frame sent.
int frames_until_connected(router& r, Master& m, int listener, uint16_t destination, std::vector<bytes>* sent,
                           milliseconds deadline = simtest::kWait) {
    Deadline end(deadline);
    while (end.ms_left() > 0) {
        sent->push_back(request_frame(destination, uint8_t(sent->size())));
        m.send(sent->back());
        if (readable(listener, milliseconds(100))) return accept_station(listener);
    }
    ADD_FAILURE() << "no connection to the TCP station\n" << r.log_text();
    return -1;
}

// What a station reads within the wait parses into whole frames, at least one, each of them one of `sent`.
void expect_whole_frames(int fd, const std::vector<bytes>& sent, milliseconds wait = kQuiet) {
    FrameParser parser;
    size_t frames = 0;
    while (readable(fd, frames == 0 ? simtest::kWait : wait)) {
        uint8_t buf[4096];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        parser.feed(std::span<const uint8_t>(buf, size_t(k)));
        while (std::optional<Frame> f = parser.next()) {
            EXPECT_TRUE(f->ok()) << f->error << ": " << to_hex(f->raw);
            EXPECT_NE(std::find(sent.begin(), sent.end(), f->raw), sent.end()) << to_hex(f->raw);
            frames++;
        }
    }
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(parser.pending(), 0u) << "a frame was cut";
}

// A station that is down fails the first frame; later frames are dropped quietly during the back-off, and
// once the station is up the next frame after it connects.
TEST(RouterTcp, StationDownThenUpThenClosingThenReconnected) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort))});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    const std::string failed = "opening tcp connection to 127.0.0.1 failed";
    const std::string established = "tcp connection to 127.0.0.1 established";

    m->send(request_frame(20, 1));
    EXPECT_TRUE(logged_times(r, failed, LOG_NOTICE, 1));
    EXPECT_TRUE(logged_times(r, "router_send - cannot write tcp: Connection refused", LOG_ERR, 1));
    EXPECT_EQ(count_logs(r, established, LOG_NOTICE), 0u);

    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    std::vector<bytes> sent;
    fd_guard station{frames_until_connected(r, *m, listener.fd, 20, &sent)};
    ASSERT_GE(station.fd, 0);
    EXPECT_TRUE(logged_times(r, established, LOG_NOTICE, 1));
    expect_whole_frames(station.fd, sent);
    bytes reply = response_frame(20, 3, 20);
    write_pieces(station.fd, reply, {5, 25});
    expect_frame(*m, reply);

    // The station ends the connection; the next frame opens a new one at once.
    close(station.fd);
    station.fd = -1;
    EXPECT_TRUE(r.wait_log("TCP connection to 127.0.0.1 finished", LOG_NOTICE)) << r.log_text();
    bytes request = request_frame(20, 4);
    m->send(request);
    station.fd = accept_station(listener.fd);
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_TRUE(logged_times(r, established, LOG_NOTICE, 1));  // the second is held back by the rate limit
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));
    reply = response_frame(20, 4, 3);
    write_all(station.fd, reply);
    expect_frame(*m, reply);
    EXPECT_EQ(count_logs(r, failed, LOG_NOTICE), 1u);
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
// daemon runs is reached after the back-off.
TEST(RouterNames, TcpStationNamedLaterIsReachedAfterTheBackOff) {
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
    EXPECT_TRUE(r.wait_log("router_send - cannot write tcp: host name not resolved", LOG_ERR))
        << r.log_text();

    r.set_hosts(kHosts);
    std::vector<bytes> sent;
    fd_guard station{frames_until_connected(r, *m, listener.fd, 20, &sent)};
    ASSERT_GE(station.fd, 0);
    expect_whole_frames(station.fd, sent);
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
                                                              "MOD_QELVAR_ROUTE1_CONNID=1\n"
                                                              "MOD_QELVAR_ROUTE2_ADDRESS=0\n"),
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
// refuses the modem and line-status requests: that is logged and the frame still goes out.
TEST(RouterSerial, HalfDuplexPortStillCarriesTheFrame) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp, kRouteZero)};
    o.gpio["port0_kind"] = 3;
    SIM_START(r, o);
    serial_route route;
    ASSERT_NO_FATAL_FAILURE(open_serial_route(r, proto::tcp, route));
    auto& [line, m] = route;

    bytes request = request_frame(0);
    m->send(request);
    EXPECT_EQ(to_hex(read_stream(line.fd, request.size())), to_hex(request));
    // Clearing RTS, the line status (which ends the wait) and setting RTS again are refused: one message,
    // the port's rate limit holds the others back.
    EXPECT_TRUE(logged_times(r, "ioctl error", LOG_ERR, 1));
}

// A frame for the master's own address comes back to the master and is routed as well; a frame for an
// address without a route is dropped with the notice.
TEST(RouterMasterAddress, FrameComesBackAndIsRouted) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_ROUTE1_ADDRESS=1\n"
                                                             "MOD_QELVAR_ROUTE1_CONNID=0\n")});
    serial_route route;
    ASSERT_NO_FATAL_FAILURE(open_serial_route(r, proto::tcp, route));
    auto& [line, m] = route;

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
    serial_route route;
    ASSERT_NO_FATAL_FAILURE(open_serial_route(r, proto::tcp, route));
    auto& [line, m] = route;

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

// With no route keys the outstation leaves the serial ports alone: neither is opened (the first port's
// line keeps the settings the pseudo-terminal came with), no lock file appears, and a frame for link
// address 0 is dropped with the notice.
TEST(RouterSerial, WithoutRouteKeysNoPortIsOpened) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    fd_guard line{r.connect_serial("ttyS0")};
    ASSERT_GE(line.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->send(request_frame(0, 1));
    EXPECT_TRUE(r.wait_log("Target for address 0 not exists.", LOG_NOTICE)) << r.log_text();
    EXPECT_FALSE(readable(line.fd, kQuiet));

    for (const char* lock : {"/run/lock/LCK..ttyS0", "/run/lock/LCK..ttyS1"})
        EXPECT_FALSE(r.file_mode(lock)) << lock;
    const std::string fds = "/proc/" + std::to_string(r.daemon_pid()) + "/fd";
    std::vector<std::string> ttys;
    for (int fd = 0; fd < 256; fd++) {
        char target[256];
        ssize_t k = readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (k <= 0) continue;
        target[k] = '\0';
        if (strncmp(target, "/dev/pts", 8) == 0 || strncmp(target, "/dev/ttyS", 9) == 0)
            ttys.push_back(target);
    }
    EXPECT_TRUE(ttys.empty()) << ttys.front();
    fd_guard tty{open(r.path_inside("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(tty.fd, 0) << strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(tty.fd, &t), 0) << strerror(errno);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO)) << "the line was set up";
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

// A remote station's port beyond 65535 is reported once at the start, and its frames are dropped rather
// than sent to the port modulo 65536.
TEST(RouterRemote, PortBeyond65535IsReportedAndItsFramesDropped) {
    router r;
    SIM_START(r, simtest::start_options{.settings =
                                            settings(proto::tcp, three_stations("127.0.0.1", 70000, 70000))});
    const uint16_t wrapped = 70000 - 65536;
    fd_guard listener{station_socket(r, SOCK_STREAM, wrapped)};
    fd_guard udp{station_socket(r, SOCK_DGRAM, wrapped)};
    ASSERT_GE(listener.fd, 0);
    ASSERT_GE(udp.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    for (uint8_t seq = 1; seq <= 2; seq++) {
        m->send(request_frame(20, seq));
        m->send(request_frame(21, seq));
    }
    m->send_link(LINK_REQUEST_STATUS);  // the daemon has taken the frames before it answers this
    EXPECT_EQ(m->wait_link(simtest::kWait).control, LINK_STATUS);
    EXPECT_FALSE(readable(listener.fd, kQuiet));
    EXPECT_FALSE(readable(udp.fd, milliseconds(0)));
    for (const char* text : {"MOD_QELVAR_RCONN1_PORT 70000 is not a port: frames for 127.0.0.1 are dropped",
                             "MOD_QELVAR_RCONN2_PORT 70000 is not a port: frames for 127.0.0.1 are dropped"})
        EXPECT_EQ(count_logs(r, text, LOG_ERR), 1u) << r.log_text();
    EXPECT_EQ(count_logs(r, "router_send", LOG_ERR), 0u) << r.log_text();
}

// ---- One bad TCP station among three ----

constexpr milliseconds kLegLimit{200};  // a request to a station, or its reply to the master
constexpr milliseconds kLegMax{1000};   // a stalled station used to cost every frame 5 s or more
// After a fault ends, the TCP station's frames flow again within the back-off; the margin is for a
// loaded machine.
constexpr milliseconds kRecovery{1000 + 1000};

// A frame for the TCP station with 250 octets of user data (292 bytes on the line).
bytes bulk_frame(uint8_t n) {
    return build_frame(link_control(true, true, false, false, LINK_UNCONFIRMED_DATA), 20, kMaster,
                       bytes(250, n));
}

using steady = std::chrono::steady_clock;

milliseconds since(steady::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady::now() - t);
}

// The path of a program on PATH, empty when there is none.
std::string program_path(const char* name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

// The gateway with its three stations and the test master. Exchanges with the serial and UDP stations
// run while the TCP station misbehaves; each leg is timed.
class RouterFaults : public testing::Test {
  protected:
    router r;
    std::unique_ptr<Master> m;
    fd_guard line{-1}, udp{-1}, listener{-1}, station{-1};
    uint8_t seq = 0;
    std::vector<milliseconds> legs;  // each request to a station and each reply to the master
    std::vector<bytes> tcp_sent;     // every frame for the TCP station

    void start(const std::string& tcp_host, simtest::start_options o = {}) {
        o.settings = settings(proto::tcp, three_stations(tcp_host));
        SIM_START(r, o);
        line.fd = r.connect_serial("ttyS0");
        ASSERT_GE(line.fd, 0);
        udp.fd = station_socket(r, SOCK_DGRAM, kUdpStationPort);
        ASSERT_GE(udp.fd, 0);
        listener.fd = station_socket(r, SOCK_STREAM, kTcpStationPort);
        ASSERT_GE(listener.fd, 0);
        EXPECT_TRUE(udp_connected_to(r, kUdpStationPort)) << r.log_text();
        m = attach(r, proto::tcp);
        ASSERT_TRUE(m);
    }

    void leg_took(milliseconds t, const char* what) {
        legs.push_back(t);
        if (t >= kLegMax) ADD_FAILURE() << what << " took " << t.count() << " ms";
    }

    // 95 % of the legs within kLegLimit (a loaded machine delays a few), none as long as kLegMax.
    void expect_legs_in_time() {
        ASSERT_FALSE(legs.empty());
        std::vector<milliseconds> sorted = legs;
        std::sort(sorted.begin(), sorted.end());
        const milliseconds p95 = sorted[sorted.size() * 95 / 100], worst = sorted.back();
        EXPECT_LE(p95.count(), kLegLimit.count())
            << sorted.size() << " legs, worst " << worst.count() << " ms";
        RecordProperty("legs", int(sorted.size()));
        RecordProperty("leg_median_ms", int(sorted[sorted.size() / 2].count()));
        RecordProperty("leg_p95_ms", int(p95.count()));
        RecordProperty("leg_worst_ms", int(worst.count()));
    }

    // A request to the serial station and one to the UDP station, each answered by its station.
    void exchange() {
        for (bool serial : {true, false}) {
            const uint16_t address = serial ? kSerialStation : 21;
            bytes request = request_frame(address, ++seq);
            steady::time_point sent = steady::now();
            m->send(request);
            sockaddr_in from{};
            bytes got = serial ? read_stream(line.fd, request.size(), 2 * kLegMax)
                               : read_datagram(udp.fd, &from, 2 * kLegMax);
            leg_took(since(sent),
                     serial ? "a request to the serial station" : "a request to the UDP station");
            ASSERT_EQ(to_hex(got), to_hex(request));
            bytes reply = response_frame(address, seq, 4);
            sent = steady::now();
            if (serial)
                write_all(line.fd, reply);
            else
                ASSERT_EQ(sendto(udp.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 sizeof from),
                          ssize_t(reply.size()));
            std::optional<Received> back = m->receive(2 * kLegMax);
            leg_took(since(sent), serial ? "a reply of the serial station" : "a reply of the UDP station");
            ASSERT_TRUE(back) << "no reply from station " << address;
            ASSERT_EQ(back->kind, Received::Kind::frame) << describe(*back);
            ASSERT_EQ(to_hex(back->frame.raw), to_hex(reply));
        }
    }

    // Exchanges, each followed by `per_round` frames for the TCP station and a pause of up to 100 ms that
    // ends early when the TCP station gets a connection, until done() holds; false at the deadline.
    template <typename F>
    bool exchanges_until(F done, milliseconds deadline, int per_round, bool bulk = false) {
        Deadline end(deadline);
        while (!done()) {
            if (end.ms_left() == 0 || testing::Test::HasFatalFailure()) return false;
            exchange();
            for (int i = 0; i < per_round; i++) {
                const uint8_t n = uint8_t(tcp_sent.size());
                tcp_sent.push_back(bulk ? bulk_frame(n) : request_frame(20, n));
                m->send(tcp_sent.back());
            }
            (void)readable(listener.fd, milliseconds(100));
        }
        return true;
    }

    bool has_log(const std::string& text) {
        for (const simtest::log_line& l : r.logs())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    // Once the fault is gone the TCP station is connected again by a frame within the back-off, the
    // other stations still answering meanwhile, and it gets whole frames.
    void expect_recovery(steady::time_point fault_noticed) {
        ASSERT_TRUE(
            exchanges_until([&] { return readable(listener.fd, milliseconds(0)); }, simtest::kWait, 1))
            << r.log_text();
        const milliseconds recovered = since(fault_noticed);
        EXPECT_LE(recovered.count(), kRecovery.count()) << r.log_text();
        station.fd = accept_station(listener.fd);
        ASSERT_GE(station.fd, 0);
        expect_whole_frames(station.fd, tcp_sent);
        exchange();
        expect_legs_in_time();
        RecordProperty("recovery_ms", int(recovered.count()));
    }

    // Runs nft with the rules inside the router's network namespace.
    void nft(const std::string& rules) {
        const std::string file = r.state_dir() + "/rules.nft";
        std::ofstream(file) << rules;
        pid_t pid = r.spawn_inside({program_path("nft"), "-f", file}, "nft.log");
        ASSERT_GT(pid, 0);
        simtest::exit_status st = router::wait_child(pid);
        ASSERT_TRUE(st.exited && st.code == 0) << read_inside(r, r.state_dir() + "/nft.log");
    }
};

// (a) The TCP station's address swallows connection attempts: each attempt runs out of time in the
// background.
TEST_F(RouterFaults, StationDroppingConnectionAttemptsHoldsUpNoOther) {
    SIM_REQUIRE_TOOL("nft");
    start("127.0.0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    nft("table inet qelvar_fault {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
        "  tcp dport 20020 drop\n }\n}\n");
    const std::string timed_out = "connect socket error: Connection timed out";
    ASSERT_TRUE(exchanges_until([&] { return has_log(timed_out); }, milliseconds(15000), 1)) << r.log_text();
    const steady::time_point noticed = steady::now();
    nft("delete table inet qelvar_fault\n");
    EXPECT_TRUE(has_log("opening tcp connection to 127.0.0.1 failed")) << r.log_text();
    expect_recovery(noticed);
}

// (b) The TCP station is named, and the name server never answers: the look-up runs out of the daemon's
// time limit (the resolver's own is longer) without holding the router.
TEST_F(RouterFaults, SilentNameServerHoldsUpNoOther) {
    simtest::start_options o;
    o.resolv_conf = "nameserver 127.0.0.1\noptions timeout:6 attempts:1\n";
    start("station.test", o);
    if (IsSkipped() || HasFatalFailure()) return;
    fd_guard silent{r.socket_inside(AF_INET, SOCK_DGRAM)};
    sockaddr_in dns = loopback(53);
    ASSERT_EQ(bind(silent.fd, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0) << strerror(errno);
    const std::string failed = "opening tcp connection to station.test failed";
    ASSERT_TRUE(exchanges_until([&] { return has_log(failed); }, milliseconds(15000), 1)) << r.log_text();
    const steady::time_point noticed = steady::now();
    r.set_hosts(kHosts);
    EXPECT_TRUE(has_log("router_send - cannot write tcp: host name lookup timed out")) << r.log_text();
    expect_recovery(noticed);
}

// (c) The TCP station accepts and then stops reading: its frames wait in its queue, which stays full
// until the connection is given up; what the station had taken is whole frames, and after the back-off
// a new connection carries the next frames.
TEST_F(RouterFaults, StationThatStopsReadingHoldsUpNoOther) {
    start("127.0.0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    int small = 1;  // a receive window that fills soon
    ASSERT_EQ(setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(exchanges_until([&] { return readable(listener.fd, milliseconds(0)); }, simtest::kWait, 1));
    fd_guard stalled{accept_station(listener.fd)};
    ASSERT_GE(stalled.fd, 0);
    const std::string given_up = "tcp connection to 127.0.0.1 given up: the station took no data for 5 s";
    ASSERT_TRUE(exchanges_until([&] { return has_log(given_up); }, milliseconds(20000), 8, true))
        << r.log_text();
    const steady::time_point noticed = steady::now();
    EXPECT_TRUE(has_log("router_send - frame for 127.0.0.1 dropped: queue full")) << r.log_text();

    // The station reads again: the old connection holds whole frames up to its end.
    FrameParser parser;
    size_t frames = 0;
    for (;;) {
        uint8_t buf[4096];
        if (!readable(stalled.fd, simtest::kWait)) break;
        ssize_t k = read(stalled.fd, buf, sizeof buf);
        if (k <= 0) break;
        parser.feed(std::span<const uint8_t>(buf, size_t(k)));
        while (std::optional<Frame> f = parser.next()) {
            EXPECT_TRUE(f->ok()) << f->error;
            EXPECT_NE(std::find(tcp_sent.begin(), tcp_sent.end(), f->raw), tcp_sent.end()) << to_hex(f->raw);
            frames++;
        }
    }
    EXPECT_GT(frames, 8u);
    EXPECT_EQ(parser.pending(), 0u) << "a frame was cut";
    expect_recovery(noticed);
}

// ---- A gateway that no station, stranger or loop can turn ----

// A station's frame from `source` to `destination`, a LINK STATUS with no user data.
bytes station_frame(uint16_t source, uint16_t destination) {
    return build_frame(link_control(false, false, false, false, LINK_STATUS), destination, source);
}

// Adds an address of this host (not a loopback one) inside the router.
void add_local_address(router& r, const std::string& cidr) {
    pid_t pid = r.spawn_inside({program_path("ip"), "addr", "add", cidr, "dev", "lo"}, "ip.log");
    ASSERT_GT(pid, 0);
    simtest::exit_status st = router::wait_child(pid);
    ASSERT_TRUE(st.exited && st.code == 0) << read_inside(r, r.state_dir() + "/ip.log");
}

// The outstation's own master port reached by another address of the router: the station is never
// connected (it would take the master's place and send every frame back), and the master is served.
TEST(Gateway, StationAtTheOwnMasterPortIsNeverConnected) {
    SIM_REQUIRE_TOOL("ip");
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "192.0.2.1", kPort))});
    // The address becomes the router's only once the daemon has read its settings (which refuse a
    // station at an address that is local at the start): the guard at each connect must catch it.
    ASSERT_TRUE(wait_bound(r, proto::tcp)) << r.log_text();
    add_local_address(r, "192.0.2.1/32");
    if (HasFatalFailure()) return;
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    for (uint8_t seq = 0; seq < 3; seq++) m->send(request_frame(20, seq));
    EXPECT_TRUE(r.wait_log("router_send - cannot write tcp: the station is this outstation's own master port",
                           LOG_ERR))
        << r.log_text();
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    EXPECT_EQ(count_logs(r, "TCP connection from 192.0.2.1", LOG_NOTICE), 0u) << r.log_text();
    EXPECT_EQ(count_logs(r, "connection to 192.0.2.1 established", LOG_NOTICE), 0u) << r.log_text();
}

struct own_port_case {
    const char* name;
    proto master;
    const char* refused;  // what the daemon logs when it refuses the station
};

class GatewayOwnPort : public testing::TestWithParam<own_port_case> {};

// A station named by a host name that leads to the router itself, at the master's port and protocol: a
// UDP station is refused when it is opened at the start, a TCP station when it would be connected.
TEST_P(GatewayOwnPort, StationNamedAfterTheRouterIsRefused) {
    const own_port_case& c = GetParam();
    const int type = c.master == proto::udp ? 1 : 0;
    router r;
    SIM_START(r, (simtest::start_options{
                     .settings = settings(c.master, remote_route(20, 1, type, "station.test", kPort)),
                     .hosts = kHosts}));
    auto m = attach(r, c.master);
    ASSERT_TRUE(m);
    for (uint8_t seq = 0; seq < 3; seq++) m->send(request_frame(20, seq));
    EXPECT_TRUE(r.wait_log(c.refused)) << r.log_text();
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
}

INSTANTIATE_TEST_SUITE_P(
    Master, GatewayOwnPort,
    testing::Values(own_port_case{"Udp", proto::udp,
                                  "udp station station.test:20000 is this outstation's own master port"},
                    own_port_case{
                        "Tcp", proto::tcp,
                        "router_send - cannot write tcp: the station is this outstation's own master port"}),
    [](const testing::TestParamInfo<own_port_case>& i) { return std::string(i.param.name); });

// Only the replies of a station to the master pass: the station cannot speak for the outstation or
// for another route's station, and cannot reach anyone but the master. One notice for all of them.
TEST(Gateway, StationFramesThatAreNoRepliesNeverReachTheMaster) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, three_stations("127.0.0.1"))});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->send(request_frame(20));
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    for (const bytes& f : {station_frame(kOutstation, kMaster), station_frame(21, kMaster),
                           station_frame(20, 99), station_frame(20, kOutstation), station_frame(20, 0xFFFF)})
        write_all(station.fd, f);
    const bytes reply = response_frame(20, 0, 4);
    write_all(station.fd, reply);
    expect_frame(*m, reply);
    expect_nothing(*m);
    EXPECT_TRUE(logged_times(r,
                             "targets_router - frame from target 2 dropped: 10 to 1 is no reply of its "
                             "stations to the master",
                             LOG_NOTICE, 1));
    EXPECT_EQ(count_logs(r, "targets_router - frame from target", LOG_NOTICE), 1u) << r.log_text();
}

// A master's link that leads back to a target (two gateways routing to each other, a relay) brings a
// station's reply back: it goes to no target and not to the master again.
TEST(Gateway, ReplyThatComesBackFromTheMasterGoesNowhere) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort) +
                                                          "MOD_QELVAR_DEF_ROUTE_ENABLED=1\n"
                                                          "MOD_QELVAR_DEF_ROUTE_CONNID=2\n")});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    const bytes request = request_frame(20, 1);
    m->send(request);
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    EXPECT_EQ(to_hex(read_stream(station.fd, request.size())), to_hex(request));
    const bytes reply = response_frame(20, 1, 4);
    write_all(station.fd, reply);
    expect_frame(*m, reply);
    m->send(reply);
    EXPECT_TRUE(r.wait_log("router_targets - frame from 20 to 1 dropped: it came from target 2", LOG_NOTICE))
        << r.log_text();
    EXPECT_FALSE(readable(station.fd, kQuiet));
    expect_nothing(*m);
}

// A station that sends every frame it gets back into the master's link (a loop of two gateways): the
// frame goes round until the station's rate drops it, once the burst is spent, and the loop dies out.
TEST(Gateway, LoopThroughTheMastersLinkDiesOut) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort))});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->send(request_frame(20, 1));
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    FrameParser parser;
    size_t looped = 0;
    // Each frame the station gets goes back to the outstation as the master's; 500 ms without one ends it.
    for (Deadline end(simtest::kWait); end.ms_left() > 0 && readable(station.fd, milliseconds(500));) {
        uint8_t buf[4096];
        ssize_t k = read(station.fd, buf, sizeof buf);
        if (k <= 0) break;
        parser.feed(std::span<const uint8_t>(buf, size_t(k)));
        while (std::optional<Frame> f = parser.next()) {
            looped++;
            m->send(f->raw);
        }
    }
    EXPECT_GE(looped, 100u);
    EXPECT_LE(looped, 110u) << "the loop did not die out";
    EXPECT_TRUE(
        logged_times(r, "router_send - frames for target 2 dropped: more than 200 a second", LOG_NOTICE, 1));
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
}

// Bytes that are no frame, between valid replies, are reported once: a valid frame does not re-arm the
// notice.
TEST(Gateway, JunkBetweenRepliesIsReportedOnce) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp, remote_route(20, 1, 0, "127.0.0.1", kTcpStationPort))});
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    ASSERT_GE(listener.fd, 0);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->send(request_frame(20, 1));
    fd_guard station{accept_station(listener.fd)};
    ASSERT_GE(station.fd, 0) << r.log_text();
    const bytes reply = station_frame(20, kMaster);
    for (int i = 0; i < 20; i++) {
        write_all(station.fd, from_hex("AA BB CC"));
        write_all(station.fd, reply);
        expect_frame(*m, reply);
    }
    EXPECT_TRUE(
        logged_times(r, "targets_router - bytes from target 2 dropped: not a link frame", LOG_NOTICE, 1));
}

struct flood_case {
    const char* name;
    int type;  // the flooding station's socket
};

class GatewayFlood : public testing::TestWithParam<flood_case> {};

// A station that sends valid replies as fast as it can: the master's own polls are answered within
// 50 ms all the same, and the log stays quiet.
TEST_P(GatewayFlood, MastersPollsAreAnsweredInTime) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, three_stations("127.0.0.1"))});
    const bool tcp = GetParam().type == SOCK_STREAM;
    fd_guard listener{station_socket(r, SOCK_STREAM, kTcpStationPort)};
    fd_guard udp{station_socket(r, SOCK_DGRAM, kUdpStationPort)};
    ASSERT_GE(listener.fd, 0);
    ASSERT_GE(udp.fd, 0);
    EXPECT_TRUE(udp_connected_to(r, kUdpStationPort)) << r.log_text();
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    const uint16_t address = tcp ? 20 : 21;
    m->send(request_frame(address, 1));
    fd_guard station{-1};
    sockaddr_in router_side{};
    if (tcp) {
        station.fd = accept_station(listener.fd);
        ASSERT_GE(station.fd, 0) << r.log_text();
        fcntl(station.fd, F_SETFL, O_NONBLOCK);
    } else {
        ASSERT_FALSE(read_datagram(udp.fd, &router_side).empty());
        fcntl(udp.fd, F_SETFL, O_NONBLOCK);
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        bytes many;
        for (int i = 0; i < 40; i++) {
            const bytes f = response_frame(address, uint8_t(i), 4);
            many.insert(many.end(), f.begin(), f.end());
        }
        const bytes one = response_frame(address, 0, 4);
        while (!stop) {
            if (tcp) {
                pollfd p{station.fd, POLLOUT, 0};
                if (poll(&p, 1, 20) == 1) (void)!write(station.fd, many.data(), many.size());
            } else {
                (void)!sendto(udp.fd, one.data(), one.size(), 0, reinterpret_cast<sockaddr*>(&router_side),
                              sizeof router_side);
            }
        }
    });
    std::this_thread::sleep_for(milliseconds(300));  // the flood is under way
    std::vector<milliseconds> polls;
    for (int i = 0; i < 20; i++) {
        const steady::time_point sent = steady::now();
        Response p = m->exchange(read_class({0}), simtest::kWait);
        polls.push_back(since(sent));
        EXPECT_EQ(p.function, RESPONSE);
    }
    stop = true;
    flood.join();
    std::sort(polls.begin(), polls.end());
    EXPECT_LE(polls[polls.size() / 2].count(), 50) << "median of " << polls.size() << " polls";
    EXPECT_LE(polls.back().count(), 500) << "slowest poll";
    RecordProperty("poll_median_ms", int(polls[polls.size() / 2].count()));
    RecordProperty("poll_worst_ms", int(polls.back().count()));
    // The station's replies wait in the master's queue beside the outstation's own fragments.
    bool station_reply = false;
    for (Deadline end(simtest::kWait); !station_reply && end.ms_left() > 0;) {
        std::optional<Received> got = m->receive(milliseconds(end.ms_left()));
        station_reply = got && got->kind == Received::Kind::frame && got->frame.source == address;
    }
    EXPECT_TRUE(station_reply) << "no reply of the station reached the master";
    EXPECT_LE(count_logs(r, "cannot write fifo", LOG_ERR), 1u) << r.log_text();
    size_t lines = 0;  // besides the debug line of each request
    for (const simtest::log_line& l : r.logs()) lines += l.level < LOG_DEBUG;
    EXPECT_LE(lines, 5u) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(Station, GatewayFlood,
                         testing::Values(flood_case{"Tcp", SOCK_STREAM}, flood_case{"Udp", SOCK_DGRAM}),
                         [](const testing::TestParamInfo<flood_case>& i) {
                             return std::string(i.param.name);
                         });

// Voluntary and involuntary switches of a task of the daemon.
long task_switches(pid_t pid, const std::string& tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
    long total = 0;
    for (std::string line; std::getline(f, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// With stations on every kind of target and nothing to forward, the router's threads sleep: they wake
// for a frame, a station's event or a deadline, not to look.
TEST(Gateway, IdleRouterThreadsDoNotWake) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, three_stations("127.0.0.1"))});
    fd_guard udp{station_socket(r, SOCK_DGRAM, kUdpStationPort)};
    EXPECT_TRUE(udp_connected_to(r, kUdpStationPort)) << r.log_text();
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    // router_init starts the router's two threads last: they are the daemon's newest tasks.
    std::vector<std::string> tids;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(r.daemon_pid()) + "/task"))
        tids.push_back(e.path().filename());
    std::sort(tids.begin(), tids.end(),
              [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
    ASSERT_GE(tids.size(), 3u);
    const std::vector<std::string> router_tids(tids.end() - 2, tids.end());
    std::vector<long> before;
    for (const std::string& t : router_tids) before.push_back(task_switches(r.daemon_pid(), t));
    std::this_thread::sleep_for(milliseconds(1000));
    for (size_t i = 0; i < router_tids.size(); i++)
        EXPECT_LE(task_switches(r.daemon_pid(), router_tids[i]) - before[i], 3) << "task " << router_tids[i];
}

}  // namespace
