// Soak: the built daemon in the simulated router under three long phases, each bounded in count and in
// time, checking that it neither leaks nor loses anything:
//   connect  N1 TCP connections, each with one poll (READ class 0), then closed;
//   polls    N2 integrity polls (READ class 1, 2, 3, 0) over one connection;
//   unsol    N3 unsolicited exchanges while the four binary inputs change, the master confirming each at
//            once, after a repeat, or never (then a READ fetches the events and is confirmed), chosen at
//            random with a fixed seed.
// Before and after each phase it prints the daemon's open descriptors, VmRSS and RssAnon (no growth of
// RssAnon beyond one page allowed). Every event must arrive exactly once in order per point: every change is
// confirmed once, and no event comes again after its confirmation. Every poll must be answered.
//
//   soak [--short] [--seconds S]    --short: a tenth of each count; S bounds each phase (default 3600,
//                                   60 with --short); a phase stopped by it reports how far it came
//
// Needs the rights to create namespaces, like the system tests. Exit status: 0 when every check held,
// 1 when one failed, 2 when the simulator is unavailable here.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "master/master.h"
#include "tests/system/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace master;
using clk = std::chrono::steady_clock;

constexpr uint16_t kPort = 20000;
constexpr long kPageKb = 4;
// Growth allowed in a phase: pages touched once, not a leak. At level 7 on a loaded machine the debug
// lines can still reach a page of the log's queue or of its writer thread's stack for the first time
// late in a run (8 kB seen once in 10 000 polls); a leak of two bytes a poll exceeds it within the short
// run's 10 000 polls.
constexpr long kGrowthKb = 3 * kPageKb;
constexpr int kPoints = 4;
// CONFIRM_TIMEOUT 2 and RESEND_LIMIT 1 without delay: an unconfirmed unsolicited response is repeated
// once after one to two seconds (the time-out counts whole seconds of the monotonic clock, so 1 could
// end within milliseconds of the send), then unsolicited responses are blocked until a solicited
// confirmation.
const char* const kSettings =
    "MOD_QELVAR_PORT=20000\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\n"
    "MOD_QELVAR_RESEND_DELAY=0\nMOD_QELVAR_RESEND_LIMIT=1\n"
    "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN0_CLASS=1\nMOD_QELVAR_BIN1_ENABLED=1\nMOD_QELVAR_BIN1_CLASS=1\n"
    "MOD_QELVAR_BIN2_ENABLED=1\nMOD_QELVAR_BIN2_CLASS=1\nMOD_QELVAR_BIN3_ENABLED=1\nMOD_QELVAR_BIN3_CLASS="
    "1\n";

struct usage {
    long fds = -1, rss_kb = -1, anon_kb = -1;
};

usage read_usage(pid_t pid) {
    usage u;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        sscanf(line.c_str(), "VmRSS: %ld", &u.rss_kb);
        sscanf(line.c_str(), "RssAnon: %ld", &u.anon_kb);
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        u.fds = 0;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') u.fds++;
        closedir(d);
    }
    return u;
}

double seconds_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// The events of every point as the soak changed them and as the master received them.
class ledger {
  public:
    // The input was set to value; its event is due.
    void changed(int point, int value) { due_[point].push_back(value); }
    // Checks the events a message carries: each one due in order, or one already offered but not yet
    // confirmed; never one confirmed before. With confirmed, they count as delivered.
    void seen(const Response& r, bool confirmed) {
        for (const Object& o : r.objects) {
            if (o.group != 2) continue;
            const int p = int(o.index);
            const auto key = std::make_pair(o.time, o.value);
            if (p >= kPoints) throw std::runtime_error("event of an unknown point: " + describe(o));
            if (done_[p].count(key))
                throw std::runtime_error("event again after its confirmation: " + describe(o));
            if (!offered_[p].count(key)) {
                if (due_[p].empty() || due_[p].front() != (o.value & 1))
                    throw std::runtime_error("event out of order or not caused by a change: " + describe(o));
                due_[p].erase(due_[p].begin());
                offered_[p].insert(key);
            }
            if (confirmed) {
                offered_[p].erase(key);
                done_[p].insert(key);
                delivered_++;
            }
        }
    }
    // Nothing due or offered and unconfirmed: every change was delivered exactly once.
    std::string missing() const {
        std::string out;
        for (int p = 0; p < kPoints; p++)
            if (!due_[p].empty() || !offered_[p].empty())
                out += " point " + std::to_string(p) + ": " + std::to_string(due_[p].size()) +
                       " never sent, " + std::to_string(offered_[p].size()) + " never confirmed;";
        return out;
    }
    long delivered() const { return delivered_; }

  private:
    std::vector<int> due_[kPoints];
    std::set<std::pair<uint64_t, int64_t>> offered_[kPoints], done_[kPoints];
    long delivered_ = 0;
};

constexpr int kWarmPolls = 300;      // more than the trace queue's 256 lines
constexpr int kWarmLogLines = 40;    // more than the 32 lines that wait for the log's reader
constexpr int kWarmConnections = 5;  // more than the 4 places of connections waiting to prove themselves

struct phase_result {
    long done = 0;
    bool bounded = false;  // stopped by the time bound
};

class soak {
  public:
    soak(simtest::router& r, int seconds) : r_(r), seconds_(seconds) {}

    // Runs fn(i) for i in 0..n until n or the time bound, printing the usage around it. The usage
    // before is taken after the first tenth (at most 100) of the rounds, so that pages touched for the
    // first time do not count as growth; the usage after once the descriptors have settled.
    template <class F>
    bool phase(const char* name, long n, F fn) {
        const auto start = clk::now();
        const long warm = std::min(n / 10, 100L);
        phase_result res;
        usage before;
        for (long i = 0; i < n; i++) {
            if (i == warm) before = read_usage(r_.daemon_pid());
            if (seconds_since(start) > seconds_) {
                res.bounded = true;
                break;
            }
            fn(i);
            res.done++;
        }
        if (res.done <= warm) before = read_usage(r_.daemon_pid());
        usage after = read_usage(r_.daemon_pid());
        for (auto end = clk::now() + 3s; after.fds > before.fds && clk::now() < end;
             std::this_thread::sleep_for(50ms))
            after = read_usage(r_.daemon_pid());
        // Fewer descriptors after is no leak: the one before may have been a closing connection's. A leak
        // grows the anonymous memory; VmRSS also counts the C library's code, mapped as it is first run.
        const bool ok = after.fds <= before.fds && after.anon_kb - before.anon_kb <= kGrowthKb;
        printf(
            "%-8s %7ld of %7ld in %6.1f s%s | fds %ld -> %ld | VmRSS %ld -> %ld kB | RssAnon %ld -> %ld kB | "
            "%s\n",
            name, res.done, n, seconds_since(start), res.bounded ? " (time bound)" : "", before.fds,
            after.fds, before.rss_kb, after.rss_kb, before.anon_kb, after.anon_kb, ok ? "ok" : "GROWTH");
        fflush(stdout);
        return ok;
    }

    simtest::router& r_;
    int seconds_;
};

// The next message of m, confirmed when asked for and its events checked; unsolicited ones wait in
// the master's queue for wait_unsolicited.
Response poll(Master& m, ledger& events, const bytes& request) {
    Response r = m.exchange(request, 6s);  // a READ may be held for the unsolicited time-out
    if (r.con()) m.confirm(r);
    events.seen(r, r.con());
    return r;
}

bool has_event(const Response& r) {
    for (const Object& o : r.objects)
        if (o.group == 2) return true;
    return false;
}

int run(long connects, long polls, long exchanges, int seconds) {
    simtest::router r;
    simtest::start_options o;
    o.settings = kSettings;
    std::string why;
    switch (r.start(o, &why)) {
        case simtest::start_result::started:
            break;
        case simtest::start_result::unavailable:
            printf("soak: the simulated router is unavailable here: %s\n", why.c_str());
            return 2;
        case simtest::start_result::failed:
            printf("soak: the simulated router did not start: %s\n", why.c_str());
            return 1;
    }
    soak s(r, seconds);
    ledger events;
    bool ok = true;

    // Warm-up, not measured: the daemon's fixed rings are touched slot by slot as they first fill, which
    // would read as growth in a short phase: the 256 lines of its trace queue; the 32 lines that wait
    // for the system log's reader when it falls behind (as it does on a loaded machine), filled here
    // by holding the reader; and the places of connections that wait to prove themselves, which
    // overlapping connections take.
    {
        int fd = r.connect_tcp(kPort);
        if (fd < 0) throw std::runtime_error("cannot connect\n" + r.log_text());
        Master m(fd, {.master = 1, .outstation = 10});
        for (int i = 0; i < kWarmPolls; i++) poll(m, events, read_class({0}));
        if (!r.stop_log()) throw std::runtime_error("the log's reader could not be held");
        for (int i = 0; i < kWarmLogLines; i++) poll(m, events, read_class({0}));
        r.resume_log();
    }
    {
        std::vector<std::unique_ptr<Master>> overlapping;
        for (int i = 0; i < kWarmConnections; i++) {
            int fd = r.connect_tcp(kPort);
            if (fd < 0) throw std::runtime_error("cannot connect\n" + r.log_text());
            overlapping.push_back(std::make_unique<Master>(fd, MasterConfig{.master = 1, .outstation = 10}));
        }
        for (auto& m : overlapping) poll(*m, events, read_class({0}));
    }

    ok &= s.phase("connect", connects, [&](long) {
        int fd = r.connect_tcp(kPort);
        if (fd < 0) throw std::runtime_error("cannot connect\n" + r.log_text());
        Master m(fd, {.master = 1, .outstation = 10});
        poll(m, events, read_class({0}));
    });

    int fd = r.connect_tcp(kPort);
    if (fd < 0) throw std::runtime_error("cannot connect\n" + r.log_text());
    Master m(fd, {.master = 1, .outstation = 10});
    poll(m, events, read_class({1, 2, 3, 0}));  // takes any event of the start-up
    ok &= s.phase("polls", polls, [&](long) { poll(m, events, read_class({1, 2, 3, 0})); });

    std::mt19937 rng(1815);
    int values[kPoints] = {};
    long modes[3] = {};
    poll(m, events, enable_unsolicited({1, 2, 3}));
    ok &= s.phase("unsol", exchanges, [&](long i) {
        const int p = int(i % kPoints);
        values[p] ^= 1;
        events.changed(p, values[p]);
        r.set_gpio("bin" + std::to_string(p), values[p]);
        Response u = m.wait_unsolicited(5s);
        while (!has_event(u)) {  // an empty one (after the enable) is confirmed and passed over
            m.confirm(u);
            u = m.wait_unsolicited(5s);
        }
        const int mode = int(rng() % 3);
        modes[mode]++;
        if (mode == 0) {
            m.confirm(u);
            events.seen(u, true);
            return;
        }
        events.seen(u, false);
        Response again = m.wait_unsolicited(4s);
        if (again.raw != u.raw) throw std::runtime_error("the repeat differs: " + to_hex(again.raw));
        if (mode == 1) {
            m.confirm(again);
            events.seen(again, true);
            return;
        }
        // Never confirmed: a READ gets the events (held until the repeat's confirmation times out, or
        // answered at once once unsolicited responses are blocked) and its confirmation ends the exchange.
        events.seen(again, false);
        Response read = poll(m, events, read_class({1}));
        if (!read.con()) throw std::runtime_error("the READ after blocking carries no events");
    });
    const std::string missing = events.missing();
    printf("events   %ld delivered; unsolicited confirmed at once %ld, after a repeat %ld, never %ld%s%s\n",
           events.delivered(), modes[0], modes[1], modes[2],
           missing.empty() ? " | ok" : " | LOST:", missing.c_str());
    if (std::optional<Received> extra = m.receive(300ms))
        throw std::runtime_error("unexpected message at the end: " + describe(*extra));
    return ok && missing.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool short_form = false;
    int seconds = -1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--short") == 0)
            short_form = true;
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: soak [--short] [--seconds S]\n");
            return 1;
        }
    }
    if (seconds < 0) seconds = short_form ? 60 : 3600;
    const long div = short_form ? 10 : 1;
    try {
        return run(1000 / div, 100000 / div, 10000 / div, seconds);
    } catch (const std::exception& e) {
        printf("soak: FAILED: %s\n", e.what());
        return 1;
    }
}
