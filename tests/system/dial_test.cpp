// Dial-out: the outstation opens the master connection itself, serves the master on it as on an
// accepted one, and dials again after a growing pause when an attempt fails or the connection ends.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace stacktest;
using namespace master;
using simtest::router;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kMasterPort = 20099;

// Counter 4 (the uptime) with LIMIT 1 makes a class 1 event every second.
const char* const kUptimeEvents =
    "MOD_QELVAR_COUNTER4_ENABLED=1\nMOD_QELVAR_COUNTER4_CLASS=1\nMOD_QELVAR_COUNTER4_LIMIT=1\n";

std::string dial_settings(const std::string& host, const std::string& extra = "") {
    return settings(proto::tcp, "MOD_QELVAR_DIAL_HOST=" + host + "\nMOD_QELVAR_DIAL_PORT=" +
                                    std::to_string(kMasterPort) + "\n" + kUptimeEvents + extra);
}

milliseconds since(steady::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady::now() - t);
}

// The test's master listening on 127.0.0.1:kMasterPort inside the router.
int master_listener(router& r) {
    int s = r.socket_inside(AF_INET, SOCK_STREAM);
    if (s < 0) return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kMasterPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The outstation's next connection, or -1 when none comes in time.
int accept_outstation(int listener, milliseconds wait = simtest::kWait) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) != 1) return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

std::unique_ptr<Master> master_on(int fd) {
    return std::make_unique<Master>(fd, MasterConfig{.master = kMaster, .outstation = kOutstation});
}

// A class 0 poll answered on the connection.
void expect_poll(Master& m) {
    Response resp = m.exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(resp.function, RESPONSE);
    EXPECT_FALSE(resp.objects.empty()) << to_hex(resp.raw);
}

// When each of the first n dialling attempts began, as the test saw their messages.
std::vector<steady::time_point> attempt_times(router& r, int n, milliseconds each) {
    std::vector<steady::time_point> v;
    for (int i = 1; i <= n; i++) {
        if (!r.wait_log("(attempt " + std::to_string(i) + ")", -1, each)) break;
        v.push_back(steady::now());
    }
    return v;
}

// The pause between attempts i and i + 1 lies within the jitter (a fifth either way) of the expected.
void expect_pauses(const std::vector<steady::time_point>& t, const std::vector<int>& expected_ms) {
    ASSERT_EQ(t.size(), expected_ms.size() + 1);
    for (size_t i = 0; i < expected_ms.size(); i++) {
        const auto gap = std::chrono::duration_cast<milliseconds>(t[i + 1] - t[i]).count();
        EXPECT_GE(gap, expected_ms[i] * 4 / 5 - 150) << "pause " << i + 1;
        EXPECT_LE(gap, expected_ms[i] * 6 / 5 + 300) << "pause " << i + 1;
    }
}

// A master that listens only after two refused attempts is dialled within the pause, polled, and sent
// unsolicited responses; when it closes, the outstation dials it again after the pause (not reset, the
// connection having lasted less than a minute) and serves the new connection. Keep-alive is on, as on a
// cellular link.
TEST(DialOut, MasterListeningLateIsDialledServedAndDialledAgainAfterItCloses) {
    router r;
    const std::string cellular =
        "MOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_KEEPALIVE=1\nMOD_QELVAR_KEEPALIVE_TIME=60\n";
    SIM_START(r, simtest::start_options{.settings = dial_settings("127.0.0.1", cellular)});
    ASSERT_TRUE(r.wait_log(
        "connection to master 127.0.0.1 port 20099 failed: Connection refused (1 of 1 attempts)", LOG_NOTICE))
        << r.log_text();
    ASSERT_TRUE(r.wait_log("(attempt 2)")) << r.log_text();
    EXPECT_LT(r.connect_tcp(kPort, milliseconds(200)), 0) << "a dialling outstation listens on no port";

    fd_guard listener{master_listener(r)};
    ASSERT_GE(listener.fd, 0);
    const steady::time_point listening = steady::now();
    int fd = accept_outstation(listener.fd);
    ASSERT_GE(fd, 0) << r.log_text();
    EXPECT_LE(since(listening).count(), 2 * 6 / 5 * 1000 + 500) << "the third attempt comes after about 2 s";
    ASSERT_TRUE(r.wait_log("TCP connection to 127.0.0.1 established", LOG_NOTICE)) << r.log_text();

    std::unique_ptr<Master> m = master_on(fd);
    settle(r, *m);
    expect_poll(*m);
    Response enabled = m->exchange(enable_unsolicited({1}), simtest::kWait);
    EXPECT_EQ(enabled.function, RESPONSE);
    Response u = m->wait_unsolicited(simtest::kWait);
    EXPECT_FALSE(u.objects.empty()) << to_hex(u.raw);
    m->confirm(u);

    m->close();
    const steady::time_point closed = steady::now();
    ASSERT_TRUE(r.wait_log("TCP connection to 127.0.0.1 closed", LOG_NOTICE)) << r.log_text();
    fd = accept_outstation(listener.fd);
    ASSERT_GE(fd, 0) << r.log_text();
    // Two failures doubled the pause to 4 s; a connection of seconds does not reset it.
    EXPECT_GE(since(closed).count(), 4000 * 4 / 5 - 150);
    EXPECT_LE(since(closed).count(), 4000 * 6 / 5 + 500);
    m = master_on(fd);
    expect_poll(*m);
    EXPECT_EQ(r.log_count("error"), 0u) << r.log_text();
}

// A name that does not resolve fails each attempt at once: the pauses double up to the maximum (4 s
// here), the failure is logged once for all of them, and once the name resolves the next attempt
// connects.
TEST(DialOut, UnknownHostBacksOffToTheMaximumThenConnectsOnceItResolves) {
    router r;
    SIM_START(r, simtest::start_options{.settings =
                                            dial_settings("master.test", "MOD_QELVAR_DIAL_BACKOFF_MAX=4\n")});
    const std::vector<steady::time_point> t = attempt_times(r, 5, milliseconds(8000));
    expect_pauses(t, {1000, 2000, 4000, 4000});
    EXPECT_EQ(r.log_count("connection to master master.test port 20099 failed: "), 1u) << r.log_text();

    fd_guard listener{master_listener(r)};
    ASSERT_GE(listener.fd, 0);
    r.set_hosts("127.0.0.1\tlocalhost master.test\n");
    const steady::time_point resolvable = steady::now();
    int fd = accept_outstation(listener.fd);
    ASSERT_GE(fd, 0) << r.log_text();
    EXPECT_LE(since(resolvable).count(), 4000 * 6 / 5 + 500);
    std::unique_ptr<Master> m = master_on(fd);
    expect_poll(*m);
}

// Runs nft with the rules inside the router's network namespace.
void nft(router& r, const std::string& rules) {
    const std::string file = r.state_dir() + "/rules.nft";
    std::ofstream(file) << rules;
    pid_t pid = r.spawn_inside({"/usr/sbin/nft", "-f", file}, "nft.log");
    ASSERT_GT(pid, 0);
    simtest::exit_status st = router::wait_child(pid);
    std::ifstream log(r.state_dir() + "/nft.log");
    std::stringstream text;
    text << log.rdbuf();
    ASSERT_TRUE(st.exited && st.code == 0) << text.str();
}

// A master whose packets are dropped: the connect runs out of its 10 s limit, the next attempt follows
// after the pause, and once packets pass again the outstation connects and has kept its events.
TEST(DialOut, DroppedPacketsTimeTheConnectOutAndTheNextAttemptFollows) {
    SIM_REQUIRE_TOOL("nft");
    router r;
    simtest::start_options o{.settings = dial_settings("127.0.0.1")};
    o.hold = true;  // the packets are dropped from the first attempt on
    SIM_START(r, o);
    fd_guard listener{master_listener(r)};
    ASSERT_GE(listener.fd, 0);
    ASSERT_NO_FATAL_FAILURE(
        nft(r,
            "table inet qelvar_fault {\n chain input {\n  type filter hook input priority 0;"
            " policy accept;\n  tcp dport 20099 drop\n }\n}\n"));
    ASSERT_TRUE(r.release());
    const std::string timed_out = "failed: Connection timed out";
    ASSERT_TRUE(r.wait_log(timed_out, LOG_NOTICE, milliseconds(15000))) << r.log_text();
    const size_t before = r.logs().size();
    const steady::time_point noticed = steady::now();
    const std::string next = "(attempt " + std::to_string(r.log_count("connecting to master") + 1) + ")";
    ASSERT_TRUE(r.wait_log(next, LOG_DEBUG, milliseconds(3000))) << r.log_text();
    EXPECT_LE(since(noticed).count(), 1000 * 6 / 5 + 300);
    EXPECT_GT(r.logs().size(), before);

    ASSERT_NO_FATAL_FAILURE(nft(r, "delete table inet qelvar_fault\n"));
    int fd = accept_outstation(listener.fd, milliseconds(15000));
    ASSERT_GE(fd, 0) << r.log_text();
    std::unique_ptr<Master> m = master_on(fd);
    settle(r, *m);
    Response events = m->exchange(read_class({1}), simtest::kWait);
    EXPECT_EQ(events.function, RESPONSE);
    EXPECT_GT(events.objects.size(), 5u) << "the events of the seconds without a master are kept";
}

// A dialled connection whose master falls silent (its packets dropped, the connection half-open) is
// found dead by keep-alive and dialled again once the path is back.
TEST(DialOut, HalfOpenConnectionFoundDeadByKeepAliveIsDialledAgain) {
    SIM_REQUIRE_TOOL("nft");
    router r;
    const std::string keepalive =
        "MOD_QELVAR_KEEPALIVE=1\nMOD_QELVAR_KEEPALIVE_TIME=1\nMOD_QELVAR_KEEPALIVE_INTVL=1\nMOD_QELVAR_"
        "KEEPALIVE_PROBES=2\n";
    SIM_START(r, simtest::start_options{.settings = dial_settings("127.0.0.1", keepalive)});
    fd_guard listener{master_listener(r)};
    ASSERT_GE(listener.fd, 0);
    int fd = accept_outstation(listener.fd);
    ASSERT_GE(fd, 0) << r.log_text();
    std::unique_ptr<Master> m = master_on(fd);
    expect_poll(*m);

    ASSERT_NO_FATAL_FAILURE(
        nft(r,
            "table inet qelvar_fault {\n chain input {\n  type filter hook input priority 0;"
            " policy accept;\n  tcp sport 20099 drop\n }\n}\n"));
    const steady::time_point silent = steady::now();
    // Found dead by the outstation's own check ("interrupted") or by the system's probes (a receive
    // error, then "closed"), whichever comes first.
    const steady::time_point end = silent + simtest::kWait;
    while (r.log_count("TCP connection to 127.0.0.1 interrupted") +
               r.log_count("TCP connection to 127.0.0.1 closed") ==
           0) {
        ASSERT_LT(steady::now(), end) << r.log_text();
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LE(since(silent).count(), 3000 + 1000 + 1000)
        << "keep-alive time 1 s + 2 probes of 1 s, checked each second";
    ASSERT_NO_FATAL_FAILURE(nft(r, "delete table inet qelvar_fault\n"));
    fd = accept_outstation(listener.fd, milliseconds(15000));
    ASSERT_GE(fd, 0) << r.log_text();
    m = master_on(fd);
    expect_poll(*m);
}

}  // namespace
