// Operating the real daemon: its command line, its log level, and the service definitions (the init
// script under busybox sh, the systemd unit's commands) run in the simulated router.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using simtest::log_line;
using simtest::router;
using simtest::start_options;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/opt/qelvar/bin/qelvard";
constexpr const char* kPidFile = "/run/qelvard.pid";
const char* const kFifos[9] = {"comm_dl", "dl_tf",   "tf_app",    "obj_app",  "app_tf",
                               "tf_dl",   "dl_comm", "dl_router", "router_dl"};

std::string fifo_path(const char* name) { return std::string("/run/qelvar/") + name + ".fifo"; }

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The program's path on PATH, or empty.
std::string find_program(const char* name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

// The texts of one process's messages.
std::vector<std::string> texts_of(const router& r, int pid) {
    std::vector<std::string> v;
    for (const log_line& l : r.logs())
        if (l.pid == pid) v.push_back(l.text);
    return v;
}

bool process_ended(int pid) {
    // A zombie has ended too: nothing may reap it soon (its parent, the script, is gone).
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

bool wait_ended(int pid) {
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A command run to its end inside the router: its exit status and its output.
struct run_result {
    int code;
    std::string out;
};

run_result run_in(router& r, const std::vector<std::string>& argv) {
    static int runs = 0;
    std::string name = "run" + std::to_string(++runs) + ".log";
    pid_t p = r.spawn_inside(argv, name.c_str());
    simtest::exit_status e = router::wait_child(p);
    if (!e.ended) kill(p, SIGKILL);
    return {e.ended && e.exited ? e.code : -1, read_file(r.state_dir() + "/" + name)};
}

// ---- Command line ----

struct argv_case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;  // what standard output begins with
    std::string err;  // what standard error begins with
};

const argv_case argv_cases[] = {
    {"version", {"--version"}, 0, std::string("qelvard ") + QELVAR_VERSION + "\n", ""},
    {"help", {"--help"}, 0, "usage: qelvard", ""},
    {"short_help", {"-h"}, 2, "", "usage: qelvard"},
    {"two_options", {"--version", "--help"}, 2, "", "usage: qelvard"},
    {"word", {"start"}, 2, "", "usage: qelvard"},
    {"empty", {""}, 2, "", "usage: qelvard"},
};

class CommandLine : public testing::TestWithParam<argv_case> {};

// Next to a running daemon, as an integrator tries it: the answer comes without a second daemon.
TEST_P(CommandLine, AnswersWithoutStarting) {
    router r;
    SIM_START(r, start_options{});
    ASSERT_TRUE(r.wait_log("started")) << r.log_text();
    std::string out = r.state_dir() + "/cmd.out", err = r.state_dir() + "/cmd.err";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out + " 2>" + err};
    for (const std::string& a : simtest::daemon_command()) argv.push_back(a);
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    pid_t p = r.spawn_inside(argv);
    simtest::exit_status e = router::wait_child(p);
    ASSERT_TRUE(e.ended && e.exited);
    EXPECT_EQ(e.code, GetParam().code);
    std::string got_out = read_file(out), got_err = read_file(err);
    EXPECT_EQ(got_out.substr(0, GetParam().out.size()), GetParam().out) << got_out;
    EXPECT_EQ(got_out.empty(), GetParam().out.empty()) << got_out;
    EXPECT_EQ(got_err.substr(0, GetParam().err.size()), GetParam().err) << got_err;
    EXPECT_EQ(got_err.empty(), GetParam().err.empty()) << got_err;
    if (GetParam().args[0] == "--help") {
        for (const char* named : {"/opt/qelvar/etc/settings", "qelvar-stats", "qelvar-settings", "README"})
            EXPECT_NE(got_out.find(named), std::string::npos) << named << " not named:\n" << got_out;
    }
    // It neither logged nor touched the running daemon's FIFOs.
    EXPECT_TRUE(texts_of(r, p).empty()) << r.log_text();
    EXPECT_TRUE(r.running());
    r.stop();
    ASSERT_TRUE(r.wait_exit().ended);
    EXPECT_EQ(texts_of(r, r.daemon_pid()).front(), "started");
    int started = 0;
    for (const log_line& l : r.logs()) started += l.text == "started";
    EXPECT_EQ(started, 1) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(Service, CommandLine, testing::ValuesIn(argv_cases),
                         [](const testing::TestParamInfo<argv_case>& i) {
                             return std::string(i.param.name);
                         });

// ---- Log level ----

struct level_case {
    const char* name;
    const char* setting;  // the MOD_QELVAR_LOG_LEVEL line, or nothing
    int highest;          // the highest level expected among the messages after the start
};

const level_case level_cases[] = {
    {"absent", "", LOG_DEBUG},
    {"empty", "MOD_QELVAR_LOG_LEVEL=\n", LOG_DEBUG},
    {"info", "MOD_QELVAR_LOG_LEVEL=6\n", LOG_NOTICE},  // nothing comes at info level here
    {"warning", "mod_qelvar_log_level=\"4\"\n", -1},
    {"emergencies_only", "MOD_QELVAR_LOG_LEVEL=0\n", -1},
};

class LogLevel : public testing::TestWithParam<level_case> {};

// A connection (notice) and two integrity polls, then the messages. The debug trace of a request's
// function code is written within about 10 ms of its response, by a thread off the request's path.
TEST_P(LogLevel, DropsTheMessagesAboveIt) {
    router r;
    SIM_START(r, start_options{.settings = stacktest::settings(stacktest::proto::tcp, GetParam().setting)});
    ASSERT_TRUE(stacktest::wait_bound(r, stacktest::proto::tcp)) << r.log_text();
    {
        auto m = stacktest::attach(r, stacktest::proto::tcp);
        ASSERT_TRUE(m);
        for (int poll = 0; poll < 2; ++poll) {
            master::Response resp = m->exchange(master::read_class({1, 2, 3, 0}), simtest::kWait);
            EXPECT_EQ(resp.function, 0x81);  // RESPONSE
        }
    }
    if (GetParam().highest == LOG_DEBUG)
        EXPECT_TRUE(r.wait_log("requested function READ", LOG_DEBUG)) << r.log_text();
    r.stop();  // the daemon's end waits for its last messages
    ASSERT_TRUE(r.wait_exit().ended);

    std::vector<log_line> logs = r.logs();
    ASSERT_GE(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "started");
    size_t first = 1;
    int highest = -1;
    if (GetParam().highest < LOG_DEBUG) {
        // The level in force is named once, before the mask applies.
        ASSERT_GE(logs.size(), 2u) << r.log_text();
        EXPECT_EQ(logs[1].level, LOG_NOTICE);
        EXPECT_EQ(logs[1].text.find("log level "), 0u) << logs[1].text;
        first = 2;
    }
    for (size_t i = first; i < logs.size(); ++i) highest = std::max(highest, logs[i].level);
    EXPECT_EQ(highest, GetParam().highest) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(Service, LogLevel, testing::ValuesIn(level_cases),
                         [](const testing::TestParamInfo<level_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(LogLevel, AnythingButALevelStopsTheStart) {
    for (const char* value : {"8", "debug", "5 "}) {
        SCOPED_TRACE(value);
        router r;
        SIM_START(r, start_options{.settings = std::string("MOD_QELVAR_LOG_LEVEL=") + value + "\n"});
        simtest::exit_status e = r.wait_exit();
        ASSERT_TRUE(e.ended);
        EXPECT_EQ(e.code, 1);
        auto l = r.wait_log("MOD_QELVAR_LOG_LEVEL=", LOG_ERR);
        ASSERT_TRUE(l) << r.log_text();
        EXPECT_EQ(l->text, std::string("MOD_QELVAR_LOG_LEVEL=") + value +
                               " refused: a syslog level is one digit 0..7");
    }
}

// ---- The init script under busybox sh ----

// Runs the init script as a router with busybox would: busybox sh with only busybox's applets on PATH,
// with no start-stop-daemon, with busybox's or with dpkg's.
enum class ssd { none, busybox, dpkg };

class InitScript : public testing::TestWithParam<ssd> {
  protected:
    void SetUp() override {
        SIM_REQUIRE_TOOL("busybox");
        busybox_ = find_program("busybox");
        std::string ssd_path = GetParam() == ssd::busybox ? busybox_ : "";
        if (GetParam() == ssd::dpkg) {
            for (const char* p : {"/usr/sbin/start-stop-daemon", "/sbin/start-stop-daemon"})
                if (ssd_path.empty() && access(p, X_OK) == 0) ssd_path = p;
            if (ssd_path.empty()) GTEST_SKIP() << "dpkg's start-stop-daemon is not installed";
        }
        start_options o;
        o.hold = true;  // the script starts the daemon, not the router
        o.settings = settings_;
        SIM_START(r_, o);
        bin_ = r_.state_dir() + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        for (const char* a : {"sh", "cat", "mkdir", "rm", "sleep", "kill"})
            ASSERT_EQ(symlink(busybox_.c_str(), (bin_ + "/" + a).c_str()), 0);
        if (!ssd_path.empty()) ASSERT_EQ(symlink(ssd_path.c_str(), (bin_ + "/start-stop-daemon").c_str()), 0);
    }

    void TearDown() override {
        // Nothing outlives the test, whatever failed: the script's daemons are no children of it.
        // Only a live qelvard: a pid of a daemon that ended may belong to another process by now.
        if (!r_.state_dir().empty()) pid_file();
        for (int pid : pids_)
            if (!process_ended(pid) && read_file("/proc/" + std::to_string(pid) + "/comm") == "qelvard\n")
                kill(pid, SIGKILL);
    }

    run_result init(const char* command) {
        return run_in(r_, {busybox_, "env", "PATH=" + bin_, bin_ + "/sh",
                           QELVAR_SOURCE_DIR "/dist/qelvard.init", command});
    }

    // The pid in the script's pid file, or 0.
    int pid_file() {
        int pid = atoi(read_file(r_.path_inside(kPidFile)).c_str());
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // The daemon of that pid is up: it logged its start and serves a master.
    void expect_serving(int pid) {
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        while (texts_of(r_, pid).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(texts_of(r_, pid).empty()) << r_.log_text();
        EXPECT_EQ(texts_of(r_, pid)[0], "started");
        int m = r_.connect_tcp(20000);
        EXPECT_GE(m, 0) << r_.log_text();
        if (m >= 0) close(m);
    }

    std::string settings_;
    router r_;
    std::string busybox_, bin_;
    std::vector<int> pids_;
};

TEST_P(InitScript, StartsStatusRestartsAfterAKillAndStops) {
    run_result res = init("start");
    ASSERT_EQ(res.code, 0) << res.out;
    int first = pid_file();
    ASSERT_GT(first, 0);
    EXPECT_EQ(res.out, "qelvard started (pid " + std::to_string(first) + ")\n");
    expect_serving(first);

    // A second start leaves the running daemon and its FIFOs alone.
    res = init("start");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "qelvard is already running (pid " + std::to_string(first) + ")\n");
    EXPECT_EQ(pid_file(), first);
    expect_serving(first);

    res = init("status");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "qelvard is running (pid " + std::to_string(first) + ")\n");

    // A crash leaves the FIFOs and the pid file behind.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_ended(first));
    auto mode = r_.file_mode(fifo_path(kFifos[0]));
    ASSERT_TRUE(mode && S_ISFIFO(*mode));
    res = init("status");
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, "qelvard is not running (stale pid file /run/qelvard.pid)\n");

    res = init("start");
    ASSERT_EQ(res.code, 0) << res.out;
    int second = pid_file();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    expect_serving(second);
    EXPECT_EQ(r_.log_text().find("cannot create fifo"), std::string::npos) << r_.log_text();

    res = init("stop");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "qelvard stopped\n");
    EXPECT_TRUE(process_ended(second));
    EXPECT_FALSE(r_.file_mode(kPidFile));
    res = init("status");
    EXPECT_EQ(res.code, 3);
    EXPECT_EQ(res.out, "qelvard is not running\n");
    res = init("stop");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "qelvard is not running\n");
}

TEST_P(InitScript, RestartGivesANewDaemon) {
    ASSERT_EQ(init("start").code, 0);
    int first = pid_file();
    run_result res = init("restart");
    ASSERT_EQ(res.code, 0) << res.out;
    int second = pid_file();
    EXPECT_NE(second, first);
    EXPECT_TRUE(process_ended(first));
    expect_serving(second);
}

// try-restart (the package's upgrade) starts nothing that was stopped and restarts what runs.
TEST_P(InitScript, TryRestartRestartsOnlyARunningDaemon) {
    run_result res = init("try-restart");
    ASSERT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(res.out, "qelvard is not running\n");
    EXPECT_EQ(pid_file(), 0);
    ASSERT_EQ(init("start").code, 0);
    int first = pid_file();
    res = init("try-restart");
    ASSERT_EQ(res.code, 0) << res.out;
    int second = pid_file();
    EXPECT_NE(second, first);
    EXPECT_TRUE(process_ended(first));
    expect_serving(second);
}

// The package's maintainer scripts on a router with this init script: an upgrade restarts the running
// daemon; a removal stops it and removes its statistics block.
TEST_P(InitScript, PackageUpgradeRestartsAndRemovalStopsTheDaemon) {
    std::ofstream(bin_ + "/invoke-rc.d") << "#!" << bin_ << "/sh\nshift\nexec " << bin_
                                         << "/sh " QELVAR_SOURCE_DIR "/dist/qelvard.init \"$@\"\n";
    ASSERT_EQ(chmod((bin_ + "/invoke-rc.d").c_str(), 0755), 0);
    std::ifstream tool(QELVAR_BUILD_DIR "/tools/qelvar-stats", std::ios::binary);
    std::ofstream(r_.path_inside("/opt/qelvar/bin/qelvar-stats"), std::ios::binary) << tool.rdbuf();
    ASSERT_EQ(chmod(r_.path_inside("/opt/qelvar/bin/qelvar-stats").c_str(), 0755), 0);
    auto script = [&](const char* name, const char* arg1, const char* arg2) {
        return run_in(r_, {busybox_, "env", "PATH=" + bin_, bin_ + "/sh",
                           QELVAR_SOURCE_DIR "/dist/" + std::string(name), arg1, arg2});
    };
    ASSERT_EQ(init("start").code, 0);
    int first = pid_file();
    run_result res = script("postinst", "configure", "0.0.9");
    ASSERT_EQ(res.code, 0) << res.out;
    int second = pid_file();
    EXPECT_NE(second, first);
    EXPECT_TRUE(process_ended(first));
    expect_serving(second);
    ASSERT_TRUE(r_.read_stats());

    res = script("prerm", "remove", "");
    ASSERT_EQ(res.code, 0) << res.out;
    EXPECT_TRUE(process_ended(second));
    EXPECT_FALSE(r_.read_stats()) << "the statistics block outlived the package";
}

TEST_P(InitScript, UnknownCommandIsAUsageError) {
    run_result res = init("reload");
    EXPECT_EQ(res.code, 2);
    EXPECT_NE(res.out.find("usage: "), std::string::npos) << res.out;
}

std::string ssd_name(const testing::TestParamInfo<ssd>& i) {
    return i.param == ssd::none      ? "plain_sh"
           : i.param == ssd::busybox ? "busybox_start_stop_daemon"
                                     : "dpkg_start_stop_daemon";
}

INSTANTIATE_TEST_SUITE_P(Service, InitScript, testing::Values(ssd::none, ssd::busybox, ssd::dpkg), ssd_name);

// A daemon that ends at its start is a failed start, not a started service.
class InitScriptRefusedSettings : public InitScript {
  public:
    InitScriptRefusedSettings() { settings_ = "MOD_QELVAR_LOG_LEVEL=9\n"; }
};

TEST_P(InitScriptRefusedSettings, StartFails) {
    run_result res = init("start");
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, "qelvard failed to start: see the system log\n");
    EXPECT_FALSE(r_.file_mode(kPidFile));
    EXPECT_TRUE(r_.wait_log("refused: a syslog level", LOG_ERR)) << r_.log_text();
    EXPECT_EQ(init("status").code, 3);
}

INSTANTIATE_TEST_SUITE_P(Service, InitScriptRefusedSettings,
                         testing::Values(ssd::none, ssd::busybox, ssd::dpkg), ssd_name);

// ---- The systemd unit ----

constexpr const char* kUnit = QELVAR_SOURCE_DIR "/dist/qelvard.service";

// The values of one key of the unit, in order.
std::vector<std::string> unit_values(const std::string& key) {
    std::vector<std::string> v;
    std::stringstream in(read_file(kUnit));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) v.push_back(line.substr(key.size() + 1));
    return v;
}

// In the router, where the daemon is installed, so that the unit's commands exist.
TEST(SystemdUnit, VerifiesWithoutComplaint) {
    SIM_REQUIRE_TOOL("systemd-analyze");
    router r;
    start_options o;
    o.hold = true;
    SIM_START(r, o);
    run_result res = run_in(r, {find_program("systemd-analyze"), "verify", kUnit});
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(res.out, "");
}

// systemd's own rating of the unit's restrictions: 4 or less (the rest is what the daemon's work needs).
TEST(SystemdUnit, ExposureIsFourOrLess) {
    SIM_REQUIRE_TOOL("systemd-analyze");
    router r;
    start_options o;
    o.hold = true;
    SIM_START(r, o);
    run_result res = run_in(r, {find_program("systemd-analyze"), "security", "--offline=true", kUnit});
    ASSERT_EQ(res.code, 0) << res.out;
    size_t at = res.out.find("Overall exposure level for qelvard.service: ");
    ASSERT_NE(at, std::string::npos) << res.out;
    double level = std::stod(res.out.substr(at + strlen("Overall exposure level for qelvard.service: ")));
    EXPECT_LE(level, 4.0) << res.out;
}

// The start line under the restrictions that a process can apply to itself: the unit's capability
// bounding set, no new privileges and its umask. The daemon starts, serves a poll and sets the clocks.
TEST(SystemdUnit, StartsAndServesUnderItsRestrictions) {
    SIM_REQUIRE_TOOL("setpriv");
    std::vector<std::string> caps = unit_values("CapabilityBoundingSet"), umask = unit_values("UMask");
    ASSERT_EQ(caps.size(), 1u);
    ASSERT_EQ(unit_values("NoNewPrivileges"), std::vector<std::string>{"yes"});
    ASSERT_EQ(umask.size(), 1u);
    std::string bounding = "-all";
    std::stringstream in(caps[0]);
    for (std::string cap; in >> cap;) {
        ASSERT_EQ(cap.compare(0, 4, "CAP_"), 0) << cap;
        std::string name = cap.substr(4);
        for (char& c : name) c = char(tolower(c));
        bounding += ",+" + name;
    }
    router r;
    start_options o;
    o.hold = true;
    o.settings = stacktest::settings(stacktest::proto::tcp, "MOD_QELVAR_TIME_SYNC=1\n");
    SIM_START(r, o);
    pid_t daemon = r.spawn_inside({find_program("setpriv"), "--no-new-privs", "--bounding-set", bounding,
                                   "--inh-caps", "-all", "/bin/sh", "-c",
                                   "umask " + umask[0] + " && exec " + unit_values("ExecStart")[0]});
    ASSERT_TRUE(stacktest::wait_bound(r, stacktest::proto::tcp)) << r.log_text();
    auto m = stacktest::attach(r, stacktest::proto::tcp);
    ASSERT_TRUE(m);
    master::Response resp = m->exchange(master::read_class({0}), simtest::kWait);
    EXPECT_EQ(resp.function, 0x81);
    resp = m->exchange(master::write_time(1700000000000ull), simtest::kWait);
    EXPECT_EQ(resp.function, 0x81);
    EXPECT_TRUE(r.wait_log("Time synchronized from DNP3 Master")) << r.log_text();
    for (const log_line& l : r.logs()) EXPECT_GT(l.level, LOG_ERR) << l.text;
    kill(daemon, SIGTERM);
    EXPECT_TRUE(router::wait_child(daemon).ended);
}

// The unit's start commands, run as systemd runs them (in a /run/qelvar that RuntimeDirectory= gives),
// start the daemon again over the FIFOs of a killed run.
TEST(SystemdUnit, StartCommandsRestartOverAKilledRunsFifos) {
    std::vector<std::string> pre = unit_values("ExecStartPre"), start = unit_values("ExecStart");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(unit_values("RuntimeDirectory"), std::vector<std::string>{"qelvar"});
    router r;
    start_options o;
    o.hold = true;
    SIM_START(r, o);
    // The lines hold no systemd specifiers or variables, so sh splits them as systemd does.
    auto start_service = [&] {
        for (const std::string& line : pre) {
            run_result res = run_in(r, {"/bin/sh", "-c", line});
            EXPECT_EQ(res.code, 0) << line << ": " << res.out;
        }
        return r.spawn_inside({"/bin/sh", "-c", "exec " + start[0]});
    };
    pid_t first = start_service();
    ASSERT_TRUE(r.wait_log("started")) << r.log_text();
    int m = r.connect_tcp(20000);
    ASSERT_GE(m, 0);
    close(m);
    kill(first, SIGKILL);
    ASSERT_TRUE(router::wait_child(first).ended);
    for (const char* f : kFifos) ASSERT_TRUE(r.file_mode(fifo_path(f))) << f;

    pid_t second = start_service();
    m = r.connect_tcp(20000);
    EXPECT_GE(m, 0) << r.log_text();
    if (m >= 0) close(m);
    std::vector<std::string> texts = texts_of(r, second);
    ASSERT_FALSE(texts.empty()) << r.log_text();
    EXPECT_EQ(texts[0], "started");
    EXPECT_EQ(r.log_text().find("cannot create fifo"), std::string::npos) << r.log_text();
    kill(second, SIGTERM);
    simtest::exit_status e = router::wait_child(second);
    EXPECT_TRUE(e.ended);
}

}  // namespace

namespace {

// The example that the package ships is a working configuration.
TEST(SettingsExample, StartsAndServes) {
    router r;
    SIM_START(r, start_options{.settings = read_file(QELVAR_SOURCE_DIR "/dist/settings.example")});
    ASSERT_TRUE(stacktest::wait_bound(r, stacktest::proto::tcp)) << r.log_text();
    auto m = stacktest::attach(r, stacktest::proto::tcp);
    ASSERT_TRUE(m);
    master::Response resp = m->exchange(master::read_class({1, 2, 3, 0}), simtest::kWait);
    EXPECT_EQ(resp.function, 0x81);
    EXPECT_FALSE(resp.objects.empty());
    EXPECT_TRUE(r.running());
    for (const log_line& l : r.logs()) EXPECT_GT(l.level, LOG_ERR) << l.text;
}

}  // namespace
