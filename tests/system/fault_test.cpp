// Faults injected by the simulated router's emulators or its network namespace while the real daemon
// serves a master: a status tool that hangs or prints megabytes, a GPIO device that fails and comes back,
// frames for stations nobody serves, a downstream station that accepts and closes, masters that reset
// the connection mid-frame or stop reading, a wall clock that jumps while the daemon waits, and FIFO
// writers that burst. After each the daemon keeps
// answering, logs a bounded number of messages, and loses nothing it did not report as lost.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using clk = std::chrono::steady_clock;

// Every point enabled: a class 0 poll gives 16 objects.
long open_fds(pid_t pid) {
    long n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// What the descriptors of pid are, for a failure message.
std::string fd_list(pid_t pid) {
    std::string out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            (void)readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + " -> " + target + "\n";
        }
        closedir(d);
    }
    return out;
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

TEST(Fault, StatusToolThatHangsOrPrintsMegabytesHoldsUpNoPoll) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, kAllPoints)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    auto signal_online = [](const Response& p) {
        auto o = point(p, 30, 2);
        return o && (o->flags & 1) && o->value == -71;
    };
    // The first reading may wait out one lost run of the tool: a child that hangs before it runs the
    // tool (seen once with the daemon under qemu-user, at start-up) is killed at the tool's 10 s limit,
    // and the next cycle asks again.
    ASSERT_TRUE(poll_until(*m, signal_online, 10s + simtest::kWait));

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

// A point whose source has not answered since the start reads RESTART and not online, rather than
// a reading of 0 that went offline; once the tool answers it reads the tool's value.
TEST(Fault, PointNotYetReadSinceTheStartShowsRestart) {
    router r;
    SIM_START(r, (simtest::start_options{.settings = settings(proto::tcp, "MOD_QELVAR_ANALOG2_ENABLED=1\n"),
                                         .hold = true}));
    ASSERT_TRUE(std::ofstream(r.state_dir() + "/status/mobile.delay") << "8\n");
    const auto released = clk::now();
    ASSERT_TRUE(r.release());
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    Response first = m->exchange(read_class({0}), simtest::kWait);
    ASSERT_LT(clk::now() - released, 7s) << "the first poll came after the tool had answered";
    std::optional<Object> o = point(first, 30, 2);
    ASSERT_TRUE(o) << to_hex(first.raw);
    EXPECT_EQ(o->flags, 0x02) << to_hex(first.raw);
    EXPECT_TRUE(poll_until(
        *m,
        [](const Response& p) {
            auto o = point(p, 30, 2);
            return o && o->flags == (0x01 | 0x02) && o->value == -71;
        },
        8s + simtest::kWait));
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
    // The most seen over a short while: the C library closes and reopens its log socket when a send to
    // it fails, so a single count can be one low.
    long fds = 0;
    for (int k = 0; k < 6; k++, std::this_thread::sleep_for(50ms))
        fds = std::max(fds, open_fds(r.daemon_pid()));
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
    EXPECT_LE(now, fds) << fd_list(r.daemon_pid()) << r.log_text();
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

double seconds_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// The host's wall clock in ms since 1970, which the daemon's differs from by the offset it was given.
int64_t host_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the time of an event taken while the daemon's clock had this offset lies between the host's
// times before and after (in ms), with a margin.
testing::AssertionResult taken_between(uint64_t time, int64_t before, int64_t after,
                                       std::chrono::seconds offset) {
    const int64_t t = int64_t(time) - std::chrono::milliseconds(offset).count();
    if (t >= before - 100 && t <= after + 100) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "event time " << time << " is " << t - after << " ms after the host's time plus the offset";
}

// Waits until the worker's first readings have set the point online. Until then a change of an input
// would be taken for its initial state, and the command events of the outputs are cleared.
testing::AssertionResult first_readings_done(Master& m, uint8_t group, uint32_t index) {
    return poll_until(
        m,
        [&](const Response& p) {
            auto o = point(p, group, index);
            return o && (o->flags & 1);
        },
        simtest::kWait);
}

// The daemon's wall clock jumps an hour forward during a selection, then back: an OPERATE within the
// select time is executed, and a selection left alone expires after the select time of the monotonic
// clock, neither at once nor an hour late.
TEST(Fault, WallClockJumpsLeaveTheSelectTimeAlone) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp,
                                                  "MOD_QELVAR_SBO_TIMEOUT=3\nMOD_QELVAR_CONFIRM_TIMEOUT=10\n"
                                                  "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT0_CLASS=1\n"
                                                  "MOD_QELVAR_BOUT0_MODIFIABLE=1\n")};
    o.movable_clock = true;
    SIM_START(r, o);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    ASSERT_TRUE(first_readings_done(*m, 10, 0));
    auto writes = [&] {
        size_t n = 0;
        for (const std::string& req : r.gpio_requests()) n += req.rfind("write out0", 0) == 0;
        return n;
    };
    std::chrono::seconds offset{0};
    size_t expiries = 0;
    struct step {
        std::chrono::seconds jump;
        uint8_t code;
        int line;
    };
    for (const step& s : {step{1h, LATCH_ON, 1}, step{-1h, LATCH_OFF, 0}}) {
        SCOPED_TRACE(s.jump.count());
        const bytes select = control(SELECT, {{.index = 0, .code = s.code}});
        const bytes operate = control(OPERATE, {{.index = 0, .code = s.code}});
        const bytes objects(operate.begin() + 2, operate.end());

        ASSERT_EQ(m->exchange(select, simtest::kWait).object_data(), objects);
        r.set_clock_offset(offset += s.jump);
        const int64_t before = host_ms();
        Response done = m->exchange(operate, simtest::kWait);
        const int64_t after = host_ms();
        EXPECT_EQ(done.object_data(), objects) << "refused within the select time: " << to_hex(done.raw);
        EXPECT_EQ(r.gpio("out0"), s.line);
        // The command event carries the daemon's wall clock, which the jump reached.
        Response cmd = m->exchange(read_objects(13, 0, 0x06), simtest::kWait);
        if (cmd.con()) m->confirm(cmd);
        ASSERT_EQ(cmd.objects.size(), 1u) << to_hex(cmd.raw);
        EXPECT_TRUE(taken_between(cmd.objects[0].time, before, after, offset));

        // Taken before the SELECT, so that the whole-second deadline cannot end the wait within 2 s of it.
        const clk::time_point selected = clk::now();
        ASSERT_EQ(m->exchange(select, simtest::kWait).object_data(), objects);
        r.set_clock_offset(offset += s.jump);
        const size_t driven = writes();
        // Expiry is checked once a second against whole seconds: between 2 and about 4 s after the SELECT.
        for (auto end = clk::now() + 8s; r.log_count("timeout of OPERATE after SELECT") == expiries;) {
            ASSERT_LT(clk::now(), end) << "the selection did not expire\n" << r.log_text();
            std::this_thread::sleep_for(20ms);
        }
        expiries++;
        const double took = seconds_since(selected);
        EXPECT_GE(took, 1.9) << "the selection expired early";
        EXPECT_LE(took, 5.5) << "the selection was prolonged";
        Response late = m->exchange(operate, simtest::kWait);
        bytes refused = objects;
        refused.back() = STATUS_TIMEOUT;
        EXPECT_EQ(late.object_data(), refused) << to_hex(late.raw);
        EXPECT_EQ(writes(), driven) << "executed after its expiry";
    }
    EXPECT_EQ(m->exchange(read_class({0}), simtest::kWait).function, RESPONSE);
    EXPECT_TRUE(r.running());
}

// The daemon's wall clock jumps an hour forward while an unsolicited response waits for its
// confirmation, then back during the next: neither wait ends early nor lasts longer, so each repeat
// comes after the confirmation time-out and the resend delay of the monotonic clock.
TEST(Fault, WallClockJumpsLeaveTheConfirmationWaitAlone) {
    router r;
    simtest::start_options o{.settings = settings(proto::tcp,
                                                  "MOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_RESEND_DELAY=1\n"
                                                  "MOD_QELVAR_RESEND_LIMIT=2\nMOD_QELVAR_BIN0_ENABLED=1\n"
                                                  "MOD_QELVAR_BIN0_CLASS=1\n")};
    o.movable_clock = true;
    SIM_START(r, o);
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    ASSERT_TRUE(first_readings_done(*m, 1, 0));
    ASSERT_EQ(m->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait).function, RESPONSE);
    std::chrono::seconds offset{0};
    int state = 0;
    for (std::chrono::seconds jump : {std::chrono::seconds(1h), -std::chrono::seconds(1h)}) {
        SCOPED_TRACE(jump.count());
        const int64_t before = host_ms();
        r.set_gpio("bin0", state ^= 1);
        std::optional<Received> first = m->receive(simtest::kWait);
        const clk::time_point sent = clk::now();
        const int64_t after = host_ms();
        ASSERT_TRUE(first && first->kind == Received::Kind::fragment) << r.log_text();
        Response u = first->response();
        ASSERT_EQ(u.function, UNSOLICITED_RESPONSE) << to_hex(u.raw);
        ASSERT_EQ(u.of(2).size(), 1u) << to_hex(u.raw);
        EXPECT_EQ(u.of(2)[0].value, state);
        // The event carries the daemon's wall clock: the host's, then an hour ahead.
        EXPECT_TRUE(taken_between(u.of(2)[0].time, before, after, offset));

        r.set_clock_offset(offset += jump);
        // A wait of N whole seconds lasts N to N + 1 s: time-out and resend delay bring the repeat 3 to
        // 5 s after the first (a wall clock deadline would give it within a second of the jump forward,
        // or an hour late).
        std::optional<Received> again = m->receive(7s);
        ASSERT_TRUE(again && again->kind == Received::Kind::fragment) << "no repeat within 7 s\n"
                                                                      << r.log_text();
        const double gap = seconds_since(sent);
        EXPECT_GE(gap, 2.9) << "the wait for the confirmation ended early";
        EXPECT_LE(gap, 5.5) << "the wait for the confirmation was prolonged";
        EXPECT_EQ(to_hex(again->response().raw), to_hex(u.raw)) << "a repeat is the same response";
        m->confirm(again->response());
    }
    Response poll = m->exchange(read_class({0}), simtest::kWait);
    std::optional<Object> bin0 = point(poll, 1, 0);
    ASSERT_TRUE(bin0) << to_hex(poll.raw);
    EXPECT_EQ(bin0->value, state);
    EXPECT_TRUE(r.running());
}

TEST(Fault, BurstsIntoEveryFifoAreAllAnswered) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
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
