// The TCP stations of the router: the queue of each station, connections that never hold the router,
// stations given up and tried again after the back-off. The router's clock is the test's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "comm/comm.h"
#include "tests/router/router_fixture.h"

namespace {

bytes small_frame(uint8_t n) { return frame_of(0xC4, 20, 1, bytes(4, n)); }
bytes large_frame(uint8_t n) { return frame_of(0xC4, 20, 1, bytes(282, n)); }  // 292 bytes

// The first user data byte of every queued frame, oldest first.
std::vector<int> queued(const router_queue& q) {
    std::vector<int> out;
    for (int32_t i = 0; i < q.count; i++) out.push_back(q.frames[(q.head + i) % ROUTER_QUEUE_FRAMES][10]);
    return out;
}

TEST(RouterQueue, FullQueueDropsTheOldestFrame) {
    uint8_t slots[ROUTER_QUEUE_FRAMES][LINK_FRAME_MAX];
    router_queue q{};
    q.frames = slots;
    router_queue_clear(&q);
    for (uint8_t n = 1; n <= ROUTER_QUEUE_FRAMES; n++) {
        bytes f = small_frame(n);
        EXPECT_EQ(router_queue_push(&q, f.data(), int32_t(f.size())), 0);
    }
    bytes f = small_frame(5);
    EXPECT_EQ(router_queue_push(&q, f.data(), int32_t(f.size())), 1);
    EXPECT_EQ(queued(q), (std::vector<int>{2, 3, 4, 5}));
}

// A frame that the socket has taken in part is finished first; the next one makes room.
TEST(RouterQueue, FrameBegunStaysWhenTheQueueIsFull) {
    uint8_t slots[ROUTER_QUEUE_FRAMES][LINK_FRAME_MAX];
    router_queue q{};
    q.frames = slots;
    router_queue_clear(&q);
    for (uint8_t n = 1; n <= ROUTER_QUEUE_FRAMES; n++) {
        bytes f = n == 2 ? large_frame(n) : small_frame(n);
        router_queue_push(&q, f.data(), int32_t(f.size()));
    }
    q.sent = 3;
    bytes f = small_frame(5);
    EXPECT_EQ(router_queue_push(&q, f.data(), int32_t(f.size())), 1);
    EXPECT_EQ(queued(q), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(q.len[(q.head + 1) % ROUTER_QUEUE_FRAMES], int32_t(small_frame(3).size()));
}

// A TCP station on the loopback whose receive buffer is as small as the system allows, so that it
// stops taking data soon after it stops reading.
class StationTest : public RouterTest {
  protected:
    int listener = -1;
    int station = -1;
    static constexpr int kId = 3;
    void SetUp() override {
        RouterTest::SetUp();
        listener = listen_on(0);
        ASSERT_GE(listener, 0);
        int small = 1;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.targets[kId] = router_target{-1, TARGET_TCP, "127.0.0.1", local_port(listener), 0, false};
        route(20, kId);
    }
    void TearDown() override {
        if (station >= 0) close(station);
        close(listener);
        RouterTest::TearDown();
    }
    // The first frame opens the connection, which the station accepts.
    void connect_station() {
        bytes f = small_frame(0);
        frame(f);
        ASSERT_TRUE(ticks_until([&] { return c.targets[kId].fd >= 0 && c.links[kId].queue.count == 0; }));
        station = accept(listener, nullptr, nullptr);
        ASSERT_GE(station, 0);
        ASSERT_EQ(to_hex(read_bytes(station, f.size())), to_hex(f));
    }
    // Large frames until the station's socket and then its queue are full; the frames in order.
    std::vector<bytes> fill() {
        std::vector<bytes> sent;
        for (int n = 0; n < 1000 && c.links[kId].queue.count < ROUTER_QUEUE_FRAMES; n++) {
            sent.push_back(large_frame(uint8_t(n)));
            frame(sent.back());
        }
        EXPECT_EQ(c.links[kId].queue.count, ROUTER_QUEUE_FRAMES);
        return sent;
    }
    bool listener_has_connection(int ms) {
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
};

bytes joined(const std::vector<bytes>& frames, size_t count) {
    bytes out;
    for (size_t i = 0; i < count; i++) out.insert(out.end(), frames[i].begin(), frames[i].end());
    return out;
}

TEST_F(StationTest, QueueDrainsInOrderOnceTheStationReads) {
    connect_station();
    std::vector<bytes> sent = fill();
    EXPECT_FALSE(log_has(LOG_NOTICE, "router_send - frame for 127.0.0.1 dropped: queue full"));
    const bytes want = joined(sent, sent.size());
    bytes got;
    for (int64_t end = mono_ms() + 2000; got.size() < want.size() && mono_ms() < end;) {
        router_tick(&c, now);
        uint8_t buf[4096];
        ssize_t k = recv(station, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) got.insert(got.end(), buf, buf + k);
    }
    EXPECT_EQ(c.links[kId].queue.count, 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the station's stream differs from the frames routed to it";
}

TEST_F(StationTest, StationThatTakesNothingIsGivenUpAndTriedAgainAfterTheBackOff) {
    connect_station();
    std::vector<bytes> sent = fill();
    bytes extra = large_frame(0xEE);
    frame(extra);  // the oldest waiting frame makes room
    EXPECT_TRUE(log_has(LOG_NOTICE, "router_send - frame for 127.0.0.1 dropped: queue full"));
    sent.erase(sent.end() - ROUTER_QUEUE_FRAMES);
    sent.push_back(extra);

    log_clear();
    now = ROUTER_SEND_LIMIT_MS - 1;
    router_tick(&c, now);
    EXPECT_EQ(c.links[kId].phase, STATION_OPEN);
    now = ROUTER_SEND_LIMIT_MS;
    router_tick(&c, now);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "5 tcp connection to 127.0.0.1 given up: the station took no data for 5 s",
                               "3 router_send - cannot write tcp: Connection timed out"}));
    // targets_router sees the end and closes the socket without a "finished" notice.
    EXPECT_TRUE(passes_until([&] { return c.targets[kId].fd < 0; }));
    EXPECT_FALSE(log_has(LOG_NOTICE, "TCP connection to 127.0.0.1 finished"));

    // Within the back-off frames are dropped and nothing connects.
    now += ROUTER_RETRY_MS - 1;
    frame(small_frame(1));
    router_tick(&c, now);
    EXPECT_FALSE(listener_has_connection(100));

    // The station had every frame the socket took, whole, and then the end of the connection.
    const bytes old = read_bytes(station, 1 << 20);
    EXPECT_EQ(old.size(), joined(sent, sent.size() - ROUTER_QUEUE_FRAMES).size());
    EXPECT_TRUE(old == joined(sent, sent.size() - ROUTER_QUEUE_FRAMES));
    close(station);

    now += 1;
    bytes next = small_frame(2);
    frame(next);
    EXPECT_TRUE(ticks_until([&] { return c.targets[kId].fd >= 0; }));
    station = accept(listener, nullptr, nullptr);
    ASSERT_GE(station, 0);
    EXPECT_EQ(to_hex(read_bytes(station, next.size())), to_hex(next));
}

TEST_F(RouterTest, StationDownFailsOnceThenWaitsForTheBackOff) {
    const uint16_t port = closed_port();
    c.targets[5] = router_target{-1, TARGET_TCP, "127.0.0.1", port, 0, false};
    route(20, 5);
    frame(small_frame(1));
    EXPECT_TRUE(ticks_until([&] { return c.links[5].phase == STATION_BACKOFF; }));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"3 connect socket error: Connection refused",
                                        "5 opening tcp connection to 127.0.0.1 failed",
                                        "3 router_send - cannot write tcp: Connection refused"}));
    // The next attempt after the back-off is refused too: its messages are held back by the station's
    // rate limits, the connect error among them.
    log_clear();
    now = ROUTER_RETRY_MS;
    frame(small_frame(2));
    EXPECT_TRUE(ticks_until([&] { return c.links[5].phase == STATION_BACKOFF; }));
    EXPECT_TRUE(log_lines().empty());

    int listener = listen_on(port);
    ASSERT_GE(listener, 0);
    now = 2 * ROUTER_RETRY_MS - 1;
    frame(small_frame(3));  // lost in the back-off; the rate limit holds its message back
    router_tick(&c, now);
    EXPECT_TRUE(log_lines().empty());
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);

    now = 2 * ROUTER_RETRY_MS;
    bytes f = small_frame(4);
    frame(f);
    EXPECT_TRUE(ticks_until([&] { return c.targets[5].fd >= 0; }));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"5 tcp connection to 127.0.0.1 established"});
    int station = accept(listener, nullptr, nullptr);
    EXPECT_EQ(to_hex(read_bytes(station, f.size())), to_hex(f));
    close(station);
    close(listener);
}

// A station whose accept queue is full drops further connection requests, like one behind a firewall
// that swallows them.
TEST_F(RouterTest, ConnectWithoutAnswerFailsAfterItsTimeLimit) {
    int listener = listen_on(0, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    a.sin_port = htons(local_port(listener));
    std::vector<int> queued_fds;
    for (int i = 0; i < 2; i++) {  // fill the queue
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued_fds.push_back(fd);
    }
    usleep(100 * 1000);  // let the handshakes of the queued connections finish
    c.targets[6] = router_target{-1, TARGET_TCP, "127.0.0.1", local_port(listener), 0, false};
    route(20, 6);
    log_clear();
    frame(small_frame(1));
    EXPECT_EQ(c.links[6].phase, STATION_CONNECTING);
    now = TCP_CONNECT_TIMEOUT_S * 1000 - 1;
    router_tick(&c, now);
    EXPECT_EQ(c.links[6].phase, STATION_CONNECTING);
    EXPECT_TRUE(log_lines().empty());
    now += 1;
    router_tick(&c, now);
    EXPECT_EQ(c.links[6].phase, STATION_BACKOFF);
    EXPECT_EQ(c.links[6].connecting_fd, -1);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"3 connect socket error: Connection timed out",
                                        "5 opening tcp connection to 127.0.0.1 failed",
                                        "3 router_send - cannot write tcp: Connection timed out"}));
    for (int fd : queued_fds) close(fd);
    close(listener);
}

// Names go to the resolver; here no resolver thread runs, so the test answers in its place.
TEST_F(RouterTest, NameLookupIsAskedForAndTimedOut) {
    int listener = listen_on(0);
    ASSERT_GE(listener, 0);
    c.targets[4] = router_target{-1, TARGET_TCP, "station.test", local_port(listener), 0, false};
    route(20, 4);
    frame(small_frame(1));
    EXPECT_EQ(c.links[4].phase, STATION_RESOLVING);
    EXPECT_EQ(c.resolver.asked[4], 1u);
    now = ROUTER_RESOLVE_TIMEOUT_S * 1000 - 1;
    router_tick(&c, now);
    EXPECT_TRUE(log_lines().empty());
    now += 1;
    router_tick(&c, now);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"5 opening tcp connection to station.test failed",
                                        "3 router_send - cannot write tcp: host name lookup timed out"}));

    now += ROUTER_RETRY_MS;
    bytes f = small_frame(2);
    frame(f);
    EXPECT_EQ(c.resolver.asked[4], 2u);
    {
        std::lock_guard<qv_mutex> g(c.resolver.lock);
        c.resolver.answered[4] = 1;  // the late answer to the first request changes nothing
        c.resolver.rc[4] = 0;
        c.resolver.addr[4] = loopback_addr();
    }
    router_tick(&c, now);
    EXPECT_EQ(c.links[4].phase, STATION_RESOLVING);
    {
        std::lock_guard<qv_mutex> g(c.resolver.lock);
        c.resolver.answered[4] = 2;
    }
    EXPECT_TRUE(ticks_until([&] { return c.targets[4].fd >= 0; }));
    int station = accept(listener, nullptr, nullptr);
    EXPECT_EQ(to_hex(read_bytes(station, f.size())), to_hex(f));
    close(station);
    close(listener);
}

// A station at the outstation's own master port is never connected: the connection would take the
// master's place and every frame would come back to the router.
TEST_F(RouterTest, OwnMasterPortIsNeverConnected) {
    int listener = listen_on(0);
    ASSERT_GE(listener, 0);
    s.port = local_port(listener);
    c.targets[2] = router_target{-1, TARGET_TCP, "127.0.0.1", local_port(listener), 0, false};
    route(20, 2);
    frame(small_frame(1));
    EXPECT_EQ(c.links[2].phase, STATION_BACKOFF);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "5 opening tcp connection to 127.0.0.1 failed",
                  "3 router_send - cannot write tcp: the station is this outstation's own master port"}));
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
    close(listener);
}

// A remote station's port beyond 65535 was reported at start-up; its frames are dropped quietly.
TEST_F(RouterTest, StationPortBeyond65535DropsFrames) {
    c.targets[2] = router_target{-1, TARGET_UDP, "127.0.0.1", 70000, 0, false};
    c.targets[3] = router_target{-1, TARGET_TCP, "127.0.0.1", 70000, 0, false};
    for (uint32_t id : {2u, 3u}) {
        route(20, id);
        frame(small_frame(1));
        router_tick(&c, now);
    }
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(c.links[3].phase, STATION_IDLE);
}

}  // namespace
