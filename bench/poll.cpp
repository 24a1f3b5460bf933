// Integrity-poll benchmark: the built daemon in the simulated router, one master on the router's loopback
// sending READ class 1, 2, 3, 0 back to back, in the same run as a bare TCP echo between two processes
// (the loopback's floor) and the pipeline skeleton (the floor of the daemon's thread shape). Three daemons
// run: two with no point enabled, one with the production log level 6 and one with every debug line (7),
// and one serving every point from the simulated router's tools at level 6. It prints the round trips,
// the CPU and involuntary switches per poll of the daemons and the skeleton, the octets of a poll on the
// wire, the daemons' memory and stacks, their idle CPU and wake-ups next to a bare skeleton of eleven
// threads doing 10 ms waits (and again with the simulator's GPIO server on the daemon's processor), and
// the goals.
//
//   poll [N] [--quick] [--before DAEMON]
//     N polls (default 100000); --quick: 2000 polls and 2 s of each idle interval; --before: the binary of
//     the daemon before its threads waited for deadlines, whose idle CPU serving every point is measured over
//     the same interval as the reference of the idle CPU goal
//
// Needs the rights to create namespaces, like the system tests. Exit status: 0 when the run completed
// (the goals are judged in the output), 1 when it failed, 2 when the simulator is unavailable here.
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "master/master.h"
#include "tests/system/sim_fixture.h"
#include "tests/system/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using master::bytes;

constexpr uint16_t kDaemonPort = 20000;
constexpr uint16_t kEchoPort = 20001;
constexpr int kWarmup = 1000;  // polls and echoes before the measured ones
// The targets alternate in short blocks, so that a change in the machine's load hits all of them.
constexpr int kBlocks = 100;
constexpr int kCycle = 64;  // requests repeat after 64: transport SEQ mod 64, application SEQ mod 16
constexpr uint16_t kPipelinePort = 20002;
constexpr long kAnonGoalKb = 250;
constexpr long kPrivateGoalKb = 400;
constexpr double kWakeGoalPerS = 20;
constexpr size_t kOctetsGoal = 103;  // the integrity response of the 16 points
// The idle CPU of the daemon serving every point: at most a tenth of the daemon's before its threads
// waited for deadlines, measured over the same interval when --before names that daemon's binary; else
// a tenth of the 0.62 to 0.81 % it took on this machine one day (the figure moves with the machine's
// speed: 0.83 to 1.20 % on another).
constexpr double kIdleGoalRatio = 0.1;
constexpr double kIdleGoalPct = 0.065;
const char* const kSettings = "MOD_QELVAR_PORT=20000\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\n";

struct proc_status {
    long threads = -1;
};

proc_status read_status(pid_t pid) {
    proc_status s;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) sscanf(line.c_str(), "Threads: %ld", &s.threads);
    return s;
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
                throw std::runtime_error("not a link frame: " + master::to_hex({buf + pos, have - pos}));
            size_t size = master::frame_size(buf[pos + 2]);
            if (have - pos < size) break;
            bool fin = buf[pos + 2] > 5 && (buf[pos + 10] & 0x80);
            pos += size;
            if (fin && pos == have) return have;
            if (fin) throw std::runtime_error("bytes after the end of a response");
        }
        if (have == cap) throw std::runtime_error("response too long");
    }
}

// The responses, each ending at its offset in ends, checked through the decoding of master/: one
// RESPONSE per poll with the poll's SEQ, FIR and FIN, asking no confirmation. Empty when all are good,
// else what is wrong.
std::string check_responses(const bytes& stream, const std::vector<size_t>& ends, const uint8_t* seq_of) {
    master::FrameParser parser;
    master::Reassembler reassembler;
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
        master::Response r = master::parse_response(*fragment);
        if (r.function != master::RESPONSE || !r.fir() || !r.fin() || r.con() ||
            r.seq() != seq_of[k % kCycle])
            return at + "unexpected response " + master::to_hex(r.raw);
    }
    return "";
}

struct latency {
    double p50, p90, p99, max;
    size_t over_1ms;  // round trips above 1 ms: a stall shows as their number
};

latency summarize(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    size_t slow = size_t(us.end() - std::upper_bound(us.begin(), us.end(), 1000.0));
    return {at(0.50), at(0.90), at(0.99), us.back(), slow};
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

// Sums over the threads of pid: CPU time run (schedstat, ns), voluntary and involuntary switches, and
// the CPU time of the children it has waited for (their user and system time, in ns).
struct task_totals {
    double cpu_ns = 0;
    long voluntary = 0, involuntary = 0;
    double children_ns = 0;
    long minor_faults =
        0;  // of the process's own threads: a fork makes each of them fault on its next writes
    std::map<long, std::pair<long, double>> threads;  // by thread id: switches (both kinds), CPU ns
};

task_totals read_tasks(pid_t pid) {
    task_totals t;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream sched(task.path() / "schedstat");
        double ns = 0;
        if (sched >> ns) t.cpu_ns += ns;
        std::ifstream status(task.path() / "status");
        auto& [mine, mine_ns] = t.threads[atol(task.path().filename().c_str())];
        mine_ns = ns;
        for (std::string line; std::getline(status, line);) {
            long n;
            if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1) t.voluntary += n, mine += n;
            if (sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                t.involuntary += n, mine += n;
        }
    }
    // Fields 16 and 17 of stat, counted after the command name in parentheses (which may hold spaces).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long long cutime = 0, cstime = 0;
        for (int i = 3; i <= 17 && rest >> field; ++i) {
            if (i == 10) t.minor_faults = atol(field.c_str());
            if (i == 16) cutime = atoll(field.c_str());
            if (i == 17) cstime = atoll(field.c_str());
        }
        t.children_ns = double(cutime + cstime) * 1e9 / double(sysconf(_SC_CLK_TCK));
    }
    return t;
}

// What one process did over an idle interval: its threads' CPU and its children's, in % of a core, and
// its threads' wake-ups (every switch, voluntary or not) per second.
struct idle_figures {
    double cpu_pct = 0, children_pct = 0, wakeups_per_s = 0, faults_per_s = 0;
    std::vector<std::pair<double, double>> per_thread = {};  // wake-ups/s and CPU % of each, start order
};

idle_figures idle_between(const task_totals& a, const task_totals& b, double seconds) {
    idle_figures f{(b.cpu_ns - a.cpu_ns) / 1e7 / seconds, (b.children_ns - a.children_ns) / 1e7 / seconds,
                   double(b.voluntary + b.involuntary - a.voluntary - a.involuntary) / seconds,
                   double(b.minor_faults - a.minor_faults) / seconds};
    for (auto [tid, now] : b.threads) {
        auto was = a.threads.find(tid);
        std::pair<long, double> then = was == a.threads.end() ? std::pair<long, double>{0, 0} : was->second;
        f.per_thread.push_back(
            {double(now.first - then.first) / seconds, (now.second - then.second) / 1e7 / seconds});
    }
    return f;
}

// The figures of each process over seconds of idle time (none for a pid below 1); *wall is the
// interval's length.
std::vector<idle_figures> idle_of(const std::vector<pid_t>& pids, int seconds, double* wall) {
    std::vector<task_totals> from;
    for (pid_t p : pids) from.push_back(p > 0 ? read_tasks(p) : task_totals{});
    auto start = clk::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    *wall = std::chrono::duration<double>(clk::now() - start).count();
    std::vector<idle_figures> f;
    for (size_t i = 0; i < pids.size(); ++i)
        f.push_back(pids[i] > 0 ? idle_between(from[i], read_tasks(pids[i]), *wall) : idle_figures{});
    return f;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Each thread's stack: the resident part of the mapping that holds its stack pointer (what the thread
// has touched at its deepest, in pages) and the mapping's size, in kB, in the order the threads started.
std::vector<std::pair<long, long>> stack_sample(pid_t pid) {
    struct mapping {
        unsigned long start, end;
        long rss_kb;
    };
    std::vector<mapping> maps;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        unsigned long a, b;
        long kb;
        if (sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find(' ') > line.find('-'))
            maps.push_back({a, b, 0});
        else if (!maps.empty() && sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1)
            maps.back().rss_kb = kb;
    }
    std::vector<long> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        tids.push_back(atol(task.path().filename().c_str()));
    std::sort(tids.begin(), tids.end());
    std::vector<std::pair<long, long>> use;
    for (long tid : tids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
        std::vector<std::string> words;
        for (std::string w; f >> w;) words.push_back(w);
        unsigned long sp = words.size() >= 3 ? strtoul(words[words.size() - 2].c_str(), nullptr, 16) : 0;
        std::pair<long, long> found{-1, -1};
        for (const mapping& m : maps)
            if (sp >= m.start && sp < m.end) found = {m.rss_kb, long((m.end - m.start) / 1024)};
        use.push_back(found);
    }
    return use;
}

// The largest of 50 samples 10 ms apart: a thread shows its stack pointer only while it waits.
std::vector<std::pair<long, long>> stack_use(pid_t pid) {
    std::vector<std::pair<long, long>> use;
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(10ms)) {
        std::vector<std::pair<long, long>> now = stack_sample(pid);
        if (use.size() < now.size()) use.resize(now.size(), {-1, -1});
        for (size_t t = 0; t < now.size(); ++t) use[t] = std::max(use[t], now[t]);
    }
    return use;
}

// One daemon in a router of its own, polled by one master.
struct daemon_poller {
    simtest::router r;
    pid_t pid = -1;
    int fd = -1;
    std::optional<master::Master> m;
    bytes request[kCycle];
    uint8_t seq_of[kCycle];
    uint8_t buf[8192];
    bytes stream;
    std::vector<size_t> ends;

    // 0 started, else the exit status of the bench (after printing why). binary: the daemon to run, when
    // not the one under test.
    int start(int level, const char* points = "", const char* binary = "") {
        simtest::start_options o;
        o.daemon = binary;
        o.settings = std::string(kSettings) + points + "MOD_QELVAR_LOG_LEVEL=" + std::to_string(level) + "\n";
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
        pid = r.daemon_pid();
        if (!wait_for([&] { return listening(pid, kDaemonPort); }, simtest::kWait))
            throw std::runtime_error("the daemon does not listen on its port\n" + r.log_text());
        return 0;
    }

    // Connects the master; one poll through its own exchange shows what the daemon answers, then the
    // requests of a cycle are built once, so that a measured round trip holds only the write and reads.
    master::Response connect() {
        fd = r.connect_tcp(kDaemonPort);
        if (fd < 0) throw std::runtime_error("cannot connect to the daemon");
        timeval limit{2, 0};  // a lost response ends the run instead of hanging it
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m.emplace(fd, master::MasterConfig{.master = 1, .outstation = 10});
        master::Response first = m->exchange(master::read_class({1, 2, 3, 0}), 2s);
        // The master's start-up: the null unsolicited response that announces the restart confirmed, so
        // that nothing but the responses comes in the measured stream.
        m->confirm(m->wait_unsolicited(2s));
        for (int i = 0; i < kCycle; ++i) {
            seq_of[i] = m->next_seq();
            for (const bytes& frame :
                 m->request_frames(master::with_seq(master::read_class({1, 2, 3, 0}), seq_of[i])))
                request[i].insert(request[i].end(), frame.begin(), frame.end());
        }
        return first;
    }

    double once() {
        const bytes& q = request[ends.size() % kCycle];
        auto t0 = clk::now();
        send_all(fd, q.data(), q.size());
        size_t n = read_response(fd, buf, sizeof buf);
        double us = us_since(t0);
        stream.insert(stream.end(), buf, buf + n);
        ends.push_back(stream.size());
        return us;
    }
};

// Round trips of one target, and the CPU and involuntary switches of its process while it was polled.
struct target {
    const char* name;
    pid_t pid;  // -1: the floor, whose two processes are not counted
    std::function<double()> once;
    std::vector<double> us = {};
    double seconds = 0, cpu_ns = 0;
    long involuntary = 0, faults = 0;

    void block(int count) {
        task_totals before = pid > 0 ? read_tasks(pid) : task_totals{};
        auto t0 = clk::now();
        for (int i = 0; i < count; ++i) us.push_back(once());
        seconds += std::chrono::duration<double>(clk::now() - t0).count();
        if (pid <= 0) return;
        task_totals after = read_tasks(pid);
        cpu_ns += after.cpu_ns - before.cpu_ns;
        involuntary += after.involuntary - before.involuntary;
        faults += after.minor_faults - before.minor_faults;
    }
};

// Moves every thread of pid to the processor cpu. The daemon keeps its threads on the processor it
// started on; the servers measured here are all moved to the one that was idle the longest while the
// idle CPU was measured, so that whatever else runs there hits each of them alike, and the bench itself
// leaves that processor to them.
void move_to(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        (void)sched_setaffinity(atol(task.path().filename().c_str()), sizeof one, &one);
}

// Idle ticks of each processor, from /proc/stat.
std::vector<long long> idle_ticks() {
    std::vector<long long> idle;
    std::ifstream f("/proc/stat");
    for (std::string line; std::getline(f, line);) {
        unsigned cpu;
        long long user, nice, system, quiet;
        if (sscanf(line.c_str(), "cpu%u %lld %lld %lld %lld", &cpu, &user, &nice, &system, &quiet) == 5) {
            if (idle.size() <= cpu) idle.resize(cpu + 1, -1);
            idle[cpu] = quiet;
        }
    }
    return idle;
}

// The processor that was idle the longest between two readings of idle_ticks, or -1.
int quietest(const std::vector<long long>& before, const std::vector<long long>& after) {
    int best = -1;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i] >= 0 && (best < 0 || after[i] - before[i] > after[best] - before[best])) best = int(i);
    return best;
}

// Moves the processes (pids below 1 are passed over) to distinct processors of the bench's own set,
// in turn, starting again at the first when there are more processes than processors.
void spread(const std::vector<pid_t>& pids) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    size_t next = 0;
    for (pid_t p : pids)
        if (p > 0) move_to(p, cpus[next++ % cpus.size()]);
}

void leave_processor(int cpu) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    CPU_CLR(cpu, &set);
    if (CPU_COUNT(&set) > 0) (void)sched_setaffinity(0, sizeof set, &set);
}

// Resident memory; private is the process's own (Private_Clean + Private_Dirty), without the pages it
// shares with other processes, such as the C library's code.
struct memory {
    long rss_kb = -1, hwm_kb = -1, anon_kb = -1, private_kb = -1;
};

memory read_memory(pid_t pid) {
    memory s;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        sscanf(line.c_str(), "VmRSS: %ld", &s.rss_kb);
        sscanf(line.c_str(), "VmHWM: %ld", &s.hwm_kb);
        sscanf(line.c_str(), "RssAnon: %ld", &s.anon_kb);
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long clean = -1, dirty = -1;
    for (std::string line; std::getline(rollup, line);) {
        sscanf(line.c_str(), "Private_Clean: %ld", &clean);
        sscanf(line.c_str(), "Private_Dirty: %ld", &dirty);
    }
    if (clean >= 0 && dirty >= 0) s.private_kb = clean + dirty;
    return s;
}

int run(int polls, int idle_s, const char* before_daemon) {
    printf("load average at the start: %s\n", load_average().c_str());
    // Three daemons, each in a router of its own: no point at the production log level and with every
    // debug line, and every point served at the production level; for the idle interval alone, the
    // daemon before the idle work serving every point, when given.
    daemon_poller d6, d7, da, db;
    if (int rc = d6.start(6)) return rc;
    if (int rc = d7.start(7)) return rc;
    if (int rc = da.start(6, stacktest::kAllPoints)) return rc;
    if (before_daemon)
        if (int rc = db.start(6, stacktest::kAllPoints, before_daemon)) return rc;

    // Idle: no master, next to the bare skeleton over the same interval.
    pid_t skeleton = d6.r.spawn_inside({QELVAR_BENCH_SKELETON}, "skeleton.log");
    if (!wait_for([&] { return read_status(skeleton).threads == 12; }, simtest::kWait))
        throw std::runtime_error("the skeleton did not start its threads");
    // Each measured process on a processor of its own where there are enough, so that none wakes
    // on a processor that another keeps busy.
    spread({d6.pid, da.pid, skeleton, db.pid});
    std::this_thread::sleep_for(2s);  // past the start-up of all, and the first cycles of every point
    std::vector<long long> quiet_before = idle_ticks();
    double idle_wall = 0;
    std::vector<idle_figures> idle = idle_of({d6.pid, da.pid, skeleton, db.pid}, idle_s, &idle_wall);
    const idle_figures &idle6 = idle[0], &idle_all = idle[1], &idle_skel = idle[2], &idle_before = idle[3];
    end_child(skeleton);
    int cpu = quietest(quiet_before, idle_ticks());

    // Again with each simulator's GPIO server on its daemon's processor, where a router's driver serves
    // a request in the caller's own context. A server woken on another processor costs the caller an
    // inter-processor interrupt, in a virtual machine an exit to the hypervisor: a cost of the emulation.
    std::vector<std::pair<pid_t, cpu_set_t>> servers;
    for (daemon_poller* d : {&da, &db}) {
        cpu_set_t was, own;
        if (d->pid > 0 && sched_getaffinity(d->r.sim_pid(), sizeof was, &was) == 0 &&
            sched_getaffinity(d->pid, sizeof own, &own) == 0 && CPU_COUNT(&own) == 1) {
            servers.push_back({d->r.sim_pid(), was});
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &own)) move_to(d->r.sim_pid(), c);
        }
    }
    double placed_wall = 0;
    std::vector<idle_figures> placed = idle_of({da.pid, db.pid}, idle_s, &placed_wall);
    for (const auto& [server, was] : servers) (void)sched_setaffinity(server, sizeof was, &was);
    if (before_daemon) db.r.stop();

    if (cpu >= 0) {
        for (daemon_poller* d : {&d6, &d7, &da}) move_to(d->pid, cpu);
        leave_processor(cpu);
    }
    master::Response first = d6.connect();
    d7.connect();
    master::Response first_all = da.connect();
    // The pipeline skeleton answers every request with the bytes of the daemon's own response.
    d6.once();
    da.once();
    std::string reply_hex;
    for (size_t i = 0; i < d6.ends[0]; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02X", d6.stream[i]);
        reply_hex += two;
    }
    pid_t echo = d6.r.spawn_inside({QELVAR_BENCH_ECHO, std::to_string(kEchoPort)}, "echo.log");
    pid_t pipeline =
        d6.r.spawn_inside({QELVAR_BENCH_PIPELINE, std::to_string(kPipelinePort), reply_hex}, "pipeline.log");
    if (cpu >= 0)
        for (pid_t p : {echo, pipeline})
            if (wait_for([&] { return listening(p, p == echo ? kEchoPort : kPipelinePort); }, simtest::kWait))
                move_to(p, cpu);
    int efd = d6.r.connect_tcp(kEchoPort);
    int pfd = d6.r.connect_tcp(kPipelinePort);
    if (efd < 0 || pfd < 0) throw std::runtime_error("cannot connect on the router's loopback");
    int one = 1;
    timeval limit{2, 0};
    for (int fd : {efd, pfd}) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    const bytes& skeleton_request = d6.request[0];
    uint8_t pbuf[8192];

    target floor{"floor (TCP echo)", -1, [&] {
                     uint8_t b = 0x55;
                     auto t0 = clk::now();
                     send_all(efd, &b, 1);
                     if (read(efd, &b, 1) != 1) throw std::runtime_error("the echo process ended");
                     return us_since(t0);
                 }};
    target skel{"pipeline skeleton", pipeline, [&] {
                    auto t0 = clk::now();
                    send_all(pfd, skeleton_request.data(), skeleton_request.size());
                    (void)read_response(pfd, pbuf, sizeof pbuf);
                    return us_since(t0);
                }};
    target daemon6{"daemon, log level 6", d6.pid, [&] { return d6.once(); }};
    target daemon7{"daemon, log level 7", d7.pid, [&] { return d7.once(); }};
    target daemon_all{"daemon, every point", da.pid, [&] { return da.once(); }};
    target* targets[] = {&floor, &skel, &daemon6, &daemon7, &daemon_all};
    daemon_poller* daemons[] = {&d6, &d7, &da};

    for (target* t : targets)
        for (int i = 0; i < kWarmup; ++i) (void)t->once();
    for (daemon_poller* d : daemons) {
        d->stream.reserve(d->stream.size() / d->ends.size() * (d->ends.size() + polls + kBlocks));
        d->ends.reserve(d->ends.size() + polls);
    }
    for (target* t : targets) t->us.reserve(polls);
    memory before[3], after[3];
    for (int i = 0; i < 3; ++i) before[i] = read_memory(daemons[i]->pid);
    for (int b = 0; b < kBlocks; ++b)
        for (target* t : targets) t->block(polls / kBlocks + (b < polls % kBlocks));
    for (int i = 0; i < 3; ++i) after[i] = read_memory(daemons[i]->pid);
    std::vector<std::pair<long, long>> stacks = stack_use(da.pid);
    close(efd);
    close(pfd);
    end_child(echo);
    end_child(pipeline);

    for (daemon_poller* d : daemons) {
        std::string fault = check_responses(d->stream, d->ends, d->seq_of);
        if (!fault.empty()) throw std::runtime_error("bad response: " + fault);
    }

    // Octets of one poll on the wire: the request's frames and the response's (the last measured one).
    auto octets = [](const daemon_poller& d) {
        size_t n = d.ends.size();
        return std::pair<size_t, size_t>{d.request[0].size(), d.ends[n - 1] - d.ends[n - 2]};
    };
    printf("integrity poll (READ class 1, 2, 3, 0), %d polls, one master over TCP on loopback\n", polls);
    printf("servers on processor %d, the bench on the others\n", cpu);
    printf("response, no point: %zu bytes of object data, IIN %04X; every point: %zu bytes, IIN %04X\n",
           first.raw.size() - 4, first.iin, first_all.raw.size() - 4, first_all.iin);
    printf("octets per poll on the wire (request + response): no point %zu + %zu, every point %zu + %zu\n",
           octets(d6).first, octets(d6).second, octets(da).first, octets(da).second);
    printf("%-20s %8s %8s %8s %8s %7s %8s %12s %12s %8s\n", "round trip (us)", "p50", "p90", "p99", "max",
           ">1 ms", "polls/s", "CPU/poll us", "invol/poll", "faults");
    latency lat[5];
    for (int i = 0; i < 5; ++i) {
        target& t = *targets[i];
        lat[i] = summarize(t.us);
        printf("%-20s %8.1f %8.1f %8.1f %8.1f %7zu %8.0f", t.name, lat[i].p50, lat[i].p90, lat[i].p99,
               lat[i].max, lat[i].over_1ms, polls / t.seconds);
        if (t.pid > 0)
            printf(" %12.1f %12.2f %8ld\n", t.cpu_ns / 1e3 / polls, double(t.involuntary) / polls, t.faults);
        else
            printf("\n");
    }
    const latency &sk = lat[1], &l6 = lat[2], &l7 = lat[3], &la = lat[4];
    double cpu6 = daemon6.cpu_ns / skel.cpu_ns, cpu7 = daemon7.cpu_ns / skel.cpu_ns;
    double cpu_all = daemon_all.cpu_ns / skel.cpu_ns;
    printf(
        "daemon / skeleton at level 6: CPU %.2f x, p50 %.2f x, p99 %.2f x; at level 7: CPU %.2f x, "
        "p50 %.2f x, p99 %.2f x; every point: CPU %.2f x, p50 %.2f x, p99 %.2f x, max %.2f x\n",
        cpu6, l6.p50 / sk.p50, l6.p99 / sk.p99, cpu7, l7.p50 / sk.p50, l7.p99 / sk.p99, cpu_all,
        la.p50 / sk.p50, la.p99 / sk.p99, la.max / sk.max);
    printf("skeleton / floor: p50 %.2f x, p99 %.2f x\n", sk.p50 / lat[0].p50, sk.p99 / lat[0].p99);
    printf(
        "memory after the polls (kB)   VmRSS  VmHWM  RssAnon  private  growth (VmRSS, RssAnon, private)\n");
    const char* names[] = {"level 6", "level 7", "every point"};
    for (int i = 0; i < 3; ++i)
        printf("  daemon, %-12s      %6ld %6ld %8ld %8ld  %ld, %ld, %ld\n", names[i], after[i].rss_kb,
               after[i].hwm_kb, after[i].anon_kb, after[i].private_kb, after[i].rss_kb - before[i].rss_kb,
               after[i].anon_kb - before[i].anon_kb, after[i].private_kb - before[i].private_kb);
    printf("stacks touched / mapped (kB), every point, threads in start order:");
    for (auto [touched, size] : stacks) printf(" %ld/%ld", touched, size);
    printf("\n");
    auto idle_table = [&](const char* title, double wall,
                          const std::vector<std::pair<const char*, idle_figures>>& rows) {
        printf("idle over %.0f s%s  CPU (%% of a core)  children's CPU  wake-ups/s  page faults/s\n", wall,
               title);
        for (const auto& [name, f] : rows)
            if (name)
                printf("  %-20s %12.3f %15.3f %11.1f %14.1f\n", name, f.cpu_pct, f.children_pct,
                       f.wakeups_per_s, f.faults_per_s);
    };
    const char* before_row = before_daemon ? "before, every point" : nullptr;
    idle_table("          ", idle_wall,
               {{"daemon, no point", idle6},
                {"daemon, every point", idle_all},
                {"bare skeleton", idle_skel},
                {before_row, idle_before}});
    idle_table(", GPIO server on the daemon's processor\n           ", placed_wall,
               {{"daemon, every point", placed[0]}, {before_row, placed[1]}});
    printf(
        "wake-ups/s and CPU %% of each thread, every point, in start order (main, comm 2, link 2, "
        "transport 2, application 2, worker, router 2):");
    for (auto [w, pct] : idle_all.per_thread) printf(" %.1f/%.3f", w, pct);
    printf("\n");
    printf("load average at the end: %s\n", load_average().c_str());

    printf("goals\n");
    printf("  CPU per poll at level 6  %5.2f x skeleton  (<= 1.1)   %s\n", cpu6, verdict(cpu6 <= 1.1));
    printf("  p50 at level 6           %5.2f x skeleton  (<= 1.1)   %s\n", l6.p50 / sk.p50,
           verdict(l6.p50 <= 1.1 * sk.p50));
    printf("  p99 at level 6           %5.2f x skeleton  (<= 1.5)   %s\n", l6.p99 / sk.p99,
           verdict(l6.p99 <= 1.5 * sk.p99));
    printf("  CPU per poll at level 7  %5.2f x skeleton  (<= 1.3)   %s\n", cpu7, verdict(cpu7 <= 1.3));
    printf("  slowest poll             %5.1f / %.1f ms     (<= 5)     %s\n", l6.max / 1e3, l7.max / 1e3,
           verdict(std::max(l6.max, l7.max) <= 5000));
    printf("  every point: p99         %5.2f x skeleton  (<= 1.5)   %s\n", la.p99 / sk.p99,
           verdict(la.p99 <= 1.5 * sk.p99));
    printf("  every point: slowest     %5.2f x skeleton  (<= 1.5)   %s\n", la.max / sk.max,
           verdict(la.max <= 1.5 * sk.max));
    printf("  every point: response    %5zu octets       (<= %zu)   %s\n", octets(da).second, kOctetsGoal,
           verdict(octets(da).second <= kOctetsGoal));
    printf("  RssAnon                  %5ld kB           (<= %ld)   %s\n", after[0].anon_kb, kAnonGoalKb,
           verdict(after[0].anon_kb >= 0 && after[0].anon_kb <= kAnonGoalKb));
    printf("  every point: private     %5ld kB           (<= %ld)   %s\n", after[2].private_kb,
           kPrivateGoalKb, verdict(after[2].private_kb >= 0 && after[2].private_kb <= kPrivateGoalKb));
    // The goal is the production level's: at level 7 a full trace queue under a load spike makes the
    // request thread write lines itself, which can touch a page of its stack for the first time late in
    // a run (the table above shows it).
    bool grew = false;
    for (int i : {0, 2})
        grew = grew || after[i].anon_kb > before[i].anon_kb || after[i].private_kb > before[i].private_kb;
    printf("  growth over the polls    %s                           %s\n", grew ? "yes" : "none",
           verdict(!grew));
    printf("  every point: idle wake-ups %5.1f /s         (<= %.0f)    %s\n", idle_all.wakeups_per_s,
           kWakeGoalPerS, verdict(idle_all.wakeups_per_s <= kWakeGoalPerS));
    // The goal is judged with the GPIO server where a driver would be; the ratio without is shown too.
    const idle_figures &mine = placed[0], &theirs = placed[1];
    if (before_daemon) {
        const double r = theirs.cpu_pct > 0 ? mine.cpu_pct / theirs.cpu_pct : 0;
        printf(
            "  every point: idle CPU    %5.3f %% of a core (%.3f x before; %.3f x with the server anywhere) "
            "(<= %.1f x) %s\n",
            mine.cpu_pct, r, idle_before.cpu_pct > 0 ? idle_all.cpu_pct / idle_before.cpu_pct : 0,
            kIdleGoalRatio, verdict(theirs.cpu_pct > 0 && r <= kIdleGoalRatio));
    } else {
        printf(
            "  every point: idle CPU    %5.3f %% of a core (%.3f %% with the server anywhere) (<= %.3f %%) "
            "%s\n",
            mine.cpu_pct, idle_all.cpu_pct, kIdleGoalPct, verdict(mine.cpu_pct <= kIdleGoalPct));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int polls = 0, idle_s = 30;
    bool quick = false;
    const char* before = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
            idle_s = 2;
        } else if (strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
            before = argv[++i];
        } else if (atoi(argv[i]) > 0) {
            polls = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: poll [N] [--quick] [--before DAEMON]\n");
            return 1;
        }
    }
    if (polls == 0) polls = quick ? 2000 : 100000;
    try {
        return run(polls, idle_s, before);
    } catch (const std::exception& e) {
        printf("poll: %s\n", e.what());
        return 1;
    }
}
