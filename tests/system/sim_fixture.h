// System-test fixture: the built daemon in a simulated router of its own (private mount, IPC and
// network namespaces, see docs/simulator.md), with helpers that look into that router.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using std::chrono::milliseconds;
// Long enough for a loaded machine and a sanitizer build; a passing wait returns as soon as it can.
constexpr milliseconds kWait{10000};

// The daemon under test: the built one, or the one QELVAR_DAEMON names (a cross build's).
const char* qelvard_path();
// The command that starts it in the router: its path there, behind QELVAR_EMULATOR when that is set
// (the absolute path of a cross build's emulator with its options, e.g. "/usr/bin/qemu-arm").
std::vector<std::string> daemon_command();
bool in_ci();  // CI=true: what cannot run is a failure, not a skip
// Empty when the program is on PATH, else the reason.
std::string missing_tool(const char* name);

// One section of the status tool: what "/usr/bin/status -v SECTION" prints, and its exit status.
struct status_answer {
    std::string text;
    int exit = 0;
};

// The byte counters of an interface under /sys/class/net/IFACE/statistics/.
struct iface_bytes {
    uint64_t rx = 0;
    uint64_t tx = 0;
};

// The GNSS files that the router may have.
constexpr const char* kGnssCount = "/run/sys/hardware/gnss/count";
constexpr const char* kGnssOpt = "/opt/gps";
constexpr const char* kGnssRunStats = "/run/stats.gps";
constexpr const char* kGnssVarStats = "/var/tmp/stats.gps";

// The router and its hardware. The defaults give a router that has all of it, every source reading a
// valid value; a test takes away or changes what it is about.
struct start_options {
    std::string settings;       // text of /opt/qelvar/etc/settings
    bool settings_file = true;  // false: the router has no settings file
    bool run_dir = true;        // false: /run holds no qelvar/
    bool hold = false;          // lay the router out but start the daemon only at release()
    // true: the daemon's wall clock is moved by set_clock_offset(). A shim preloaded into the daemon
    // (and the programs it starts) adds the offset to its CLOCK_REALTIME readings (clock_gettime,
    // gettimeofday, time); the monotonic clock and the host's clock stay as they are.
    bool movable_clock = false;
    std::string daemon;  // the binary to run, when not the daemon under test (a benchmark's reference)

    bool gpio_device = true;  // false: no /dev/gpio at all (the io tool still knows its lines)
    // The digital lines bin0..bin3, out0, out1 (0 or 1; a line left out is one the router lacks, for
    // the io tool and the device alike) and the device's readings temperature (kelvin), value18,
    // port0_kind and port1_kind (a reading left out, or negative, fails its request).
    std::map<std::string, int> gpio = {
        {"bin0", 0}, {"bin1", 0},          {"bin2", 0},     {"bin3", 0},       {"out0", 0},
        {"out1", 0}, {"temperature", 313}, {"value18", 24}, {"port0_kind", 0}, {"port1_kind", 0}};
    // The sections of the status tool; a section left out prints nothing and exits with 1.
    std::map<std::string, status_answer> status = {
        {"mobile", {"Signal Strength: -71 dBm\n"}},
        {"bard", {"WAN IP Interface: wwan0\n"}},
        {"mwan", {"Uptime: 2 3 4\n"}},
        {"sys", {"Serial Number: ABCDEFG1234567\n"}},
        {"module", {"Model: QM-9\n"}},
        {"geoloc", {"Latitude: 49.5S\nLongitude: 16.25E\n"}},
        {"gnss", {"Current Time (UTC): 2020-01-02 03:04:05\nFix Type: 3D\n"}},
    };
    // The GNSS files by their path in the router (kGnss*), with their text; the others are absent.
    std::map<std::string, std::string> gnss_files = {{kGnssCount, "1\n"}};
    // The interfaces under /sys/class/net.
    std::map<std::string, iface_bytes> interfaces = {{"wwan0", {1000, 2000}}};
    // /etc/hosts and /etc/resolv.conf of the router. The name server on the router's own loopback
    // answers nothing, so a name that the hosts file lacks fails at once.
    std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    std::string resolv_conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    std::vector<std::string> serial_ports = {"ttyS0", "ttyS1"};  // the ports the router has
};

enum class start_result { started, unavailable, failed };

struct log_line {
    int facility;  // LOG_DAEMON ...
    int level;     // LOG_ERR ...
    std::string ident;
    int pid;  // -1 when the message carried none
    std::string text;
};

struct exit_status {
    bool ended = false;  // false: still running at the deadline
    bool exited = false;
    int code = -1;    // exit status when exited
    int signal = -1;  // terminating signal otherwise
};

struct stats_segment {
    int shmid;
    size_t size;
    unsigned mode;  // permission bits
    unsigned long nattch;
    std::array<uint8_t, 96> bytes;
};

class router {
  public:
    router() = default;
    router(const router&) = delete;
    router& operator=(const router&) = delete;
    // Ends whatever still runs and removes the state directory (kept, and named, when the test failed).
    ~router();

    // Starts the daemon in a new simulated router; *why tells what went wrong.
    start_result start(const start_options& o, std::string* why);
    // Starts the daemon of a router started with hold.
    bool release();

    const std::string& state_dir() const { return dir_; }
    pid_t daemon_pid() const { return daemon_; }
    // The launcher, which also serves the router's devices (GPIO, serial ports).
    pid_t sim_pid() const { return sim_; }

    // Log messages in the order received.
    std::vector<log_line> logs() const;
    // All messages as text, for failure messages.
    std::string log_text() const;
    // The first message containing text (at that level unless level < 0), waiting until the deadline.
    // Only the daemon's exit waits for its last messages; for a process the test started itself, wait
    // for its last message before looking at all of them.
    std::optional<log_line> wait_log(std::string_view text, int level = -1,
                                     milliseconds deadline = kWait) const;
    // The messages so far containing text (at that level unless level < 0).
    size_t log_count(std::string_view text, int level = -1) const;

    // Every thread of the daemon: its name, what it waits in (the kernel's stack), and its user stack
    // as gdb shows it when gdb is installed; for the message of a wait that failed.
    std::string thread_stacks() const;

    bool running() const;
    // Sends SIGTERM to the daemon.
    void stop();
    // Waits for the daemon's end.
    exit_status wait_exit(milliseconds deadline = kWait);

    // Runs fn in a child process inside the router's IPC and network namespaces (the mount namespace
    // stays the host's: the router's files are at path_inside). fn writes its answer to the given
    // descriptor (a stream socket, so it may pass descriptors too) and returns the child's exit status,
    // which run_inside returns (-1 when the child could not enter or was killed).
    int run_inside(const std::function<int(int)>& fn, std::string* out = nullptr);
    // Starts argv inside all the router's namespaces as a child of the test, with umask 022 as the
    // router's service manager gives; its output goes to STATE/log_name.
    pid_t spawn_inside(const std::vector<std::string>& argv, const char* log_name = "inside.log");
    static exit_status wait_child(pid_t pid, milliseconds deadline = kWait);

    // The statistics segment under the installed binary's key, as a program on the router sees it.
    std::optional<stats_segment> read_stats();
    // Creates the segment under that key (96 bytes, 0600) filled with fill; its id, or -1.
    int create_stats(uint8_t fill);
    // The host's path of a path of the router (through the supervisor's /proc/PID/root).
    std::string path_inside(const std::string& path) const;
    // st_mode of path inside the router, or nothing when it does not exist.
    std::optional<unsigned> file_mode(const std::string& path) const;
    // Creates a FIFO inside the router.
    bool make_fifo(const std::string& path, unsigned mode);

    // The router's tools (date, hwclock, io, status): the arguments of each call so far, one string per
    // call (joined by blanks). For the fakes date and hwclock, the exit status and standard output of the
    // calls from now on.
    std::vector<std::string> tool_calls(const std::string& tool) const;
    void set_tool(const std::string& tool, int status, const std::string& output = "");

    // The emulated hardware while the router runs (the names as in start_options). A line or reading
    // of the GPIO device: set to a value, or taken away (nothing); its current value, which the device
    // changes when the daemon drives an output.
    void set_gpio(const std::string& name, std::optional<int> value);
    std::optional<int> gpio(const std::string& name) const;
    // The requests that reached /dev/gpio so far, one per request: "read NAME", "write NAME VALUE" or
    // "unknown 0xCODE".
    std::vector<std::string> gpio_requests() const;
    // A section of the status tool, and how many times the tool was asked for it so far (tool_calls of
    // "status" and "io" give every call).
    void set_status(const std::string& section, const std::string& text, int exit = 0);
    int status_calls(const std::string& section) const;
    // A GNSS file (kGnss*): its text, or absent (nothing).
    void set_gnss_file(const std::string& path, std::optional<std::string> text);
    // The counters of an interface under /sys/class/net, creating it when it is new.
    void set_iface_bytes(const std::string& iface, uint64_t rx, uint64_t tx);
    // The router's /etc/hosts and /etc/resolv.conf (rewritten in place: they are bound over the host's).
    void set_hosts(const std::string& text);
    void set_resolv_conf(const std::string& text);

    // The offset of the daemon's wall clock from the host's (a router started with movable_clock): from
    // the return on, every reading of the daemon's wall clock has it.
    void set_clock_offset(std::chrono::seconds offset);

    // The far end of the router's serial port ("ttyS0", "ttyS1"): a stream socket carrying the bytes of
    // the line (what the router writes while nobody is connected is lost); -1 on failure.
    int connect_serial(const std::string& port);

    // Stops the reading of /dev/log, as a stalled syslog daemon would, and fills the socket's queue, so
    // that the router's next message finds it full; false when it is not full by the deadline. Resumed
    // by resume_log, after which the messages queued meanwhile are recorded (the filler's among them).
    bool stop_log();
    void resume_log();

    // A socket (not yet bound or connected) in the router's network namespace, or -1.
    int socket_inside(int domain, int type);
    // A TCP connection to 127.0.0.1:port of the router, retried until the deadline; -1 on failure.
    int connect_tcp(uint16_t port, milliseconds deadline = kWait);

    // Records the router's loopback into STATE/name with dumpcap until capture_stop. Besides the test's
    // traffic the capture holds probe datagrams to UDP port 9 (and their ICMP answers).
    bool capture_start(const std::string& name);
    bool capture_stop();

  private:
    int captured() const;
    bool capture_sync();
    bool wait_file(const char* name, milliseconds deadline) const;
    std::string read_state(const char* name) const;
    std::vector<std::string> state_lines(const std::string& name) const;
    // Writes STATE/name through a temporary file and a rename, so that a tool or the device reading it
    // sees the old text or the new one.
    bool write_state(const std::string& name, const std::string& text) const;
    bool lay_out(const start_options& o, std::string* why) const;

    std::string dir_;
    pid_t sim_ = -1;  // the launcher, which supervises the router
    pid_t daemon_ = -1;
    pid_t dumpcap_ = -1;
};

// tshark's decoding of a capture, with port 20000 decoded as DNP3 over TCP and UDP: one row per packet
// that matches filter, one column per field (several values of a field joined by ","). Nothing when
// tshark fails.
std::optional<std::vector<std::vector<std::string>>> tshark_fields(const std::string& pcap,
                                                                   const std::vector<std::string>& fields,
                                                                   const std::string& filter = "dnp3");
// The number of packets that tshark finds malformed, with a bad DNP3 header or block CRC, or with bytes
// on port 20000 that are not DNP3; -1 when tshark fails.
int dnp3_faults(const std::string& pcap);

}  // namespace simtest

// Starts r with options o, or ends the test: skipped when this machine cannot create the simulated
// router (failed instead under CI=true), failed on any other fault.
#define SIM_START(r, o)                                                                                    \
    do {                                                                                                   \
        std::string sim_why_;                                                                              \
        simtest::start_result sim_res_ = (r).start((o), &sim_why_);                                        \
        if (sim_res_ == simtest::start_result::unavailable && !simtest::in_ci()) GTEST_SKIP() << sim_why_; \
        ASSERT_EQ(sim_res_, simtest::start_result::started) << sim_why_;                                   \
    } while (0)

// Ends the test when a program the test needs is missing: skipped, or failed under CI=true.
#define SIM_REQUIRE_TOOL(name)                                                \
    do {                                                                      \
        std::string sim_why_ = simtest::missing_tool(name);                   \
        if (!sim_why_.empty() && !simtest::in_ci()) GTEST_SKIP() << sim_why_; \
        ASSERT_EQ(sim_why_, "");                                              \
    } while (0)
