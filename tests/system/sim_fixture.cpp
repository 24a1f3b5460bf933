/*
 * Runs a simulated router for system tests and gives the tests handles on it. A launcher process
 * is started on a temporary state folder, and most control passes through files there: the test
 * writes inputs such as GPIO, GNSS and status answers, and reads back logs, pids, recorded calls
 * and the exit record. What needs the router's own IPC or network namespace is done by a forked
 * child that joins it and sends results back over a socket pair. The order is start, then release
 * if the start was held, then the rest; the destructor ends the capture and the launcher and
 * removes the folder unless the test failed. The functions at the end read captures through
 * tshark.
 */
#include "tests/system/sim_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/sim.h"

namespace simtest {

namespace {

// The pause between two checks of wait_until, and so also the pace at which capture_sync repeats
// its probe.
constexpr milliseconds kPoll{10};

// The names of the GPIO device's state: its lines, then its readings.
constexpr const char* kGpioNames[] = {"bin0", "bin1",        "bin2",    "bin3",       "out0",
                                      "out1", "temperature", "value18", "port0_kind", "port1_kind"};

// Guards the writes under gpio/: lay_out and set_gpio refuse a name outside the list, so a
// misspelt one fails the test instead of creating a file unnoticed.
bool is_gpio_name(const std::string& name) {
    for (const char* n : kGpioNames)
        if (name == n) return true;
    return false;
}

// A name that stays one entry of its state folder.
bool plain_name(const std::string& name) {
    // Refuses "", "..", ".x" and "a/b". A leading dot is also what write_state gives its temporary
    // files, so a state name can't collide with one.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// STATE/gnss/NAME of a GNSS file of the router, empty for another path.
std::string gnss_state_name(const std::string& path) {
    for (const sim_link& l : SIM_GNSS_LINKS)
        if (path == l.path) return l.state_name;
    // lay_out and set_gnss_file take the empty result as a refusal and write nothing.
    return "";
}

// Checks done at least once, even with a zero deadline, and once more after the last sleep. The
// deadline is looked at only between checks, so a slow done can overrun it.
template <class F>
bool wait_until(F done, milliseconds deadline) {
    // The steady clock keeps the wait its proper length when the machine's wall clock is set
    // meanwhile.
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// A missing or unreadable file gives the same empty string as an empty one. Callers such as gpio
// build on this, and those that must tell the two apart check for the file first.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Goes on after a short write or an interrupted one until all n bytes are out. False means that
// the reader may have received only a part.
bool write_all(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until end of file, which on a pipe or socket pair comes only when every copy of the other
// end is closed. Callers must therefore close their own copy first or this never returns. An error
// other than an interruption ends it with what has arrived so far.
std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// For a status from a waitpid that reports only ended children, as the one in wait_child does:
// what did not exit was then killed by a signal.
exit_status decode(int st) {
    exit_status e;
    e.ended = true;
    e.exited = WIFEXITED(st);
    if (e.exited)
        e.code = WEXITSTATUS(st);
    else
        e.signal = WTERMSIG(st);
    return e;
}

// Joins the user (when it differs from ours, which grants the rest), IPC and network namespaces of
// process pid. Unlike the mount namespace, these can be joined by a process with other threads, as the
// child of a sanitizer build has; the router's files are reached through /proc/PID/root instead.
bool enter_namespaces(pid_t pid) {
    struct ns {
        const char* name;
        int type;
    };
    // The order matters: joining the user namespace grants the rights needed to join the other
    // two.
    static constexpr ns kinds[] = {{"user", CLONE_NEWUSER}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET}};
    int fds[3];
    bool differs[3];
    // All three descriptors are opened before the first setns, since that one changes the rights
    // with which /proc is read. They stay open, as the caller is a forked child that soon exits.
    for (int i = 0; i < 3; ++i) {
        std::string theirs = "/proc/" + std::to_string(pid) + "/ns/" + kinds[i].name;
        std::string ours = std::string("/proc/self/ns/") + kinds[i].name;
        struct stat a, b;
        fds[i] = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0 || fstat(fds[i], &a) != 0 || stat(ours.c_str(), &b) != 0) return false;
        // A namespace is identified by the device and inode of its /proc entry. The comparison is
        // needed because setns refuses with an error to join the user namespace the process is
        // already in.
        differs[i] = a.st_ino != b.st_ino || a.st_dev != b.st_dev;
    }
    for (int i = 0; i < 3; ++i)
        if (differs[i] && setns(fds[i], kinds[i].type) != 0) return false;
    return true;
}

// The message of a descriptor pass, as both ends build it: one byte of data and room for one descriptor.
struct fd_message {
    char byte = 0;
    // A stream socket carries a descriptor only along with real data, hence the one byte.
    iovec iov{&byte, 1};
    // Aligned because the buffer is read and written through a cmsghdr pointer; CMSG_SPACE counts
    // the header and padding as well as the int.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    fd_message() {
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
    }
    // The message header points into this same object, so a copy would still refer to the buffers
    // of its source.
    fd_message(const fd_message&) = delete;
    fd_message& operator=(const fd_message&) = delete;
};

// The kernel duplicates the descriptor into the message, so the sender may close its own or exit
// once this returns true.
bool send_fd(int sock, int fd) {
    fd_message msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg.m, 0) == 1;
}

// Returns a descriptor that the caller must close, or -1. When the other end closed without
// sending, recvmsg gives 0, not 1, and that is a failure too.
int recv_fd(int sock) {
    fd_message msg;
    // The flag sets close-on-exec as the descriptor arrives, so that programs the test starts
    // later do not inherit it.
    if (recvmsg(sock, &msg.m, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The index is the syslog severity, 0 for emerg to 7 for debug, so a lower number is more severe.
// An unknown name gives -1.
int level_of(std::string_view name) {
    static constexpr const char* names[8] = {"emerg",   "alert",  "crit", "err",
                                             "warning", "notice", "info", "debug"};
    for (int i = 0; i < 8; ++i)
        if (name == names[i]) return i;
    return -1;
}

// Returns the facility already shifted left by three bits, as the syslog constants have it:
// "daemon" is index 3 and gives 24, "local0" gives 16 << 3 = 128. An unknown name gives -1.
int facility_of(std::string_view name) {
    static constexpr const char* names[12] = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                              "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
    for (int i = 0; i < 12; ++i)
        if (name == names[i]) return i << 3;
    if (name.starts_with("local")) return (16 + atoi(std::string(name.substr(5)).c_str())) << 3;
    return -1;
}

// "FACILITY.LEVEL IDENT PID TEXT", as the simulator records a message.
std::optional<log_line> parse_log(const std::string& line) {
    // For "daemon.info qelvard 12 up" the dot is at 6 and the blanks at 11, 19 and 22, so the
    // facility is 24, the level 6, the pid 12 and the text "up". Only the first three blanks
    // separate; later ones belong to the text.
    size_t dot = line.find('.');
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    size_t s3 = s2 == std::string::npos ? s2 : line.find(' ', s2 + 1);
    // A missing blank carries npos on to s3, so this one test covers all three. A dot after the
    // first blank belongs to a later field, not to the priority.
    if (dot == std::string::npos || dot > s1 || s3 == std::string::npos) return std::nullopt;
    log_line l;
    l.facility = facility_of(std::string_view(line).substr(0, dot));
    l.level = level_of(std::string_view(line).substr(dot + 1, s1 - dot - 1));
    l.ident = line.substr(s1 + 1, s2 - s1 - 1);
    std::string pid = line.substr(s2 + 1, s3 - s2 - 1);
    // A dash stands for a message without a pid and is kept as -1.
    l.pid = pid == "-" ? -1 : atoi(pid.c_str());
    for (size_t i = s3 + 1; i < line.size(); ++i) {
        // Undoes the escaping that keeps a message on one line: a backslash with n becomes a line
        // break, a backslash with another character becomes that character. A lone backslash at
        // the end is kept as it is.
        if (line[i] == '\\' && i + 1 < line.size()) {
            l.text += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else {
            l.text += line[i];
        }
    }
    return l;
}

// A callback for nftw, which stops its walk at the first nonzero result. The folder must be empty
// by the time it is visited, hence the depth-first walk in the destructor.
int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// Runs argv with its standard output captured; the exit status goes to *status.
std::string run_output(const std::vector<std::string>& argv, int* status) {
    *status = -1;
    // The status stays -1 if the pipe or fork fails or the program dies by a signal; 127 means
    // that it could not be executed.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    pid_t c = fork();
    if (c == 0) {
        // dup2 leaves descriptor 1 without close-on-exec, so it survives execvp while both
        // original pipe ends are closed there.
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    // Without this the parent would hold a write end itself and read_all would never see the end
    // of the output.
    close(p[1]);
    // The output is drained before waiting: a child that writes more than the pipe holds would
    // otherwise block and never exit.
    std::string out = c > 0 ? read_all(p[0]) : "";
    close(p[0]);
    int st;
    if (c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st)) *status = WEXITSTATUS(st);
    return out;
}

// Starts argv (null-terminated) as a child of the test with standard input /dev/null and its output
// appended to out; the child dies with the test. Its pid, or -1.
pid_t spawn_logged(const std::vector<char*>& argv, const std::string& out) {
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_t c = fork();
    if (c == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // no router outlives a crashed test
        // If the test died before prctl took effect no signal would come any more, but the child
        // has a new parent by then and ends itself.
        if (getppid() != parent) _exit(127);
        int null = open("/dev/null", O_RDONLY);
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

// Makes tshark decode port 20000 as DNP3 over both TCP and UDP. Callers append their own options.
std::vector<std::string> tshark_base(const std::string& pcap) {
    return {"tshark", "-r", pcap, "-d", "tcp.port==20000,dnp3", "-d", "udp.port==20000,dnp3"};
}

}  // namespace

// The environment variable wins over the path built in; set but empty counts as unset. start uses
// this only when its options name no daemon.
const char* qelvard_path() {
    const char* d = getenv("QELVAR_DAEMON");
    return d && *d ? d : QELVARD_PATH;
}

// Splits the emulator variable at white space, so an emulator can bring options: "emu -L /lib"
// gives three words before the daemon's path. Quotes have no meaning here, so an argument can't
// contain a blank. Without the variable the daemon is run directly.
std::vector<std::string> daemon_command() {
    std::vector<std::string> argv;
    const char* e = getenv("QELVAR_EMULATOR");
    std::stringstream words(e ? e : "");
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back("/opt/qelvar/bin/qelvard");
    return argv;
}

// Only the exact value "true" counts; "1" or "TRUE" does not.
bool in_ci() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// An empty result means that the tool was found in PATH; otherwise the text can serve as the
// reason for a skip or failure. thread_stacks uses it to decide whether gdb can be run.
std::string missing_tool(const char* name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (access((d + "/" + name).c_str(), X_OK) == 0) return "";
    return std::string(name) + " is not installed";
}

// The capture must end first, since capture_stop sends its probe through the namespaces of the
// launcher killed next. The reports are searched before the result of the test is looked at, so a
// sanitizer finding also makes the test count as failed and keeps the folder.
router::~router() {
    if (dumpcap_ > 0) capture_stop();
    if (sim_ > 0) {
        // The router's processes die with the launcher.
        kill(sim_, SIGKILL);
        waitpid(sim_, nullptr, 0);
    }
    if (dir_.empty()) return;
    // A sanitizer build reports on the standard error of the daemon (in the launcher's output) or of a
    // process started inside; the daemon is usually killed, so only the report tells.
    for (const char* name : {"sim.log", "inside.log"}) {
        std::string out = read_state(name);
        if (out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "sanitizer report in " << name << ":\n" << out;
    }
    // This is null when the router is destroyed outside a running test; the folder is then
    // removed.
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    if (t && t->result()->Failed())
        fprintf(stderr, "simulated router's state kept in %s\n", dir_.c_str());
    else
        nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// On anything but started, *why holds the reason. unavailable is kept for a launcher that reports
// it can't have its namespaces, so that a caller can treat such a machine differently from a real
// failure.
start_result router::start(const start_options& o, std::string* why) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelvar-sim-XXXXXX";
    if (!mkdtemp(templ.data())) {
        *why = std::string("cannot create a state directory: ") + strerror(errno);
        return start_result::failed;
    }
    // Set only once mkdtemp has filled in the name, so after an earlier failure the destructor
    // finds it empty and has nothing to remove.
    dir_ = templ;
    // The state is written before the launcher starts, so the inputs are complete before anything
    // can read them.
    if (!lay_out(o, why)) return start_result::failed;
    const std::string daemon = o.daemon.empty() ? qelvard_path() : o.daemon;
    std::vector<std::string> args = {QELVAR_SIM_PATH, "--state", dir_, "--daemon", daemon, "--net"};
    if (!o.run_dir) args.push_back("--no-run-dir");
    if (o.hold) args.push_back("--hold");
    // The clock is handed to the simulator only on request.
    if (o.movable_clock) {
        args.push_back("--clock");
        args.push_back(QELVAR_CLOCK_PATH);
    }
    // Devices are there by default and the switches take them away: each known serial port that
    // the options do not list gets its own --no-serial.
    if (!o.gpio_device) args.push_back("--no-gpio");
    for (const char* port : SIM_SERIAL_PORTS)
        if (std::find(o.serial_ports.begin(), o.serial_ports.end(), port) == o.serial_ports.end()) {
            args.push_back("--no-serial");
            args.push_back(port);
        }
    args.push_back("--");
    for (const std::string& a : daemon_command()) args.push_back(a);
    // Holds pointers into the strings of args, so args must not change from here until the child
    // has been spawned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir_ + "/sim.log";
    sim_ = spawn_logged(argv, out);
    if (sim_ < 0) {
        *why = std::string("cannot fork: ") + strerror(errno);
        return start_result::failed;
    }
    // Ready when the launcher names itself (the namespaces can be entered from then on), failed when it
    // ends first.
    int st = 0;
    // Tells the two ways of leaving the wait apart: the launcher ended, or its pid file appeared.
    // If neither happens, both flags are false and the start fails on the deadline.
    bool ended = false;
    bool ready = wait_until(
        [&] {
            if (access((dir_ + "/sim.pid").c_str(), F_OK) == 0) return true;
            ended = waitpid(sim_, &st, WNOHANG) == sim_;
            return ended;
        },
        kWait);
    if (ended) {
        // waitpid has already reaped the process, so its pid may be reused; forgetting it keeps
        // the destructor from killing a stranger.
        sim_ = -1;
        std::string text = read_file(out);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        *why = text.empty() ? "the simulator ended at once" : text;
        bool no_ns = WIFEXITED(st) && WEXITSTATUS(st) == SIM_EXIT_NO_NAMESPACES;
        return no_ns ? start_result::unavailable : start_result::failed;
    }
    if (!ready) {
        *why = "the simulator did not come up";
        return start_result::failed;
    }
    // A held router is up but its daemon is not started; the test must call release itself, and
    // until then can prepare the inside, for example with make_fifo or create_stats.
    if (o.hold) return start_result::started;
    if (!release()) {
        *why = "the daemon was not started";
        return start_result::failed;
    }
    return start_result::started;
}

// Stops at the first item it can't write or whose name is not allowed. Names are checked before
// they become part of a path, so an option can't write outside its own folder.
bool router::lay_out(const start_options& o, std::string* why) const {
    auto refuse = [why](const std::string& what) {
        *why = what;
        return false;
    };
    if (o.settings_file && !write_state("settings", o.settings)) return refuse("cannot write the settings");
    for (const auto& [name, value] : o.gpio)
        if (!is_gpio_name(name) || !write_state("gpio/" + name, std::to_string(value) + "\n"))
            return refuse("bad GPIO state " + name);
    for (const auto& [section, answer] : o.status)
        if (!plain_name(section) || !write_state("status/" + section, answer.text) ||
            !write_state("status/" + section + ".exit", std::to_string(answer.exit) + "\n"))
            return refuse("bad status section " + section);
    for (const auto& [path, text] : o.gnss_files)
        if (gnss_state_name(path).empty() || !write_state(gnss_state_name(path), text))
            return refuse("bad GNSS file " + path);
    for (const auto& [iface, bytes] : o.interfaces) {
        // The counters follow the layout of /sys/class/net, with one file per counter.
        std::string base = "net/" + iface + "/statistics/";
        if (!plain_name(iface) || !write_state(base + "rx_bytes", std::to_string(bytes.rx) + "\n") ||
            !write_state(base + "tx_bytes", std::to_string(bytes.tx) + "\n"))
            return refuse("bad interface " + iface);
    }
    if (!write_state("hosts", o.hosts) || !write_state("resolv.conf", o.resolv_conf))
        return refuse("cannot write hosts or resolv.conf");
    return true;
}

bool router::write_state(const std::string& name, const std::string& text) const {
    // With the name "net/eth0/statistics/rx_bytes" the loop makes net, net/eth0 and
    // net/eth0/statistics in turn. It starts behind the state folder, and a folder that already
    // exists is no error.
    std::string path = dir_ + "/" + name;
    size_t slash = path.rfind('/');
    // The folders on the way, as the name needs them.
    for (size_t at = dir_.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
        if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    // The text goes to a hidden neighbour first, for gpio/bin0 to gpio/.bin0.test, and is then
    // renamed over the target. A reader thus sees the whole old text or the whole new one. The
    // neighbour lies in the same folder because rename can't cross file systems.
    std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".test";
    {
        std::ofstream f(tmp);
        f << text;
        if (!f.flush()) return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> router::state_lines(const std::string& name) const {
    std::vector<std::string> lines;
    std::stringstream in(read_file(dir_ + "/" + name));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Without a value the state's file is removed, and one that is already gone counts as success.
// gpio then reads the missing file as no value.
void router::set_gpio(const std::string& name, std::optional<int> value) {
    if (!is_gpio_name(name)) {
        ADD_FAILURE() << "no GPIO state " << name;
        return;
    }
    bool ok = value ? write_state("gpio/" + name, std::to_string(*value) + "\n")
                    : unlink((dir_ + "/gpio/" + name).c_str()) == 0 || errno == ENOENT;
    if (!ok) ADD_FAILURE() << "cannot change GPIO state " << name;
}

std::optional<int> router::gpio(const std::string& name) const {
    std::string text = read_file(dir_ + "/gpio/" + name);
    if (text.empty()) return std::nullopt;
    return atoi(text.c_str());
}

std::vector<std::string> router::gpio_requests() const { return state_lines("gpio.requests"); }

void router::set_status(const std::string& section, const std::string& text, int exit) {
    // The exit status first: a call in between gives the new status with the old text at worst.
    if (!plain_name(section) || !write_state("status/" + section + ".exit", std::to_string(exit) + "\n") ||
        !write_state("status/" + section, text))
        ADD_FAILURE() << "cannot set status section " << section;
}

// Counts recorded calls whose arguments are exactly "-v SECTION"; a call with further arguments
// does not match.
int router::status_calls(const std::string& section) const {
    int n = 0;
    for (const std::string& call : tool_calls("status")) n += call == "-v " + section;
    return n;
}

// Takes the path as the router knows it and maps it to the state file. No text means that the file
// is removed, which also succeeds when it isn't there.
void router::set_gnss_file(const std::string& path, std::optional<std::string> text) {
    std::string name = gnss_state_name(path);
    bool ok = !name.empty() &&
              (text ? write_state(name, *text) : unlink((dir_ + "/" + name).c_str()) == 0 || errno == ENOENT);
    if (!ok) ADD_FAILURE() << "cannot change GNSS file " << path;
}

// The two counters are replaced one after the other, so a reader may see the new rx with the old
// tx.
void router::set_iface_bytes(const std::string& iface, uint64_t rx, uint64_t tx) {
    std::string base = "net/" + iface + "/statistics/";
    if (!plain_name(iface) || !write_state(base + "rx_bytes", std::to_string(rx) + "\n") ||
        !write_state(base + "tx_bytes", std::to_string(tx) + "\n"))
        ADD_FAILURE() << "cannot set the counters of " << iface;
}

// Rewrites the existing file in place instead of going through write_state: its rename would put a
// new inode under the name, which a holder or bind mount of the old one would not see.
// set_resolv_conf does the same.
void router::set_hosts(const std::string& text) {
    std::ofstream f(dir_ + "/hosts", std::ios::trunc);
    if (!(f << text).flush()) ADD_FAILURE() << "cannot write hosts";
}

void router::set_resolv_conf(const std::string& text) {
    std::ofstream f(dir_ + "/resolv.conf", std::ios::trunc);
    if (!(f << text).flush()) ADD_FAILURE() << "cannot write resolv.conf";
}

// Lets a held daemon start and waits for its pid. Once the pid is known a further call writes
// nothing and only reads it again. If "go" can't be opened, the wait for daemon.pid still decides
// the result.
bool router::release() {
    if (daemon_ < 0) {
        // Non-blocking, so that opening a FIFO without a reader fails at once instead of hanging
        // the test.
        int go = open((dir_ + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (go >= 0) {
            bool ok = write(go, "1", 1) == 1;
            close(go);
            if (!ok) return false;
        }
    }
    if (!wait_file("daemon.pid", kWait)) return false;
    daemon_ = atoi(read_state("daemon.pid").c_str());
    return daemon_ > 0;
}

bool router::wait_file(const char* name, milliseconds deadline) const {
    std::string path = dir_ + "/" + name;
    return wait_until([&] { return access(path.c_str(), F_OK) == 0; }, deadline);
}

std::string router::read_state(const char* name) const { return read_file(dir_ + "/" + name); }

// Reads the whole log anew at each call and leaves out lines that parse_log can't take apart. The
// result covers everything since the start, not just what is new.
std::vector<log_line> router::logs() const {
    std::vector<log_line> v;
    std::string all = read_state("syslog");
    size_t pos = 0, nl;
    // Only whole lines: the simulator may be writing the next one.
    while ((nl = all.find('\n', pos)) != std::string::npos) {
        if (auto l = parse_log(all.substr(pos, nl - pos))) v.push_back(*l);
        pos = nl + 1;
    }
    return v;
}

std::string router::log_text() const {
    std::string s = read_state("syslog");
    return s.empty() ? "(no log messages)" : "log messages:\n" + s;
}

// Returns the earliest match, which may have been logged before the call; to wait for a repeated
// message, compare log_count instead. A negative level accepts every level.
std::optional<log_line> router::wait_log(std::string_view text, int level, milliseconds deadline) const {
    std::optional<log_line> found;
    wait_until(
        [&] {
            for (const log_line& l : logs())
                if (l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) {
                    found = l;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

size_t router::log_count(std::string_view text, int level) const {
    size_t n = 0;
    for (const log_line& l : logs())
        if (l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) n++;
    return n;
}

// Material for a failure message about a hung daemon. Files that can't be read, as the kernel
// stack often can't without privileges, just leave their part empty.
std::string router::thread_stacks() const {
    if (daemon_ <= 0) return "(no daemon)\n";
    std::string out = "threads of the daemon " + std::to_string(daemon_) + ":\n";
    const std::string proc = "/proc/" + std::to_string(daemon_);
    DIR* d = opendir((proc + "/task").c_str());
    if (!d) return out + "(gone)\n";
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = proc + "/task/" + e->d_name;
        std::string comm = read_file(task + "/comm"), stat = read_file(task + "/stat");
        // The thread name stands in parentheses and may itself contain blanks and parentheses, so
        // the last one is sought. In "42 (a) b) S 1" the state letter S is two characters behind
        // it.
        size_t paren = stat.rfind(')');
        out += std::string(e->d_name) + " " + comm.substr(0, comm.find('\n')) + " state " +
               (paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?") +
               " in " + read_file(task + "/wchan") + "\n" + read_file(task + "/stack");
    }
    closedir(d);
    // gdb attaches to the daemon and so halts it while the backtraces are taken.
    if (missing_tool("gdb").empty()) {
        int st;
        out += run_output(
            {"gdb", "-batch", "-nx", "-p", std::to_string(daemon_), "-ex", "thread apply all bt"}, &st);
    }
    return out;
}

bool router::running() const {
    // The pid alone is not enough, as signal 0 also succeeds for a process that ended but was not
    // reaped, or for another that got the same pid. The exit record settles it.
    return daemon_ > 0 && access((dir_ + "/exit").c_str(), F_OK) != 0 && kill(daemon_, 0) == 0;
}

void router::stop() {
    if (daemon_ > 0) kill(daemon_, SIGTERM);
}

// On the deadline, ended stays false and nothing has changed. The record "exited 3" gives code 3,
// "killed 9" gives signal 9. The daemon is not the test's child, which is why its end is read from
// a file.
exit_status router::wait_exit(milliseconds deadline) {
    exit_status e;
    if (!wait_file("exit", deadline)) return e;
    std::string rec = read_state("exit");
    int n = 0;
    if (sscanf(rec.c_str(), "exited %d", &n) == 1) {
        e.exited = true;
        e.code = n;
    } else if (sscanf(rec.c_str(), "killed %d", &n) == 1) {
        e.signal = n;
    }
    e.ended = true;
    // The supervisor ends right after its record.
    if (sim_ > 0 && waitpid(sim_, nullptr, 0) == sim_) sim_ = -1;
    return e;
}

// Forks a child that joins the router's namespaces and runs fn there, so the test process itself
// never changes its own. fn works on a copy of the test's memory: changes to captured variables
// are lost, and results must go through the descriptor it is given. Returns fn's result as an exit
// code, so it must fit 0 to 255, or -1 on failure.
int router::run_inside(const std::function<int(int)>& fn, std::string* out) {
    int sp[2];
    if (sim_ <= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
    pid_t c = fork();
    if (c == 0) {
        close(sp[0]);
        // 126 is reserved for failing to enter and is turned into -1 below, so fn must not return
        // it.
        if (!enter_namespaces(sim_)) _exit(126);
        _exit(fn(sp[1]));
    }
    // The parent's copy of the child's end has to go before read_all, which otherwise waits
    // forever for the end of the output.
    close(sp[1]);
    if (c < 0) {
        close(sp[0]);
        return -1;
    }
    std::string got = read_all(sp[0]);
    close(sp[0]);
    if (out) *out = got;
    int st;
    if (waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st) == 126) return -1;
    return WEXITSTATUS(st);
}

// Runs args through the simulator's --join mode with output appended to log_name in the state
// folder. The pid is a child of the test and has to be reaped, as wait_child does.
pid_t router::spawn_inside(const std::vector<std::string>& args, const char* log_name) {
    std::string out = dir_ + "/" + log_name;
    std::string sim = std::to_string(sim_);
    std::vector<char*> argv = {const_cast<char*>(QELVAR_SIM_PATH), const_cast<char*>("--join"), sim.data(),
                               const_cast<char*>("--")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return spawn_logged(argv, out);
}

// With the launcher's pid 4321, "/dev/log" becomes "/proc/4321/root/dev/log", which leads into the
// router's own file tree without joining its mount namespace. The path must be absolute, and the
// result is good only while the launcher lives.
std::string router::path_inside(const std::string& path) const {
    return "/proc/" + std::to_string(sim_) + "/root" + path;
}

// Reaps the child if it ends in time. On the deadline ended is false and the child still runs, so
// the caller has to end it, as capture_stop does.
exit_status router::wait_child(pid_t pid, milliseconds deadline) {
    exit_status e;
    int st = 0;
    if (wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, deadline)) e = decode(st);
    return e;
}

std::optional<stats_segment> router::read_stats() {
    // ftok derives the key from the file's inode and device, which are the same through /proc, so
    // the key can be made out here. The segment itself is visible only in the router's IPC
    // namespace, hence the child.
    key_t key = ftok(path_inside(SIM_DAEMON_PATH).c_str(), 1);
    if (key == -1) return std::nullopt;
    std::string out;
    int rc = run_inside(
        [key](int fd) {
            // Size and flags of zero only look up an existing segment and never create one.
            int id = shmget(key, 0, 0);
            shmid_ds ds;
            if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 1;
            void* p = shmat(id, nullptr, SHM_RDONLY);
            if (p == reinterpret_cast<void*>(-1)) return 1;
            // The attach count was taken before shmat, so it does not include this reader.
            stats_segment s{id, ds.shm_segsz, ds.shm_perm.mode & 0777u, ds.shm_nattch, {}};
            // Copies no more than the smaller of the two sizes; if the segment is the shorter one,
            // the remaining bytes stay zero.
            memcpy(s.bytes.data(), p, ds.shm_segsz < s.bytes.size() ? ds.shm_segsz : s.bytes.size());
            shmdt(p);
            // The struct crosses the socket as raw bytes, so it must stay free of pointers and
            // owning members.
            return write_all(fd, &s, sizeof s) ? 0 : 1;
        },
        &out);
    if (rc != 0 || out.size() != sizeof(stats_segment)) return std::nullopt;
    stats_segment s;
    memcpy(&s, out.data(), sizeof s);
    return s;
}

int router::create_stats(uint8_t fill) {
    key_t key = ftok(path_inside(SIM_DAEMON_PATH).c_str(), 1);
    if (key == -1) return -1;
    std::string out;
    int rc = run_inside(
        [key, fill](int fd) {
            // Without IPC_EXCL an existing segment of at least 96 bytes is taken and overwritten,
            // while a smaller one makes the call fail. The segment outlives the child that made
            // it.
            int id = shmget(key, 96, IPC_CREAT | 0600);
            void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
            if (p == reinterpret_cast<void*>(-1)) return 1;
            memset(p, fill, 96);
            shmdt(p);
            return write_all(fd, &id, sizeof id) ? 0 : 1;
        },
        &out);
    if (rc != 0 || out.size() != sizeof(int)) return -1;
    int id;
    memcpy(&id, out.data(), sizeof id);
    return id;
}

// Does not follow a symbolic link at the end of the path. The result includes the file type bits,
// so mask it before comparing permissions.
std::optional<unsigned> router::file_mode(const std::string& path) const {
    struct stat st;
    if (lstat(path_inside(path).c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
}

bool router::make_fifo(const std::string& path, unsigned mode) {
    std::string p = path_inside(path);
    // mkfifo is subject to the umask: with 022, a mode of 0666 would become 0644. chmod then sets
    // the mode exactly.
    return mkfifo(p.c_str(), mode) == 0 && chmod(p.c_str(), mode) == 0;
}

// One entry for each recorded line, and an empty list if nothing was recorded.
std::vector<std::string> router::tool_calls(const std::string& tool) const {
    return state_lines("tools/" + tool + ".calls");
}

void router::set_tool(const std::string& tool, int status, const std::string& output) {
    std::string base = dir_ + "/tools/" + tool;
    std::ofstream(base + ".out") << output;
    std::ofstream(base + ".status") << status << "\n";
}

// Replaces the offset by renaming, so a reader gets the old or the new number and never part of
// one. The value is absolute, not added to the one before.
void router::set_clock_offset(std::chrono::seconds offset) {
    if (!write_state(SIM_CLOCK_OFFSET, std::to_string(offset.count()) + "\n"))
        ADD_FAILURE() << "cannot set the clock offset";
}

// The port's socket lies in the state folder, so no namespace has to be entered. The caller owns
// the descriptor; -1 means that it could not connect.
int router::connect_serial(const std::string& port) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir_ + "/" + port + ".sock";
    // sun_path is a short fixed array; the comparison also keeps room for the terminating null
    // that strcpy adds.
    if (path.size() >= sizeof a.sun_path) return -1;
    strcpy(a.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Returns true only once the log's queue is really full, so that a further blocking write to it
// would hang. resume_log lets the reading go on.
bool router::stop_log() {
    if (sim_ <= 0 || kill(sim_, SIGUSR1) != 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = path_inside("/dev/log");
    if (path.size() >= sizeof a.sun_path) return false;
    strcpy(a.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Until the supervisor has seen the signal it reads what comes; then the queue fills.
    static const char kFiller[] = "<13>filler: the log is held";
    bool full = wait_until(
        [&] {
            // Sends in bursts, since a single message per poll might be read as fast as it comes.
            // Only a full queue ends the wait; after another error the next round tries again.
            for (int i = 0; i < 64; ++i)
                if (sendto(fd, kFiller, sizeof kFiller - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                           sizeof a) < 0)
                    return errno == EAGAIN || errno == EWOULDBLOCK;
            return false;
        },
        kWait);
    close(fd);
    return full;
}

void router::resume_log() {
    if (sim_ > 0) kill(sim_, SIGUSR2);
}

// A socket belongs for good to the network namespace it was created in. The child makes it inside
// and passes it out, and the test can then use it like its own. The caller must close it.
int router::socket_inside(int domain, int type) {
    int fd = -1;
    int sp[2];
    // A pair of its own is needed: run_inside reads its pair as plain bytes and would lose the
    // descriptor.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
    // The child keeps its end of the pair open until it has passed the socket.
    int rc = run_inside([&](int) {
        int s = socket(domain, type | SOCK_CLOEXEC, 0);
        return s >= 0 && send_fd(sp[1], s) ? 0 : 1;
    });
    // Closed before receiving, so that no writer is left. With rc 0 the message is already queued,
    // so recv_fd does not wait.
    close(sp[1]);
    if (rc == 0) fd = recv_fd(sp[0]);
    close(sp[0]);
    return fd;
}

int router::connect_tcp(uint16_t port, milliseconds deadline) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    wait_until(
        [&] {
            // Each try takes a new socket, because the state of one whose connect failed can't be
            // relied on. A daemon that is not listening yet is simply tried again until the
            // deadline.
            fd = socket_inside(AF_INET, SOCK_STREAM);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            if (fd >= 0) close(fd);
            fd = -1;
            return false;
        },
        deadline);
    return fd;
}

// After a failed sync dumpcap_ stays set, so a later capture_stop or the destructor still ends the
// process.
bool router::capture_start(const std::string& name) {
    dumpcap_ = spawn_inside({"/usr/bin/dumpcap", "-i", "lo", "-w", dir_ + "/" + name}, "dumpcap.log");
    return dumpcap_ > 0 && capture_sync();
}

bool router::capture_stop() {
    if (dumpcap_ <= 0) return false;
    // The sync comes before the signal: once the probe is counted, the packets sent before it have
    // left dumpcap's buffer too. SIGINT lets dumpcap finish its file; SIGKILL is only for one that
    // does not react.
    bool synced = capture_sync();
    kill(dumpcap_, SIGINT);
    exit_status e = wait_child(dumpcap_);
    if (!e.ended) {
        kill(dumpcap_, SIGKILL);
        waitpid(dumpcap_, nullptr, 0);
    }
    // Cleared in either case, so the destructor does not stop the capture twice.
    dumpcap_ = -1;
    return synced && e.exited && e.code == 0;
}

int router::captured() const {
    std::string log = read_state("dumpcap.log");
    // dumpcap repeats its running count in the log, so the last one is current: "Packets: 3"
    // followed by "Packets: 7" gives 7. The 9 skips the label with its blank, and -1 means no
    // count yet.
    size_t at = log.rfind("Packets: ");
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + 9);
}

// dumpcap announces its capture before it runs and drops what is still in its buffer when stopped, so
// both ends wait until a probe (a datagram to the discard port) shows up in its packet count.
bool router::capture_sync() {
    int before = captured();
    int s = socket_inside(AF_INET, SOCK_DGRAM);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = wait_until(
        [&] {
            // A probe goes out at every poll, so a capture holds a varying number of them and
            // tests should not count on an exact total of packets.
            if (sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 5) return false;
            return captured() > before;
        },
        kWait);
    close(s);
    return ok;
}

std::optional<std::vector<std::vector<std::string>>> tshark_fields(const std::string& pcap,
                                                                   const std::vector<std::string>& fields,
                                                                   const std::string& filter) {
    // A field that occurs several times in a frame stays one column, its values joined by commas.
    // nullopt means that tshark failed; an empty list means that no frame matched the filter.
    std::vector<std::string> argv = tshark_base(pcap);
    for (const char* a : {"-Y", filter.c_str(), "-T", "fields", "-E", "separator=/t", "-E", "aggregator=,"})
        argv.push_back(a);
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    int st;
    std::string out = run_output(argv, &st);
    if (st != 0) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::stringstream cols(line);
        std::string col;
        while (std::getline(cols, col, '\t')) row.push_back(col);
        // getline drops an empty last column: for three fields "7\t\t" gives only "7" and "".
        // Padding restores the third, so callers can index each requested field.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

int dnp3_faults(const std::string& pcap) {
    // A frame whose header fails its CRC is not taken as DNP3 at all, so bytes on port 20000 that do not
    // decode count too (but not the copies inside ICMP errors, nor TCP segments of a later reassembly,
    // nor a retransmission, which the dissector leaves undecoded and a loaded machine's loopback makes).
    // The capture's own probes are left out: from a source port that another protocol owns, they decode
    // as that protocol's malformed packets.
    auto rows = tshark_fields(pcap, {"frame.number"},
                              "!(udp.port == 9) && (_ws.malformed || dnp3.hdr.CRC.incorrect || "
                              "dnp3.data_chunk.CRC.incorrect || "
                              "(!icmp && ((udp.port == 20000 && udp.length > 8 && !dnp3) || "
                              "(tcp.port == 20000 && tcp.len > 0 && !dnp3 && !tcp.reassembled_in && "
                              "!tcp.analysis.retransmission && !tcp.analysis.spurious_retransmission))))");
    // One row is one frame, so a frame with several faults counts once. -1 tells a failed tshark
    // run from a capture without faults.
    return rows ? static_cast<int>(rows->size()) : -1;
}

}  // namespace simtest
