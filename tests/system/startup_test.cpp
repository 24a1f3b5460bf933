// Start-up of the real daemon in the simulated router: log, FIFOs, statistics block, failures, exports.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tests/system/sim_fixture.h"

namespace {

using simtest::log_line;
using simtest::router;
using simtest::start_options;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/opt/qelvar/bin/qelvard";

// In creation order.
const char* const kFifos[9] = {"comm_dl", "dl_tf",   "tf_app",    "obj_app",  "app_tf",
                               "tf_dl",   "dl_comm", "dl_router", "router_dl"};

std::string fifo_path(const char* name) { return std::string("/run/qelvar/") + name + ".fifo"; }

// The messages of one process, as "level text".
std::vector<std::string> messages_of(const router& r, int pid) {
    static const char* const level[8] = {"emerg",   "alert",  "crit", "err",
                                         "warning", "notice", "info", "debug"};
    std::vector<std::string> v;
    for (const log_line& l : r.logs())
        if (l.pid == pid) v.push_back(std::string(l.level >= 0 ? level[l.level] : "?") + " " + l.text);
    return v;
}

std::vector<std::string> pipe_failure(const char* error) {
    return {"notice started", std::string("err module_init_pipes - cannot create fifo: ") + error,
            "err init pipes failed"};
}

bool all_zero(const simtest::stats_segment& s) {
    return std::all_of(s.bytes.begin(), s.bytes.end(), [](uint8_t b) { return b == 0; });
}

// The statistics block once the daemon has zeroed it, which is its last step before the layers.
std::optional<simtest::stats_segment> zeroed_stats(router& r) {
    std::optional<simtest::stats_segment> s;
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (!(s = r.read_stats()) || !all_zero(*s)) {
        if (std::chrono::steady_clock::now() >= end) return s;
        std::this_thread::sleep_for(10ms);
    }
    return s;
}

struct start_case {
    const char* name;
    bool settings_file;
    // REQUEST LINK STATUS from the master and the LINK STATUS that answers it: without a settings file
    // both link addresses are 0.
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

class NormalStart : public testing::TestWithParam<start_case> {};

TEST_P(NormalStart, LogsStartedCreatesFifosZeroesStatsAndKeepsRunning) {
    router r;
    start_options o;
    o.settings_file = GetParam().settings_file;
    o.settings = "MOD_QELVAR_PORT=20000\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\n";
    SIM_START(r, o);

    auto started = r.wait_log("started");
    ASSERT_TRUE(started) << r.log_text();
    EXPECT_EQ(started->text, "started");
    EXPECT_EQ(started->level, LOG_NOTICE);
    EXPECT_EQ(started->facility, LOG_DAEMON);
    EXPECT_EQ(started->ident, "qelvar");
    EXPECT_EQ(started->pid, r.daemon_pid());

    auto stats = zeroed_stats(r);
    ASSERT_TRUE(stats) << "no statistics segment under the key of " << kDaemon << "\n" << r.log_text();
    EXPECT_TRUE(all_zero(*stats));
    EXPECT_EQ(stats->size, 96u);
    EXPECT_EQ(stats->mode, 0600u);
    EXPECT_GE(stats->nattch, 1u) << "the daemon does not hold the segment";

    for (const char* f : kFifos) {
        auto mode = r.file_mode(fifo_path(f));
        ASSERT_TRUE(mode) << fifo_path(f) << " missing";
        EXPECT_TRUE(S_ISFIFO(*mode)) << f;
        EXPECT_EQ(*mode & 07777, 0600u) << f;
    }

    // A master is served on TCP port 20000.
    int m = r.connect_tcp(20000);
    ASSERT_GE(m, 0) << r.log_text();
    timeval limit{10, 0};
    setsockopt(m, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::vector<uint8_t>& request = GetParam().request;
    ASSERT_EQ(send(m, request.data(), request.size(), 0), ssize_t(request.size()));
    std::vector<uint8_t> reply(GetParam().reply.size());
    size_t got = 0;
    for (ssize_t n; got < reply.size() && (n = recv(m, reply.data() + got, reply.size() - got, 0)) > 0;)
        got += size_t(n);
    EXPECT_EQ(reply, GetParam().reply);
    close(m);

    EXPECT_FALSE(r.wait_exit(300ms).ended) << r.log_text();
    for (const log_line& l : r.logs()) EXPECT_GT(l.level, LOG_ERR) << l.text;

    // No signal handling: a termination request ends the daemon at once.
    r.stop();
    auto e = r.wait_exit();
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.signal, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, NormalStart,
    testing::Values(start_case{"with_settings",
                               true,
                               {0x05, 0x64, 0x05, 0xC9, 0x0A, 0x00, 0x01, 0x00, 0xFE, 0xDA},
                               {0x05, 0x64, 0x05, 0x0B, 0x01, 0x00, 0x0A, 0x00, 0x6D, 0xED}},
                    start_case{"without_settings",
                               false,
                               {0x05, 0x64, 0x05, 0xC9, 0x00, 0x00, 0x00, 0x00, 0x36, 0x4C},
                               {0x05, 0x64, 0x05, 0x0B, 0x00, 0x00, 0x00, 0x00, 0xF4, 0x5B}}),
    [](const testing::TestParamInfo<start_case>& i) { return std::string(i.param.name); });

TEST(Startup, ReusesAndZeroesTheStatisticsSegmentOfAnEarlierRun) {
    router r;
    start_options o;
    o.hold = true;
    SIM_START(r, o);
    int id = r.create_stats(0xA5);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(r.release());

    auto stats = zeroed_stats(r);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(all_zero(*stats)) << r.log_text();
    EXPECT_EQ(stats->shmid, id) << "a new segment instead of the earlier one";
}

TEST(Startup, SecondStartFailsOnTheFirstRunsFifosBeforeTouchingAnything) {
    router r;
    SIM_START(r, start_options{});
    ASSERT_TRUE(zeroed_stats(r)) << r.log_text();
    // Marks the segment, so that a second start which got as far as the statistics would show.
    ASSERT_GE(r.create_stats(0x5A), 0);

    pid_t second = r.spawn_inside(simtest::daemon_command());
    auto e = router::wait_child(second);
    ASSERT_TRUE(e.ended);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 1);
    // Its messages may still be on their way to the log when it has ended.
    EXPECT_TRUE(r.wait_log("init pipes failed"));
    EXPECT_EQ(messages_of(r, second), pipe_failure("File exists")) << r.log_text();

    auto stats = r.read_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->bytes[0], 0x5A);
    EXPECT_TRUE(r.running()) << "the first daemon ended";
}

TEST(Startup, FailsWithoutTheFifoDirectory) {
    router r;
    start_options o;
    o.run_dir = false;
    SIM_START(r, o);
    auto e = r.wait_exit();
    ASSERT_TRUE(e.ended);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(messages_of(r, r.daemon_pid()), pipe_failure("No such file or directory")) << r.log_text();
}

// Started by hand on a terminal (here the pseudo-terminal of script(1)), the daemon says there why it
// stops, even where no syslog daemon would show it.
TEST(Startup, ByHandOnATerminalSaysWhyItStops) {
    SIM_REQUIRE_TOOL("script");
    router r;
    start_options o;
    o.run_dir = false;
    o.hold = true;
    SIM_START(r, o);
    pid_t d =
        r.spawn_inside({"/usr/bin/script", "-qec", "/opt/qelvar/bin/qelvard", "/dev/null"}, "terminal.log");
    auto e = router::wait_child(d);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1);
    std::ifstream f(r.state_dir() + "/terminal.log");
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("qelvar"), std::string::npos) << out;
    EXPECT_NE(out.find("init pipes failed"), std::string::npos) << out;
    ASSERT_TRUE(r.release());
}

// A FIFO left over from an earlier run stops the creation there: the ones before it in the creation
// order are made, the ones after it are not.
class StaleFifo : public testing::TestWithParam<int> {};

TEST_P(StaleFifo, StopsCreationAtThatFifo) {
    router r;
    start_options o;
    o.hold = true;  // the test starts the daemon itself, so that the router outlives it
    SIM_START(r, o);
    const int stale = GetParam();
    ASSERT_TRUE(r.make_fifo(fifo_path(kFifos[stale]), 0600));

    pid_t d = r.spawn_inside(simtest::daemon_command());
    auto e = router::wait_child(d);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1);
    EXPECT_TRUE(r.wait_log("init pipes failed"));
    EXPECT_EQ(messages_of(r, d), pipe_failure("File exists")) << r.log_text();
    for (int i = 0; i < 9; ++i) {
        auto mode = r.file_mode(fifo_path(kFifos[i]));
        if (i <= stale)
            EXPECT_TRUE(mode && S_ISFIFO(*mode)) << kFifos[i] << " missing";
        else
            EXPECT_FALSE(mode) << kFifos[i] << " created after the failure";
    }
}

INSTANTIATE_TEST_SUITE_P(Startup, StaleFifo, testing::Range(0, 9),
                         [](const testing::TestParamInfo<int>& i) { return std::string(kFifos[i.param]); });

// Settings the daemon cannot honour stop it before any layer starts, with a message naming the key and
// the value, or the path that is no regular file.
struct refused_case {
    const char* name;
    std::string settings;  // empty: a FIFO at the settings path
    std::string message;
};

class RefusedSettings : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedSettings, EndStartUpWithExitStatusOne) {
    router r;
    start_options o;
    o.settings = GetParam().settings;
    o.settings_file = !GetParam().settings.empty();
    o.hold = true;
    SIM_START(r, o);
    if (GetParam().settings.empty()) ASSERT_TRUE(r.make_fifo("/opt/qelvar/etc/settings", 0600));
    ASSERT_TRUE(r.release());
    auto e = r.wait_exit();
    ASSERT_TRUE(e.ended) << "still running\n" << r.log_text();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(messages_of(r, r.daemon_pid()),
              (std::vector<std::string>{"notice started", "err " + GetParam().message}))
        << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Startup, RefusedSettings,
    testing::Values(refused_case{"port_70000", "MOD_QELVAR_PORT=70000\n",
                                 "MOD_QELVAR_PORT=70000 refused: a port is at most 65535"},
                    refused_case{
                        "addr_minus_1", "MOD_QELVAR_ADDR=-1\n",
                        "MOD_QELVAR_ADDR=-1 refused: link addresses 0xFFF0 and above are reserved or "
                        "broadcast"},
                    refused_case{"fifo_at_settings_path", "",
                                 "settings file /opt/qelvar/etc/settings is not a regular file"}),
    [](const testing::TestParamInfo<refused_case>& i) { return std::string(i.param.name); });

// Only the first 64 KiB of the settings are read: a key beyond them is not seen, and the log says so.
TEST(Startup, SettingsBeyondSixtyFourKibibytesAreNotRead) {
    std::string text;
    while (text.size() < 66000) text += "# " + std::string(77, '-') + "\n";
    text += "MOD_QELVAR_ADDR=-1\n";  // refused, were it read
    router r;
    SIM_START(r, start_options{.settings = text});
    auto note = r.wait_log("settings file /opt/qelvar/etc/settings: only its first 65536 bytes are read");
    ASSERT_TRUE(note) << r.log_text();
    EXPECT_EQ(note->level, LOG_WARNING);
    EXPECT_FALSE(r.wait_exit(300ms).ended) << r.log_text();
}

// The daemon keeps its threads on one processor, but the tools it runs may use every processor it was
// started with.
TEST(Startup, ChildProcessesRunOnEveryProcessor) {
    std::string mine;
    std::ifstream self("/proc/self/status");
    for (std::string line; std::getline(self, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) mine = line.substr(line.find_first_not_of(" \t", 18));
    ASSERT_FALSE(mine.empty());
    router r;
    SIM_START(r, start_options{.settings = "MOD_QELVAR_ANALOG2_ENABLED=1\n"});
    const std::string path = r.state_dir() + "/tools/status.affinity";
    std::string recorded;
    for (auto end = std::chrono::steady_clock::now() + simtest::kWait;
         recorded.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        std::ifstream(path) >> recorded;
    }
    EXPECT_EQ(recorded, mine) << "the status tool's processors";
    std::string daemon;
    std::ifstream d("/proc/" + std::to_string(r.daemon_pid()) + "/status");
    for (std::string line; std::getline(d, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) daemon = line;
    EXPECT_EQ(daemon.find(','), std::string::npos) << "the daemon itself stays on one processor: " << daemon;
    EXPECT_EQ(daemon.find('-'), std::string::npos) << daemon;
}

// The names other programs on the router find in the daemon's dynamic symbol table.
const char* const kExports[] = {
    // process and configuration
    "stats",
    // master connection
    "socket_listen",
    "socket_tcp",
    "socket_udp",
    "sin_addr",
    "hostip",
    "hostport",
    // link layer
    "crcTable",
    // point database
    "input_values",
    "class",
    "object_ctrl",
    // device data sources
    "obj_bin_inputs_table",
    "obj_bin_outputs_table",
    "obj_analog_inputs_table",
    "obj_counters_table",
    "hw_has_bin_functions",
    "hw_has_bout_functions",
    "hw_has_analog_functions",
    "hw_has_counter_functions",
    "um_gpio_set_out0",
    "um_gpio_set_out1",
    "um_gpio_get_out0",
    "um_gpio_get_out1",
    // thread identifiers
    "comm_datalink_id",
    "datalink_comm_id",
    "datalink_to_transport_id",
    "transport_to_datalink_id",
    "transport_to_application_id",
    "application_to_transport_id",
    "application_id",
    "application_unsol_id",
    "worker_id",
    "router_targets_id",
    "targets_router_id",
};

TEST(Exports, DynamicSymbolTableHoldsExactlyTheExportedNames) {
    SIM_REQUIRE_TOOL("nm");
    std::string cmd = std::string("nm -D --defined-only ") + simtest::qelvard_path();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::set<std::string> found;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char name[400];
        // "ADDRESS TYPE NAME"; names beginning with '_' and data_start belong to the C library's start
        // files, the compiler runtime and the C++ standard library.
        if (sscanf(line, "%*s %*s %399s", name) == 1 && name[0] != '_' && strcmp(name, "data_start") != 0)
            found.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    std::string missing, extra;
    for (const char* n : kExports)
        if (!found.erase(n)) missing += std::string(" ") + n;
    for (const std::string& n : found) extra += " " + n;
    EXPECT_EQ(missing, "") << "not exported";
    EXPECT_EQ(extra, "") << "exported but not meant to be";
}

// The C++ runtime library would be most of the daemon's resident memory; a function's static with a
// constructor, an exception or std::mutex would pull it in.
TEST(Exports, NoCxxRuntimeLibraryIsNeeded) {
    SIM_REQUIRE_TOOL("nm");
    std::string cmd = std::string("nm -D --undefined-only ") + simtest::qelvard_path();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string runtime;
    char line[512];
    while (fgets(line, sizeof line, p))
        if (strstr(line, "@GLIBCXX") || strstr(line, "@CXXABI")) runtime += line;
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(runtime, "") << "symbols of the C++ runtime";
}

}  // namespace
