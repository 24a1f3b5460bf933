// Integrity-poll benchmark: the built daemon in the simulated router, one master on the router's loopback
// sending READ class 1, 2, 3, 0 back to back. It prints the round trips next to those of a bare TCP echo
// between two processes on the same loopback (the floor), the throughput, the daemon's memory and thread
// count, and its idle CPU next to that of a skeleton of eleven threads doing the same 10 ms waits.
//
//   poll [N] [--quick]     N polls (default 100000); --quick: 2000 polls and 2 s of idle time
//
// Needs the rights to create namespaces, like the system tests. Exit status: 0 when the run completed
// (the goals are judged in the output), 1 when it failed, 2 when the simulator is unavailable here.
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/master/master.h"
#include "tests/system/sim.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using testmaster::bytes;

constexpr uint16_t kDaemonPort = 20000;
constexpr uint16_t kEchoPort = 20001;
constexpr int kWarmup = 1000;  // polls and echoes before the measured ones
constexpr int kBlocks =
    10;  // floor and polls alternate in blocks, so a change in the machine's load hits both
constexpr int kCycle = 64;  // requests repeat after 64: transport SEQ mod 64, application SEQ mod 16
constexpr long kRssGoalKb = 2048;
const char* const kSettings = "MOD_QELVAR_PORT=20000\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\n";

struct proc_status {
    long rss_kb = -1, hwm_kb = -1, threads = -1;
};

proc_status read_status(pid_t pid) {
    proc_status s;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        sscanf(line.c_str(), "VmRSS: %ld", &s.rss_kb);
        sscanf(line.c_str(), "VmHWM: %ld", &s.hwm_kb);
        sscanf(line.c_str(), "Threads: %ld", &s.threads);
    }
    return s;
}

// utime + stime of the whole process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t at = line.rfind(')');  // the command name may hold spaces
    if (at == std::string::npos) return -1;
    std::istringstream in(line.substr(at + 1));
    std::string skip;
    for (int field = 3; field < 14; ++field) in >> skip;
    long utime, stime;
    return in >> utime >> stime ? utime + stime : -1;
}

// The process's CPU time in nanoseconds from its CPU clock (finer than the ticks); -1 when unavailable.
double cpu_ns(pid_t pid) {
    clockid_t id;
    timespec ts;
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// True when pid's network namespace has a TCP socket listening on port.
bool listening(pid_t pid, uint16_t port) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/tcp");
    for (std::string line; std::getline(f, line);) {
        unsigned local, state;
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x", &local, &state) == 2 && local == port &&
            state == 0x0A)
            return true;
    }
    return false;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds deadline) {
    for (auto end = clk::now() + deadline; !done(); std::this_thread::sleep_for(10ms))
        if (clk::now() >= end) return false;
    return true;
}

void send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error(std::string("send: ") + strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads the frames of one response into buf, up to the frame whose transport header has FIN; returns
// their length. Only the frame lengths are looked at here: the bytes are checked after the run.
size_t read_response(int fd, uint8_t* buf, size_t cap) {
    size_t have = 0, pos = 0;
    for (;;) {
        ssize_t n = read(fd, buf + have, cap - have);
        if (n <= 0)
            throw std::runtime_error(n < 0 ? "no response within 2 s" : "the daemon closed the connection");
        have += static_cast<size_t>(n);
        while (have - pos >= 3) {
            if (buf[pos] != 0x05 || buf[pos + 1] != 0x64 || buf[pos + 2] < 5)
                throw std::runtime_error("not a link frame: " + testmaster::to_hex({buf + pos, have - pos}));
            size_t size = testmaster::frame_size(buf[pos + 2]);
            if (have - pos < size) break;
            bool fin = buf[pos + 2] > 5 && (buf[pos + 10] & 0x80);
            pos += size;
            if (fin && pos == have) return have;
            if (fin) throw std::runtime_error("bytes after the end of a response");
        }
        if (have == cap) throw std::runtime_error("response too long");
    }
}

// The responses, each ending at its offset in ends, checked through the test master's decoding: one
// RESPONSE per poll with the poll's SEQ, FIR and FIN, asking no confirmation. Empty when all are good,
// else what is wrong.
std::string check_responses(const bytes& stream, const std::vector<size_t>& ends, const uint8_t* seq_of) {
    testmaster::FrameParser parser;
    testmaster::Reassembler reassembler;
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); start = ends[k++]) {
        std::string at = "poll " + std::to_string(k) + ": ";
        parser.feed({stream.data() + start, ends[k] - start});
        std::optional<bytes> fragment;
        while (auto f = parser.next()) {
            if (!f->ok()) return at + f->error;
            auto got = reassembler.add(f->data);
            if (!got.error.empty()) return at + got.error;
            if (got.fragment) fragment = got.fragment;
        }
        if (!fragment) return at + "no whole response";
        testmaster::Response r = testmaster::parse_response(*fragment);
        if (r.function != testmaster::RESPONSE || !r.fir() || !r.fin() || r.con() ||
            r.seq() != seq_of[k % kCycle])
            return at + "unexpected response " + testmaster::to_hex(r.raw);
    }
    return "";
}

struct latency {
    double p50, p90, p99, max;
};

latency summarize(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    return {at(0.50), at(0.90), at(0.99), us.back()};
}

double us_since(clk::time_point t0) {
    return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int run(int polls, int idle_s) {
    simtest::router r;
    simtest::start_options o;
    o.settings = kSettings;
    std::string why;
    switch (r.start(o, &why)) {
        case simtest::start_result::started:
            break;
        case simtest::start_result::unavailable:
            printf("poll: the simulated router is unavailable here: %s\n", why.c_str());
            return 2;
        case simtest::start_result::failed:
            printf("poll: the simulated router did not start: %s\n", why.c_str());
            return 1;
    }
    pid_t daemon = r.daemon_pid();
    if (!wait_for([&] { return listening(daemon, kDaemonPort); }, simtest::kWait))
        throw std::runtime_error("the daemon does not listen on its port\n" + r.log_text());

    // Idle: no master, no point enabled, next to the skeleton over the same interval.
    pid_t skeleton = r.spawn_inside({QELVAR_BENCH_SKELETON}, "skeleton.log");
    if (!wait_for([&] { return read_status(skeleton).threads == 12; }, simtest::kWait))
        throw std::runtime_error("the skeleton did not start its threads");
    std::this_thread::sleep_for(1s);  // past the start-up of both
    long d_ticks = cpu_ticks(daemon), s_ticks = cpu_ticks(skeleton);
    double d_ns = cpu_ns(daemon), s_ns = cpu_ns(skeleton);
    auto idle_start = clk::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    double idle_wall = std::chrono::duration<double>(clk::now() - idle_start).count();
    d_ticks = cpu_ticks(daemon) - d_ticks;
    s_ticks = cpu_ticks(skeleton) - s_ticks;
    d_ns = d_ns < 0 ? -1 : cpu_ns(daemon) - d_ns;
    s_ns = s_ns < 0 ? -1 : cpu_ns(skeleton) - s_ns;
    proc_status skeleton_status = read_status(skeleton);
    end_child(skeleton);
    proc_status idle_status = read_status(daemon);

    pid_t echo = r.spawn_inside({QELVAR_BENCH_ECHO, std::to_string(kEchoPort)}, "echo.log");
    int efd = r.connect_tcp(kEchoPort);
    int mfd = r.connect_tcp(kDaemonPort);
    if (efd < 0 || mfd < 0) throw std::runtime_error("cannot connect on the router's loopback");
    int one = 1;
    timeval limit{2, 0};  // a lost response ends the run instead of hanging it
    setsockopt(efd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(efd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(mfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    testmaster::Master m(mfd, {.master = 1, .outstation = 10});

    // One poll through the master's own exchange shows what the daemon answers; then the requests of a
    // cycle are built once, so that a measured round trip holds only the write and the reads.
    testmaster::Response first = m.exchange(testmaster::read_class({1, 2, 3, 0}), 2s);
    bytes request[kCycle];
    uint8_t seq_of[kCycle];
    for (int i = 0; i < kCycle; ++i) {
        seq_of[i] = m.next_seq();
        for (const bytes& frame :
             m.request_frames(testmaster::with_seq(testmaster::read_class({1, 2, 3, 0}), seq_of[i])))
            request[i].insert(request[i].end(), frame.begin(), frame.end());
    }

    uint8_t buf[8192];
    bytes stream;
    std::vector<size_t> ends;
    auto poll_once = [&] {
        const bytes& q = request[ends.size() % kCycle];
        auto t0 = clk::now();
        send_all(mfd, q.data(), q.size());
        size_t n = read_response(mfd, buf, sizeof buf);
        double us = us_since(t0);
        stream.insert(stream.end(), buf, buf + n);
        ends.push_back(stream.size());
        return us;
    };
    auto echo_once = [&] {
        uint8_t b = 0x55;
        auto t0 = clk::now();
        send_all(efd, &b, 1);
        if (read(efd, &b, 1) != 1) throw std::runtime_error("the echo process ended");
        return us_since(t0);
    };

    for (int i = 0; i < kWarmup; ++i) poll_once(), echo_once();
    stream.reserve(stream.size() / kWarmup * (kWarmup + polls + kBlocks));
    ends.reserve(kWarmup + polls);
    proc_status before = read_status(daemon);
    double busy_ns = cpu_ns(daemon);

    std::vector<double> floor_us, poll_us;
    floor_us.reserve(polls);
    poll_us.reserve(polls);
    double poll_seconds = 0;
    for (int b = 0; b < kBlocks; ++b) {
        int count = polls / kBlocks + (b < polls % kBlocks);
        for (int i = 0; i < count; ++i) floor_us.push_back(echo_once());
        auto t0 = clk::now();
        for (int i = 0; i < count; ++i) poll_us.push_back(poll_once());
        poll_seconds += std::chrono::duration<double>(clk::now() - t0).count();
    }
    proc_status after = read_status(daemon);
    busy_ns = busy_ns < 0 ? -1 : cpu_ns(daemon) - busy_ns;  // with the idle waits of the floor's blocks
    close(efd);
    end_child(echo);

    std::string fault = check_responses(stream, ends, seq_of);
    if (!fault.empty()) throw std::runtime_error("bad response: " + fault);

    latency fl = summarize(floor_us), pl = summarize(poll_us);
    double rate = polls / poll_seconds;
    double d_pct = 100.0 * d_ticks / sysconf(_SC_CLK_TCK) / idle_wall;
    double s_pct = 100.0 * s_ticks / sysconf(_SC_CLK_TCK) / idle_wall;
    double idle_ratio = s_ticks > 0 ? static_cast<double>(d_ticks) / s_ticks : 0;
    long growth = after.rss_kb - before.rss_kb;

    printf("integrity poll (READ class 1, 2, 3, 0), %d polls, one master over TCP on loopback\n", polls);
    printf("response: %zu bytes of object data, IIN %04X\n", first.raw.size() - 4, first.iin);
    printf("%-22s %9s %9s %9s %9s\n", "round trip (us)", "p50", "p90", "p99", "max");
    printf("%-22s %9.1f %9.1f %9.1f %9.1f\n", "floor (TCP echo)", fl.p50, fl.p90, fl.p99, fl.max);
    printf("%-22s %9.1f %9.1f %9.1f %9.1f\n", "integrity poll", pl.p50, pl.p90, pl.p99, pl.max);
    printf("p50      %6.2f x floor                  (goal <= 4)          %s\n", pl.p50 / fl.p50,
           verdict(pl.p50 <= 4 * fl.p50));
    printf("p99      %6.2f x floor                  (goal <= 10)         %s\n", pl.p99 / fl.p99,
           verdict(pl.p99 <= 10 * fl.p99));
    printf("polls/s  %6.0f                          (goal >= 8000)       %s\n", rate, verdict(rate >= 8000));
    if (busy_ns >= 0) printf("         daemon CPU per poll: %.1f us\n", busy_ns / 1e3 / polls);
    printf("VmRSS    %6ld kB (idle %ld kB), VmHWM %ld kB (goal <= %ld kB) %s\n", after.rss_kb,
           idle_status.rss_kb, after.hwm_kb, kRssGoalKb, verdict(after.rss_kb <= kRssGoalKb));
    printf("         skeleton: VmRSS %ld kB\n", skeleton_status.rss_kb);
    printf("growth   %6ld kB across %d polls         (goal 0)             %s\n", growth, polls,
           verdict(growth <= 0));
    printf("threads  %6ld\n", after.threads);
    printf("idle CPU %6.2f %% of a core over %.0f s; skeleton %.2f %%: %.2f x (goal <= 1.1) %s\n", d_pct,
           idle_wall, s_pct, idle_ratio, verdict(s_ticks > 0 && idle_ratio <= 1.1));
    if (d_ns >= 0 && s_ns > 0)
        printf("         by the CPU clocks: %.3f %% and %.3f %%: %.3f x\n", d_ns / 1e7 / idle_wall,
               s_ns / 1e7 / idle_wall, d_ns / s_ns);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int polls = 0, idle_s = 10;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
            idle_s = 2;
        } else if (atoi(argv[i]) > 0) {
            polls = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: poll [N] [--quick]\n");
            return 1;
        }
    }
    if (polls == 0) polls = quick ? 2000 : 100000;
    try {
        return run(polls, idle_s);
    } catch (const std::exception& e) {
        printf("poll: %s\n", e.what());
        return 1;
    }
}
