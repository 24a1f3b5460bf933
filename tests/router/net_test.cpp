#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "comm/comm.h"
#include "fixture.h"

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
    {"failing_name", "bad..name", -1, "", {"4 error resolving hostname bad..name"}},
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

TEST(TcpConnectOpen, ClosedPortIsRefused) {
    log_clear();
    EXPECT_EQ(tcp_connect_open(loopback_addr(), closed_port()), -1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"3 connect socket error: Connection refused"});
}

TEST(TcpConnectOpen, ListeningStationGivesBlockingConnection) {
    int listener = listen_on(0, 1);
    ASSERT_GE(listener, 0);
    int fd = tcp_connect_open(loopback_addr(), local_port(listener));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    timeval limit{};
    socklen_t len = sizeof limit;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &len);
    EXPECT_EQ(limit.tv_sec, COMM_SEND_TIMEOUT_S);
    int station = accept(listener, nullptr, nullptr);
    EXPECT_GE(station, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(read_bytes(station, 1), bytes{'x'});
    close(station);
    close(fd);
    close(listener);
}

// A station whose accept queue is full drops further connection requests, like one that is down
// behind a route that swallows packets.
TEST(TcpConnectOpen, GivesUpAfterFiveSeconds) {
    int listener = listen_on(0, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    a.sin_port = htons(local_port(listener));
    std::vector<int> queued;
    for (int i = 0; i < 2; i++) {  // fill the queue
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    usleep(100 * 1000);  // let the handshakes of the queued connections finish
    log_clear();
    int64_t start = mono_ms();
    EXPECT_EQ(tcp_connect_open(loopback_addr(), local_port(listener)), -1);
    int64_t took = mono_ms() - start;
    EXPECT_GE(took, TCP_CONNECT_TIMEOUT_S * 1000 - 100);
    EXPECT_LE(took, TCP_CONNECT_TIMEOUT_S * 1000 + 2000);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"3 connect socket error: Connection timed out"});
    for (int fd : queued) close(fd);
    close(listener);
}

}  // namespace
