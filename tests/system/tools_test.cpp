// The operator tools run inside the simulated router against the real daemon: qelvar-stats reads the
// counters that known exchanges left, qelvar-probe polls, latches and writes the time over TCP and UDP,
// and qelvar-settings refuses exactly the settings files that stop the daemon.
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

struct run_result {
    simtest::exit_status status;
    std::string output;  // standard output and error
};

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a tool inside the router (its files, IPC and network) and waits for its end.
run_result run_tool(router& r, const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = r.spawn_inside(argv, log.c_str());
    run_result res{router::wait_child(pid, 20s), ""};
    if (!res.status.ended) kill(pid, SIGKILL), router::wait_child(pid);
    res.output = read_file(r.state_dir() + "/" + log);
    return res;
}

// The text lines of qelvar-stats: label -> value, and per-second change where printed, in block order.
struct stats_line {
    std::string label;
    uint32_t value;
    std::optional<double> rate;
};
std::vector<std::vector<stats_line>> stats_blocks(const std::string& text) {
    static const std::regex line(R"(^(Datalink|Transport|Application) +(.+?) +(\d+)(?: +(-?[0-9.]+)/s)?$)");
    std::vector<std::vector<stats_line>> blocks(1);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
        } else if (std::regex_match(l, m, line)) {
            stats_line s{m[2], uint32_t(std::stoul(m[3])), std::nullopt};
            if (m[4].matched) s.rate = std::stod(m[4]);
            blocks.back().push_back(s);
        }
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

const stats_line* find(const std::vector<stats_line>& block, const std::string& label) {
    for (const stats_line& s : block)
        if (s.label == label) return &s;
    return nullptr;
}

class Tools : public testing::Test {
  protected:
    void start(proto p, const std::string& extra = "") {
        p_ = p;
        SIM_START(r_, simtest::start_options{.settings = settings(p, extra)});
        ASSERT_TRUE(wait_bound(r_, p));
    }
    run_result probe(std::vector<std::string> args, const std::string& log = "probe.log") {
        args.insert(args.begin(), QELVAR_PROBE_PATH);
        if (p_ == proto::udp) args.insert(args.begin() + 1, "--udp");
        return run_tool(r_, args, log);
    }

    proto p_ = proto::tcp;
    router r_;
};

// The master's start-up (its WRITE of IIN1.7, the null unsolicited response and its CONFIRM), three
// READs and a REQUEST LINK STATUS: the tool prints every counter of the block in order, with the
// figures those exchanges make, and the same as JSON.
TEST_F(Tools, StatsPrintsTheCountersOfKnownExchanges) {
    ASSERT_NO_FATAL_FAILURE(start(proto::tcp));
    if (IsSkipped()) return;
    {
        std::unique_ptr<Master> m = attach(r_, proto::tcp);
        ASSERT_TRUE(m);
        settle(r_, *m);
        counters want(r_);
        for (int i = 0; i < 3; ++i) {
            m->exchange(read_class({0}), simtest::kWait);
            want.add({0, 7, 17, 22, 15});
        }
        EXPECT_EQ(m->link_exchange(LINK_REQUEST_STATUS, simtest::kWait).func(), LINK_STATUS);
        want.add({0, 3, 14});
        ASSERT_TRUE(want.match());
    }
    std::optional<simtest::stats_segment> seg = r_.read_stats();
    ASSERT_TRUE(seg);
    uint32_t block[24];
    memcpy(block, seg->bytes.data(), sizeof block);

    run_result text = run_tool(r_, {QELVAR_STATS_PATH}, "stats.log");
    ASSERT_TRUE(text.status.exited && text.status.code == 0) << text.output;
    auto blocks = stats_blocks(text.output);
    ASSERT_EQ(blocks.size(), 1u) << text.output;
    ASSERT_EQ(blocks[0].size(), 24u) << text.output;
    for (size_t n = 0; n < 24; ++n) {
        EXPECT_EQ(blocks[0][n].value, block[n]) << "counter " << n << " " << blocks[0][n].label;
        EXPECT_FALSE(blocks[0][n].rate);
    }
    const std::pair<const char*, uint32_t> figures[] = {
        {"Rx Frames", 6},    {"Rx Link Status", 1}, {"Rx User Data (No Confirm)", 5}, {"Tx Link Status", 1},
        {"Rx Segment", 5},   {"Tx Response", 4},    {"Tx User Data (No Confirm)", 5}, {"Tx Frames", 0},
        {"Tx Unsoliced", 1},
    };
    for (auto [label, value] : figures) {
        const stats_line* s = find(blocks[0], label);
        ASSERT_TRUE(s) << label << " missing in\n" << text.output;
        EXPECT_EQ(s->value, value) << label;
    }

    run_result json = run_tool(r_, {QELVAR_STATS_PATH, "--json"}, "stats-json.log");
    ASSERT_TRUE(json.status.exited && json.status.code == 0) << json.output;
    EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1) << json.output;
    EXPECT_EQ(json.output.rfind("{\"counters\":{\"Rx Frames\":6,\"CRC Errors\":0,", 0), 0u) << json.output;
    EXPECT_NE(json.output.find(",\"Tx Response\":4,\"Tx Unsoliced\":1},\"attached\":true}"),
              std::string::npos)
        << json.output;
}

// Once the daemon has ended its block holds the counters of that run: shown as such with status 1, or 0
// when asked with --last; --remove-stale removes it, and leaves the block of a running daemon alone.
TEST_F(Tools, StatsTellsAStaleBlockAndRemovesIt) {
    // The test starts and ends the daemon itself, so that the router outlives it.
    simtest::start_options o{.settings = settings(proto::tcp), .hold = true};
    SIM_START(r_, o);
    pid_t daemon = r_.spawn_inside({"/opt/qelvar/bin/qelvard"}, "daemon.log");
    ASSERT_TRUE(wait_bound(r_, proto::tcp)) << r_.log_text();
    run_result held = run_tool(r_, {QELVAR_STATS_PATH, "--remove-stale"}, "remove-held.log");
    EXPECT_TRUE(held.status.exited && held.status.code == 1) << held.output;
    EXPECT_NE(held.output.find("in use"), std::string::npos) << held.output;
    ASSERT_TRUE(r_.read_stats());
    kill(daemon, SIGTERM);
    ASSERT_TRUE(router::wait_child(daemon).ended);
    // A child that the daemon had just started may hold the block a little longer.
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (r_.read_stats() && r_.read_stats()->nattch > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);

    run_result stale = run_tool(r_, {QELVAR_STATS_PATH}, "stale.log");
    EXPECT_TRUE(stale.status.exited && stale.status.code == 1) << stale.output;
    EXPECT_NE(stale.output.find("no daemon is attached to the block"), std::string::npos) << stale.output;
    EXPECT_EQ(stats_blocks(stale.output).at(0).size(), 24u) << stale.output;
    run_result last = run_tool(r_, {QELVAR_STATS_PATH, "--json", "--last"}, "last.log");
    EXPECT_TRUE(last.status.exited && last.status.code == 0) << last.output;
    EXPECT_NE(last.output.find(",\"attached\":false}"), std::string::npos) << last.output;

    run_result removed = run_tool(r_, {QELVAR_STATS_PATH, "--remove-stale"}, "remove.log");
    EXPECT_TRUE(removed.status.exited && removed.status.code == 0) << removed.output;
    EXPECT_FALSE(r_.read_stats());
    run_result none = run_tool(r_, {QELVAR_STATS_PATH}, "none.log");
    EXPECT_NE(none.output.find("no statistics block"), std::string::npos) << none.output;
    ASSERT_TRUE(r_.release());
}

// Every tool: --version, a bad argument named in the message (status 2), and output that cannot be
// written (a full device) is a failure (status 1), never a success.
TEST_F(Tools, CommandLinesAndLostOutput) {
    ASSERT_NO_FATAL_FAILURE(start(proto::tcp));
    if (IsSkipped()) return;
    const std::pair<const char*, const char*> tools[] = {{QELVAR_STATS_PATH, "qelvar-stats"},
                                                         {QELVAR_SETTINGS_PATH, "qelvar-settings"},
                                                         {QELVAR_PROBE_PATH, "qelvar-probe"}};
    int n = 0;
    for (auto [path, name] : tools) {
        run_result v = run_tool(r_, {path, "--version"}, "version-" + std::to_string(n) + ".log");
        EXPECT_TRUE(v.status.exited && v.status.code == 0) << name << ": " << v.output;
        EXPECT_EQ(v.output, std::string(name) + " " QELVAR_VERSION "\n");
        run_result bad = run_tool(r_, {path, "--bogus"}, "bad-" + std::to_string(n) + ".log");
        EXPECT_TRUE(bad.status.exited && bad.status.code == 2) << name << ": " << bad.output;
        EXPECT_NE(bad.output.find("--bogus"), std::string::npos) << name << ": " << bad.output;
        ++n;
    }
    const std::vector<std::string> full_runs[] = {{QELVAR_STATS_PATH},
                                                  {QELVAR_STATS_PATH, "--version"},
                                                  {QELVAR_SETTINGS_PATH, "/opt/qelvar/etc/settings"},
                                                  {QELVAR_PROBE_PATH, "integrity"},
                                                  {QELVAR_PROBE_PATH, "--json", "counters"}};
    for (const std::vector<std::string>& argv : full_runs) {
        std::string line;
        for (const std::string& a : argv) line += " '" + a + "'";
        run_result res = run_tool(r_, {"/bin/sh", "-c", "exec" + line + " >/dev/full"},
                                  "full-" + std::to_string(n++) + ".log");
        EXPECT_TRUE(res.status.exited && res.status.code == 1) << line << ": " << res.output;
        EXPECT_NE(res.output.find("cannot write the output"), std::string::npos)
            << line << ": " << res.output;
    }
}

// --watch reprints the block every N seconds: the rates agree with the change between two prints, the
// polls made while it watches show up, and a termination request ends it with status 0.
TEST_F(Tools, StatsWatchShowsTheChangePerSecond) {
    ASSERT_NO_FATAL_FAILURE(start(proto::tcp));
    if (IsSkipped()) return;
    std::string log = r_.state_dir() + "/watch.log";
    pid_t pid = r_.spawn_inside({QELVAR_STATS_PATH, "--watch", "2"}, "watch.log");
    // Ended however the test ends.
    struct reaper {
        pid_t pid;
        ~reaper() {
            if (pid > 0) kill(pid, SIGKILL), router::wait_child(pid);
        }
    } reap{pid};
    auto printed = [&] { return stats_blocks(read_file(log)).size(); };
    auto wait_blocks = [&](size_t n) {
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        while (printed() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return printed() >= n;
    };
    ASSERT_TRUE(wait_blocks(1)) << read_file(log);
    {
        std::unique_ptr<Master> m = attach(r_, proto::tcp);
        ASSERT_TRUE(m);
        for (int i = 0; i < 5; ++i) m->exchange(read_class({0}), simtest::kWait);
    }
    size_t seen = printed();
    ASSERT_TRUE(wait_blocks(seen + 2)) << read_file(log);
    kill(pid, SIGTERM);
    simtest::exit_status e = router::wait_child(pid);
    if (e.ended) reap.pid = -1;
    EXPECT_TRUE(e.exited && e.code == 0) << read_file(log);

    auto blocks = stats_blocks(read_file(log));
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_FALSE(blocks[0][0].rate) << "the first print has no earlier one";
    double responses = 0;
    for (size_t b = 1; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].size(), 24u);
        // Every rate is its change over the same interval: at least the 2 s asked for, longer on a loaded
        // machine. The counter that changed most gives the interval.
        std::vector<double> change(24);
        size_t most = 0;
        for (size_t n = 0; n < 24; ++n) {
            ASSERT_TRUE(blocks[b][n].rate) << blocks[b][n].label;
            change[n] = double(blocks[b][n].value) - blocks[b - 1][n].value;
            if (change[n] > change[most]) most = n;
        }
        double interval = change[most] > 0 ? change[most] / *blocks[b][most].rate : 2;
        EXPECT_GE(interval, 1.99) << blocks[b][most].label;
        for (size_t n = 0; n < 24; ++n)
            EXPECT_NEAR(*blocks[b][n].rate, change[n] / interval, 0.011 + 0.01 * change[n])
                << blocks[b][n].label;
        responses += change[22];
    }
    EXPECT_EQ(blocks[0][22].value + responses, 5u) << read_file(log);
}

// Before the daemon has ever run the router has no block: status 1 and a sentence that says so; a
// --binary that does not exist says that instead.
TEST_F(Tools, StatsWithoutBlockFailsClearly) {
    simtest::start_options held{.settings = settings(proto::tcp), .hold = true};
    SIM_START(r_, held);
    run_result none = run_tool(r_, {QELVAR_STATS_PATH}, "stats.log");
    EXPECT_TRUE(none.status.exited && none.status.code == 1) << none.output;
    EXPECT_NE(none.output.find("no statistics block for /opt/qelvar/bin/qelvard"), std::string::npos)
        << none.output;
    run_result other = run_tool(r_, {QELVAR_STATS_PATH, "--binary", "/opt/qelvar/bin/none"}, "other.log");
    EXPECT_TRUE(other.status.exited && other.status.code == 1) << other.output;
    EXPECT_NE(other.output.find("/opt/qelvar/bin/none: No such file"), std::string::npos) << other.output;
    ASSERT_TRUE(r_.release());
}

class Probe : public Tools, public testing::WithParamInterface<proto> {};

// integrity prints every point of the router decoded, and the events of the enabled input.
TEST_P(Probe, IntegrityPrintsEveryPointDecoded) {
    ASSERT_NO_FATAL_FAILURE(start(
        GetParam(), "MOD_QELVAR_BIN1_ENABLED=1\nMOD_QELVAR_BIN1_CLASS=1\nMOD_QELVAR_CONFIRM_TIMEOUT=5\n"));
    if (IsSkipped()) return;
    // The worker samples once a second: poll until the input is served (the worker has taken its first
    // reading), change it, and poll until the event of the change is there.
    int n = 0;
    auto poll_until = [&](const char* text) {
        run_result res;
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        while (res.output.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            res = probe({"integrity"}, "integrity-" + std::to_string(n++) + ".log");
        return res;
    };
    ASSERT_NE(poll_until("binary input 1: 0, flags 01 ONLINE").output.find("flags 01 ONLINE"),
              std::string::npos);
    r_.set_gpio("bin1", 1);
    run_result res = poll_until("binary input event 1");
    ASSERT_TRUE(res.status.exited && res.status.code == 0) << res.output;
    const char* lines[] = {
        "READ class 1, 2, 3, 0: IIN 0080 DEVICE_RESTART\n",  // the response carries the class 1 event
        "g1v2 binary input 1: 1, flags 81 ONLINE\n",
        "g1v2 binary input 0: 0, flags 00\n",
        "g10v2 binary output 1: 0, flags 00\n",
        "g30v1 analog input 4: ",
        "g20v1 counter 0: 1000, flags 00\n",
    };
    for (const char* l : lines)
        EXPECT_NE(res.output.find(l), std::string::npos) << l << " in\n" << res.output;
    EXPECT_TRUE(std::regex_search(
        res.output,
        std::regex(
            R"(g2v2 binary input event 1: 1, flags 81 ONLINE, at 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC)")))
        << res.output;
    EXPECT_EQ(std::count(res.output.begin(), res.output.end(), '\n'), 1 + 4 + 2 + 5 + 5 + 1) << res.output;
    // The probe confirmed the events: the next poll has none.
    run_result events = probe({"events"}, "events.log");
    EXPECT_TRUE(events.status.exited && events.status.code == 0) << events.output;
    EXPECT_NE(events.output.find("READ class 1, 2, 3: IIN 0080 DEVICE_RESTART\nno objects\n"),
              std::string::npos)
        << events.output;
}

// --json: one JSON object a line that a script's parser takes, with the same points as the text.
TEST_P(Probe, JsonLinesParse) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), "MOD_QELVAR_BIN1_ENABLED=1\nMOD_QELVAR_BOUT0_ENABLED=1\n"));
    if (IsSkipped()) return;
    run_result res = probe({"--json", "integrity"}, "integrity.json");
    ASSERT_TRUE(res.status.exited && res.status.code == 0) << res.output;
    EXPECT_EQ(std::count(res.output.begin(), res.output.end(), '\n'), 1) << res.output;
    EXPECT_EQ(res.output.rfind("{\"request\":\"READ class 1, 2, 3, 0\",\"iin\":", 0), 0u) << res.output;
    std::ofstream(r_.state_dir() + "/probe.json") << res.output;
    run_result parsed = run_tool(r_,
                                 {"/usr/bin/python3", "-c",
                                  "import json,sys; r=json.load(open(sys.argv[1])); "
                                  "print(len(r['objects']), sorted({(o['group'], o['index']) for o in "
                                  "r['objects']} & {(1, 1), (10, 0)}))",
                                  r_.state_dir() + "/probe.json"},
                                 "parsed.log");
    EXPECT_TRUE(parsed.status.exited && parsed.status.code == 0) << parsed.output;
    EXPECT_EQ(parsed.output, "16 [(1, 1), (10, 0)]\n");
}

// latch drives the output through SELECT and OPERATE and prints both echoes.
TEST_P(Probe, LatchOperatesTheOutput) {
    ASSERT_NO_FATAL_FAILURE(
        start(GetParam(),
              "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT0_MODIFIABLE=1\nMOD_QELVAR_SBO_TIMEOUT=10\n"));
    if (IsSkipped()) return;
    run_result on = probe({"latch", "0", "on"});
    ASSERT_TRUE(on.status.exited && on.status.code == 0) << on.output;
    EXPECT_NE(
        on.output.find(
            "SELECT: IIN 0080 DEVICE_RESTART\ng12v1 control relay output block 0: code 03, status 0 SUCCESS\n"
            "OPERATE: IIN 0080 DEVICE_RESTART\ng12v1 control relay output block 0: code 03, status 0 "
            "SUCCESS\n"),
        std::string::npos)
        << on.output;
    EXPECT_EQ(r_.gpio("out0"), 1);
    run_result off = probe({"latch", "0", "off"}, "off.log");
    ASSERT_TRUE(off.status.exited && off.status.code == 0) << off.output;
    EXPECT_EQ(r_.gpio("out0"), 0);
    // Index 2 does not exist: the SELECT is refused and nothing is operated.
    run_result bad = probe({"latch", "2", "on"}, "bad.log");
    EXPECT_TRUE(bad.status.exited && bad.status.code == 1) << bad.output;
    EXPECT_NE(bad.output.find("PARAMETER_ERROR"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("nothing operated"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("OPERATE:"), std::string::npos) << bad.output;
}

// time writes this machine's clock: the router's date tool gets it and NEED_TIME clears.
TEST_P(Probe, TimeSetsTheRoutersClock) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), "MOD_QELVAR_TIME_SYNC=1\n"));
    if (IsSkipped()) return;
    run_result res = probe({"time"});
    ASSERT_TRUE(res.status.exited && res.status.code == 0) << res.output;
    EXPECT_TRUE(std::regex_search(
        res.output,
        std::regex(R"(wrote 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC\nWRITE: IIN 0080 DEVICE_RESTART\n)")))
        << res.output;
    ASSERT_TRUE(r_.wait_log("Time synchronized from DNP3 Master"));
    std::vector<std::string> date = r_.tool_calls("date");
    ASSERT_EQ(date.size(), 1u);
    EXPECT_EQ(date[0].rfind("-u ", 0), 0u) << date[0];
}

INSTANTIATE_TEST_SUITE_P(Transports, Probe, testing::Values(proto::tcp, proto::udp),
                         [](const testing::TestParamInfo<proto>& i) { return proto_name(i.param); });

// An outstation at another address does not answer: status 1 and a hint at the addresses; the
// counters command reads the block of the router it runs on.
TEST_F(Tools, ProbeReportsSilenceAndReadsTheCounters) {
    ASSERT_NO_FATAL_FAILURE(start(proto::tcp));
    if (IsSkipped()) return;
    run_result silent = probe({"--address", "11", "--timeout", "1", "integrity"});
    EXPECT_TRUE(silent.status.exited && silent.status.code == 1) << silent.output;
    EXPECT_NE(silent.output.find("no response before the deadline"), std::string::npos) << silent.output;
    EXPECT_NE(silent.output.find("outstation 11, master 1: check --address and --master"), std::string::npos)
        << silent.output;

    run_result c = probe({"counters"}, "counters.log");
    ASSERT_TRUE(c.status.exited && c.status.code == 0) << c.output;
    auto blocks = stats_blocks(c.output);
    ASSERT_EQ(blocks.size(), 1u) << c.output;
    ASSERT_EQ(blocks[0].size(), 24u);
    // The frame to address 11 reached the link layer and went to the router, which has no route.
    EXPECT_EQ(find(blocks[0], "Rx Frames")->value, 1u) << c.output;
    EXPECT_EQ(find(blocks[0], "Tx Response")->value, 0u) << c.output;
}

}  // namespace

namespace {

using namespace stacktest;
using simtest::router;

// ---- qelvar-settings against the daemon ----

// The router's settings file: the daemon either starts on the master's port or stops with its
// refusals; qelvar-settings, run on the same router and file, must tell the same.
struct agree_case {
    const char* name;
    std::string settings;
    bool starts;
    proto p = proto::tcp;  // the master link of a daemon that starts
};

const std::string kOwnPort =
    "MOD_QELVAR_ROUTE1_ADDRESS=20\nMOD_QELVAR_ROUTE1_CONNID=2\nMOD_QELVAR_RCONN1_PORT=20000\n";
const std::string kLong = std::string(66000, '#') + "\n";

const agree_case kAgree[] = {
    {"plain", settings(proto::tcp, "MOD_QELVAR_MASTER_IPADDR=127.0.0.1\n"), true},
    {"master_ipaddr_three_parts", settings(proto::tcp, "MOD_QELVAR_MASTER_IPADDR=1.2.3\n"), false},
    {"master_ipaddr_host_name", settings(proto::tcp, "MOD_QELVAR_MASTER_IPADDR=host.example\n"), false},
    {"keepalive_beyond_the_system",
     settings(proto::tcp,
              "MOD_QELVAR_KEEPALIVE_PROBES=200\nMOD_QELVAR_KEEPALIVE_TIME=40000\nMOD_QELVAR_KEEPALIVE_INTVL="
              "40000\n"),
     false},
    {"log_level_x", settings(proto::tcp, "MOD_QELVAR_LOG_LEVEL=x\n"), false},
    {"key_in_lower_case", "mod_qelvar_port=70000\n" + settings(proto::tcp), false},
    {"first_definition_counts", settings(proto::tcp, "MOD_QELVAR_PORT=70000\n"), true},
    {"byte_order_mark", "\xEF\xBB\xBFMOD_QELVAR_ADDR=-1\n" + settings(proto::tcp), false},
    {"beyond_64_kibibytes", settings(proto::tcp, kLong + "MOD_QELVAR_ADDR=-1\n"), true},
    {"counter_steps",
     settings(proto::tcp, "MOD_QELVAR_COUNTER0_LIMIT=0\nMOD_QELVAR_COUNTER1_LIMIT=2147483647\n"), true},
    {"counter_steps_beyond",
     settings(proto::tcp,
              "MOD_QELVAR_COUNTER0_LIMIT=2147483648\nMOD_QELVAR_COUNTER1_LIMIT=-1\n"
              "MOD_QELVAR_COUNTER2_LIMIT=3000000000\n"),
     false},
    {"timeouts_of_an_hour",
     settings(proto::tcp, "MOD_QELVAR_CONFIRM_TIMEOUT=3600\nMOD_QELVAR_SBO_TIMEOUT=3600\n"), true},
    {"timeouts_beyond",
     settings(proto::tcp,
              "MOD_QELVAR_CONFIRM_TIMEOUT=-1\nMOD_QELVAR_SBO_TIMEOUT=-1\nMOD_QELVAR_RESEND_DELAY=3601\n"),
     false},
    {"route_to_own_tcp_port", settings(proto::tcp, kOwnPort + "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1\n"), false},
    {"route_to_own_udp_port",
     settings(proto::udp, kOwnPort + "MOD_QELVAR_RCONN1_TYPE=1\nMOD_QELVAR_RCONN1_IPADDR=0.0.0.0\n"), false},
    {"route_to_udp_beside_tcp_master",
     settings(proto::tcp, kOwnPort + "MOD_QELVAR_RCONN1_TYPE=1\nMOD_QELVAR_RCONN1_IPADDR=127.0.0.1\n"), true},
    {"dial_out_beyond",
     settings(proto::tcp,
              "MOD_QELVAR_DIAL_HOST=scada example\nMOD_QELVAR_DIAL_PORT=65536\nMOD_QELVAR_DIAL_BACKOFF_MAX="
              "3601\n"),
     false},
    {"dial_out_over_udp", settings(proto::udp, "MOD_QELVAR_DIAL_HOST=127.0.0.1\n"), false},
    {"tls_without_its_files", settings(proto::tcp, "MOD_QELVAR_TLS=1\n"), false},
    {"tls_over_udp_with_a_bad_pin",
     settings(proto::udp,
              "MOD_QELVAR_TLS=2\nMOD_QELVAR_TLS_CERT=c\nMOD_QELVAR_TLS_KEY=k\nMOD_QELVAR_TLS_CA=a\n"
              "MOD_QELVAR_TLS_PEER_SHA256=ab:cd\n"),
     false},
    // A key file that every user may read.
    {"tls_key_open_to_every_user",
     settings(proto::tcp,
              "MOD_QELVAR_TLS=1\nMOD_QELVAR_TLS_CERT=/etc/passwd\nMOD_QELVAR_TLS_KEY=/etc/passwd\n"
              "MOD_QELVAR_TLS_CA=/etc/passwd\n"),
     false},
};

class SettingsAgree : public testing::TestWithParam<agree_case> {};

// The refusals in a checker's output ("FILE:LINE: error: MESSAGE", without LINE for a key the file
// lacks), sorted.
std::vector<std::string> checker_refusals(const std::string& out) {
    static const std::regex error(R"(^/opt/qelvar/etc/settings(?::\d+)?: error: (.*)$)");
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, error)) v.push_back(m[1]);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The daemon's refusals so far, sorted.
std::vector<std::string> daemon_refusals(const router& r, pid_t pid) {
    std::vector<std::string> v;
    for (const simtest::log_line& l : r.logs())
        if (l.pid == pid && l.level == LOG_ERR && l.text.find(" refused: ") != std::string::npos)
            v.push_back(l.text);
    std::sort(v.begin(), v.end());
    return v;
}

TEST_P(SettingsAgree, CheckerRefusesExactlyWhatStopsTheDaemon) {
    const agree_case& c = GetParam();
    router r;
    SIM_START(r, (simtest::start_options{.settings = c.settings, .hold = true}));
    run_result check = run_tool(r, {QELVAR_SETTINGS_PATH}, "settings.log");
    ASSERT_TRUE(check.status.exited) << check.output;
    const std::vector<std::string> refused = checker_refusals(check.output);

    // Started by the test, so that the router outlives a daemon that stops.
    pid_t d = r.spawn_inside(simtest::daemon_command());
    if (c.starts) {
        EXPECT_TRUE(wait_bound(r, c.p)) << r.log_text();
        EXPECT_FALSE(router::wait_child(d, 0ms).ended) << r.log_text();
        kill(d, SIGTERM);
        router::wait_child(d);
        EXPECT_NE(check.status.code, 3) << check.output;
    } else {
        simtest::exit_status e = router::wait_child(d);
        ASSERT_TRUE(e.ended && e.exited) << r.log_text();
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(check.status.code, 3) << check.output;
        // The daemon's last messages may still be on their way to the log.
        ASSERT_FALSE(refused.empty()) << check.output;
        r.wait_log(refused.back());
    }
    EXPECT_EQ(daemon_refusals(r, d), refused) << check.output << r.log_text();
    const bool cut = r.log_count("only its first 65536 bytes are read", LOG_WARNING) != 0;
    EXPECT_EQ(check.output.find("the daemon reads only the first 65536 bytes") != std::string::npos, cut)
        << check.output;
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsAgree, testing::ValuesIn(kAgree),
                         [](const testing::TestParamInfo<agree_case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
