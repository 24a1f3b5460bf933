// Faults injected by the simulated router's emulators or its network namespace while the real daemon
// serves a master: a status tool that hangs or prints megabytes, a GPIO device that fails and comes back,
// frames for stations nobody serves, a downstream station that accepts and closes, masters that reset
// the connection mid-frame or stop reading, and FIFO writers that burst. After each the daemon keeps
// answering, logs a bounded number of messages, and loses nothing it did not report as lost.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/system/stack_util.h"

namespace {

using namespace testmaster;
using namespace stacktest;
using simtest::router;
using clk = std::chrono::steady_clock;

// Every point enabled: a class 0 poll gives 16 objects.
const char* const kAllPoints =
    "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN1_ENABLED=1\nMOD_QELVAR_BIN2_ENABLED=1\nMOD_QELVAR_BIN3_"
    "ENABLED=1\n"
    "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT1_ENABLED=1\nMOD_QELVAR_ANALOG0_ENABLED=1\n"
    "MOD_QELVAR_ANALOG1_ENABLED=1\nMOD_QELVAR_ANALOG2_ENABLED=1\nMOD_QELVAR_ANALOG3_ENABLED=1\n"
    "MOD_QELVAR_ANALOG4_ENABLED=1\nMOD_QELVAR_COUNTER0_ENABLED=1\nMOD_QELVAR_COUNTER1_ENABLED=1\n"
    "MOD_QELVAR_COUNTER2_ENABLED=1\nMOD_QELVAR_COUNTER3_ENABLED=1\nMOD_QELVAR_COUNTER4_ENABLED=1\n";

long open_fds(pid_t pid) {
    long n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// Log messages at notice level or above received so far (the daemon's debug trace left out).
size_t notices(const router& r) {
    size_t n = 0;
    for (const simtest::log_line& l : r.logs())
        if (l.level <= LOG_NOTICE) n++;
    return n;
}

// The object of a class 0 poll for group g, index i.
std::optional<Object> point(const Response& poll, uint8_t group, uint32_t index) {
    for (const Object& o : poll.objects)
        if (o.group == group && o.index == index) return o;
    return std::nullopt;
}

// Polls class 0 every 200 ms until pred holds for the response or the deadline passes; with max_each,
// each poll must be answered within that time.
template <class Pred>
testing::AssertionResult poll_until(Master& m, Pred pred, std::chrono::milliseconds deadline,
                                    std::optional<std::chrono::milliseconds> max_each = std::nullopt) {
    for (auto end = clk::now() + deadline;;) {
        auto t0 = clk::now();
        Response r;
        try {
            r = m.exchange(read_class({0}), simtest::kWait);
        } catch (const std::exception& e) {
            return testing::AssertionFailure() << "a poll was not answered: " << e.what();
        }
        if (max_each && clk::now() - t0 > *max_each)
            return testing::AssertionFailure() << "a poll was held up";
        if (pred(r)) return testing::AssertionSuccess();
        if (clk::now() > end) return testing::AssertionFailure() << "last poll " << to_hex(r.raw);
        std::this_thread::sleep_for(200ms);
    }
}

// Messages that contain text so far.
size_t logged(const router& r, const std::string& text) {
    size_t n = 0;
    for (const simtest::log_line& l : r.logs())
        if (l.text.find(text) != std::string::npos) n++;
    return n;
}

TEST(Fault, StatusToolThatHangsOrPrintsMegabytesHoldsUpNoPoll) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, kAllPoints)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    auto signal_online = [](const Response& p) {
        auto o = point(p, 30, 2);
        return o && (o->flags & 1) && o->value == -71;
    };
    ASSERT_TRUE(poll_until(*m, signal_online, simtest::kWait));

    // Every section hangs after printing: the tool is killed at its time limit, and meanwhile every
    // poll is answered at once.
    for (const char* s : {"mobile", "bard", "mwan", "sys", "module", "geoloc", "gnss"})
        std::ofstream(r.state_dir() + "/status/" + s + ".hang") << "";
    const auto hung = clk::now();
    EXPECT_TRUE(poll_until(
        *m, [&](const Response&) { return clk::now() - hung > 12s; }, 15s, 1000ms))
        << "while the tool hangs";
    EXPECT_TRUE(r.wait_log("killed after 10 s", LOG_ERR)) << r.log_text();
    for (const char* s : {"mobile", "bard", "mwan", "sys", "module", "geoloc", "gnss"})
        unlink((r.state_dir() + "/status/" + s + ".hang").c_str());

    // Megabytes of output: the first line still counts, the rest is discarded.
    r.set_status("mobile", "Signal Strength: -63 dBm\n" + std::string(8 << 20, 'x') + "\n");
    EXPECT_TRUE(poll_until(
        *m,
        [](const Response& p) {
            auto o = point(p, 30, 2);
            return o && (o->flags & 1) && o->value == -63;
        },
        15s, 1000ms));
    EXPECT_TRUE(r.running());
}

// While every request of the device fails the lines read 0 (as the router's other programs read them
// through the exported getters); once it answers again they read the device's values.
TEST(Fault, GpioDeviceThatFailsAndComesBackIsReadAgain) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp, kAllPoints)};
    o.gpio["bin0"] = 1;
    SIM_START(r, o);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    auto bin0_is = [](int v) {
        return [v](const Response& p) {
            auto o = point(p, 1, 0);
            return o && (o->flags & 1) && o->value == v;
        };
    };
    auto bin0_offline = [](const Response& p) {
        auto o = point(p, 1, 0);
        return o && !(o->flags & 1);
    };
    ASSERT_TRUE(poll_until(*m, bin0_is(1), simtest::kWait));
    const size_t before = notices(r);
    for (const char* line : {"bin0", "bin1", "bin2", "bin3", "out0", "out1", "temperature", "value18"})
        r.set_gpio(line, std::nullopt);
    EXPECT_TRUE(poll_until(*m, bin0_offline, simtest::kWait, 1000ms));  // a failed read is no value
    // Several cycles of failing reads log no more than a few lines.
    const size_t reads = r.gpio_requests().size();
    const auto cycles_done = std::chrono::steady_clock::now() + simtest::kWait;
    while (r.gpio_requests().size() < reads + 30 && std::chrono::steady_clock::now() < cycles_done)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(r.gpio_requests().size(), reads + 30);
    EXPECT_LE(notices(r) - before, 4u) << r.log_text();
    for (const char* line : {"bin0", "bin1", "bin2", "bin3", "out0", "out1"}) r.set_gpio(line, 1);
    r.set_gpio("temperature", 313);
    r.set_gpio("value18", 24);
    EXPECT_TRUE(poll_until(*m, bin0_is(1), simtest::kWait, 1000ms));
}

TEST(Fault, FramesForStationsWithoutATargetAreDroppedWithABoundedLog) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->exchange(read_class({0}), simtest::kWait);
    const size_t before = notices(r);
    bytes burst;
    uint8_t tseq = 0;
    const bytes seg = segment(with_seq(read_class({0}), 3), tseq).at(0);
    for (int i = 0; i < 300; i++) {
        bytes f = build_frame(0xC4, uint16_t(20 + i % 5), kMaster, seg);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    for (int k = 0; k < 3; k++) {
        m->send(burst);
        Response p = m->exchange(read_class({0}), simtest::kWait);
        EXPECT_EQ(p.function, RESPONSE);
    }
    EXPECT_LE(notices(r) - before, 4u) << r.log_text();
}

TEST(Fault, DownstreamStationThatAcceptsAndClosesDoesNotStallTheOutstation) {
    constexpr uint16_t kStationPort = 20030;
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp,
                                          "MOD_QELVAR_ROUTE1_ADDRESS=20\nMOD_QELVAR_ROUTE1_CONNID=2\n"
                                          "MOD_QELVAR_RCONN1_TYPE=0\nMOD_QELVAR_RCONN1_IPADDR=127.0.0.1\n"
                                          "MOD_QELVAR_RCONN1_PORT=20030\n")});
    int listener = r.socket_inside(AF_INET, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStationPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread station([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) {
                accepted++;
                close(c);
            }
        }
    });
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    uint8_t tseq = 0;
    const bytes seg = segment(with_seq(read_class({0}), 3), tseq).at(0);
    for (int i = 0; i < 30; i++) {
        m->send(build_frame(0xC4, 20, kMaster, seg));
        auto t0 = clk::now();
        Response p = m->exchange(read_class({0}), 2s);
        EXPECT_EQ(p.function, RESPONSE);
        EXPECT_LT(clk::now() - t0, 1s) << "poll " << i << " was held up by the station";
    }
    stop = true;
    station.join();
    close(listener);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_TRUE(r.running());
}

TEST(Fault, MasterResettingTheConnectionMidFrameAHundredTimesLeavesNothingBehind) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    // The descriptors of a daemon that has served one master and seen it go.
    {
        auto first = attach(r, proto::tcp);
        ASSERT_TRUE(first);
        first->exchange(read_class({0}), simtest::kWait);
    }
    ASSERT_TRUE(r.wait_log("closed")) << r.log_text();
    const long fds = open_fds(r.daemon_pid());
    bytes half = build_frame(0xC4, kOutstation, kMaster, from_hex("C0 C0 01 3C 01 06"));
    half.resize(half.size() / 2);
    const size_t messages = notices(r);
    for (size_t i = 0; i < 100; i++) {
        int fd = r.connect_tcp(kPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
        linger reset{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        // Once the daemon has seen the reset, the next master is no replacement (which waits a second).
        for (auto end = clk::now() + simtest::kWait; logged(r, "closed") <= i + 1 && clk::now() < end;)
            std::this_thread::sleep_for(5ms);
    }
    // A few messages per connection at most (established, its fault, closed): no flood.
    EXPECT_LE(notices(r) - messages, 400u);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    m.reset();
    long now = open_fds(r.daemon_pid());
    for (auto end = clk::now() + simtest::kWait; now > fds && clk::now() < end;
         now = open_fds(r.daemon_pid()))
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(now, fds);
}

TEST(Fault, MasterThatStopsReadingIsReplacedAndTheEventsAreStillThere) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_CONFIRM_TIMEOUT=1\n"
                                                             "MOD_QELVAR_BIN0_ENABLED=1\n"
                                                             "MOD_QELVAR_BIN0_CLASS=1\n")});
    auto stuck = attach(r, proto::tcp);
    ASSERT_TRUE(stuck);
    int small = 1024;
    setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Response enabled = stuck->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait);
    ASSERT_EQ(enabled.function, RESPONSE);
    // The master reads nothing more while the input changes every second and unsolicited responses
    // with their repeats are due.
    for (int i = 1; i <= 6; i++) {
        r.set_gpio("bin0", i % 2);
        std::this_thread::sleep_for(1100ms);
    }
    // A new master replaces it (keep-alive off) and gets every change: the last state, and events in
    // order whose states alternate.
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    std::vector<Object> events;
    Response read = m->exchange(read_class({1}), simtest::kWait);
    for (const Object& o : read.of(2)) events.push_back(o);
    if (read.con()) m->confirm(read);
    ASSERT_FALSE(events.empty()) << to_hex(read.raw);
    for (size_t k = 1; k < events.size(); k++) {
        EXPECT_NE(events[k].value, events[k - 1].value) << describe(events[k]);
        EXPECT_GT(events[k].time, events[k - 1].time) << describe(events[k]);
    }
    EXPECT_EQ(events.back().value, 0);  // the last change set bin0 to 0
    EXPECT_TRUE(r.running());
}

TEST(Fault, BurstsIntoEveryFifoAreAllAnswered) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    // comm_dl and dl_comm: 300 link requests in one write, 300 replies.
    bytes burst;
    for (int i = 0; i < 300; i++) {
        bytes f = build_frame(0xC9, kOutstation, kMaster);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    m->send(burst);
    for (int i = 0; i < 300; i++) {
        Frame f = m->wait_link(simtest::kWait);
        ASSERT_EQ(f.func(), LINK_STATUS) << "reply " << i;
    }
    // Every FIFO of the request path: 300 READs in one write, 300 responses.
    burst.clear();
    std::vector<uint8_t> seqs;
    for (int i = 0; i < 300; i++) {
        uint8_t seq = m->next_seq();
        seqs.push_back(seq);
        for (const bytes& f : m->request_frames(with_seq(read_class({0}), seq)))
            burst.insert(burst.end(), f.begin(), f.end());
    }
    m->send(burst);
    for (int i = 0; i < 300; i++) {
        std::optional<Received> got = m->receive(simtest::kWait);
        ASSERT_TRUE(got) << "response " << i << " of 300 missing";
        ASSERT_EQ(got->kind, Received::Kind::fragment) << describe(*got);
        EXPECT_EQ(got->response().seq(), seqs[size_t(i)]);
    }
}

}  // namespace
