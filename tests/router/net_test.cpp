#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "comm/comm.h"
#include "tests/router/router_fixture.h"

namespace {

struct resolve_case {
    const char* name;
    const char* host;
    int expected;
    const char* address;
    std::vector<std::string> log;
};

// "bad..name" fails inside the resolver (an empty label), without asking any server.
const resolve_case kResolve[] = {
    {"dotted_address", "127.0.0.1", 0, "127.0.0.1", {}},
    {"failing_name", "bad..name", RESOLVE_FAILED, "", {}},  // the caller logs it, rate-limited
};

class ResolveHost : public testing::TestWithParam<resolve_case> {};

TEST_P(ResolveHost, Address) {
    const resolve_case& r = GetParam();
    log_clear();
    in_addr a{};
    EXPECT_EQ(resolve_host(r.host, &a), r.expected);
    if (r.expected == 0) {
        EXPECT_STREQ(inet_ntoa(a), r.address);
    }
    EXPECT_EQ(log_lines(), r.log);
}
INSTANTIATE_TEST_SUITE_P(Router, ResolveHost, testing::ValuesIn(kResolve), name_of());

// The outcome of a connection that tcp_connect_open started, waiting for it at most 2 s.
int connect_outcome(int fd) {
    int rc = 1;
    for (int64_t end = mono_ms() + 2000; rc == 1 && mono_ms() < end; usleep(1000)) rc = tcp_connect_state(fd);
    return rc;
}

// The refusal is the caller's to log (once a minute per station), with errno set.
TEST(TcpConnectOpen, ClosedPortIsRefused) {
    log_clear();
    int fd = tcp_connect_open(loopback_addr(), closed_port());
    if (fd >= 0) {
        EXPECT_EQ(connect_outcome(fd), -1);
        close(fd);
    } else {
        EXPECT_EQ(fd, -2);
    }
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(log_lines().empty());
}

// Where the outstation listens for its master: its protocol and port at any address of this host.
struct endpoint_case {
    const char* name;
    uint32_t protocol, port;  // the outstation's
    const char* address;
    uint32_t target_port;
    int type;
    bool own;
};
const endpoint_case kEndpoints[] = {
    {"loopback", 0, 20000, "127.0.0.1", 20000, SOCK_STREAM, true},
    {"other_loopback_address", 0, 20000, "127.0.0.2", 20000, SOCK_STREAM, true},
    {"any_address", 0, 20000, "0.0.0.0", 20000, SOCK_STREAM, true},
    {"udp_master", 1, 20005, "127.0.0.1", 20005, SOCK_DGRAM, true},
    {"other_port", 0, 20000, "127.0.0.1", 20001, SOCK_STREAM, false},
    {"udp_station_of_a_tcp_outstation", 0, 20000, "127.0.0.1", 20000, SOCK_DGRAM, false},
    {"tcp_station_of_a_udp_outstation", 1, 20000, "127.0.0.1", 20000, SOCK_STREAM, false},
    {"address_of_another_host", 0, 20000, "192.0.2.1", 20000, SOCK_STREAM, false},
    {"multicast_group", 1, 20000, "239.1.2.3", 20000, SOCK_DGRAM, false},
};
class OwnEndpoint : public testing::TestWithParam<endpoint_case> {};
TEST_P(OwnEndpoint, Decision) {
    const endpoint_case& e = GetParam();
    module_settings s{};
    s.protocol = e.protocol;
    s.port = e.port;
    in_addr a{};
    ASSERT_TRUE(inet_aton(e.address, &a));
    EXPECT_EQ(router_own_endpoint(&s, a, e.target_port, e.type), e.own);
}
INSTANTIATE_TEST_SUITE_P(Router, OwnEndpoint, testing::ValuesIn(kEndpoints), name_of());

TEST(TcpConnectOpen, ListeningStationGivesNonBlockingConnection) {
    int listener = listen_on(0, 1);
    ASSERT_GE(listener, 0);
    int fd = tcp_connect_open(loopback_addr(), local_port(listener));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(connect_outcome(fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int on = 0, size = 0;
    socklen_t len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(on, 1);
    // getsockopt writes the size it returned into len, so len is set again before the next call.
    len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    EXPECT_GE(size, ROUTER_TCP_BUFFER);  // the system doubles what it is asked for
    int station = accept(listener, nullptr, nullptr);
    EXPECT_GE(station, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(read_bytes(station, 1), bytes{'x'});
    close(station);
    close(fd);
    close(listener);
}

}  // namespace
