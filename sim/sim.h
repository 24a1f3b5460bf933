// The simulated router: runs the unchanged daemon in private namespaces in which the router's paths are
// provided by emulators, all of whose state lives in one state directory (see docs/simulator.md).
#pragma once

#include <poll.h>

#include <string>
#include <vector>

// Exit statuses of the launcher besides the daemon's own (0..125) and 128 + signal.
constexpr int SIM_EXIT_USAGE = 2;
// The namespaces or the mounts of the simulated router cannot be created on this machine.
constexpr int SIM_EXIT_NO_NAMESPACES = 77;

constexpr const char* SIM_DAEMON_PATH = "/opt/qelvar/bin/qelvard";
constexpr const char* SIM_SETTINGS_PATH = "/opt/qelvar/etc/settings";

struct sim_config {
    int join = 0;                      // non-zero: run the command in the running router of this supervisor
    std::string state_dir;             // absolute
    std::string daemon;                // the built binary, bound in at SIM_DAEMON_PATH
    bool net = false;                  // a private network namespace with its own loopback
    bool run_dir = true;               // false: /run without qelvar/
    bool hold = false;                 // lay out, then wait for a byte on STATE/go before starting
    std::vector<std::string> command;  // what runs in the router; default: the daemon
};

// Descriptors of host paths, opened before the layout hides them.
struct sim_host {
    int state = -1;   // the state directory (O_PATH)
    int daemon = -1;  // the built binary (O_PATH)
    int dev_null = -1, dev_zero = -1, dev_urandom = -1, dev_fuse = -1;  // dev_fuse -1 when absent
};

// Joins the namespaces of process pid that differ from ours (user first, which grants the others);
// only for a single-threaded process. False with a reason in *why.
bool ns_join(int pid, std::string* why);
// Opens the host paths; false with a reason in *why.
bool host_open(const sim_config& c, sim_host* h, std::string* why);
// New mount and IPC namespaces (and network when asked), as root or inside a new user namespace.
// False with a reason in *why.
bool ns_create(const sim_config& c, std::string* why);
// The router's tools that are fakes: each records its call under STATE/tools/ and answers from there.
constexpr const char* SIM_FAKE_TOOLS[] = {"/bin/date", "/sbin/hwclock"};

// Lays out /run, /opt, /dev (but /dev/log) and the fake tools, and brings the loopback up; false with
// a reason.
bool layout_create(const sim_config& c, const sim_host& h, std::string* why);

// The /dev/log emulator: records every message as one line of STATE/syslog.
struct syslog_sink {
    int sock = -1;
    int out = -1;
};
// Binds /dev/log and opens STATE/syslog; false with a reason.
bool syslog_open(syslog_sink* s, int state_fd, std::string* why);
// Records every message waiting on the socket, without blocking.
void syslog_drain(syslog_sink* s);

// A serial port of the router: the pseudo-terminal behind /dev/NAME and the far end's socket.
struct serial_port {
    std::string name;
    int master = -1;
    int slave = -1;
    int listen = -1;  // STATE/NAME.sock
    int client = -1;  // the far end, when connected
};
constexpr const char* SIM_SERIAL_PORTS[] = {"ttyS0", "ttyS1"};
// Creates the pseudo-terminal, binds its slave at /dev/NAME and listens on STATE/NAME.sock. False with
// a reason in *why.
bool serial_open(serial_port* p, const char* name, int state_fd, std::string* why);
// Adds the port's descriptors to a poll set; serial_serve then relays what poll reported.
void serial_poll_fds(const serial_port& p, std::vector<pollfd>* fds);
void serial_serve(serial_port* p, const std::vector<pollfd>& fds);

// Writes text to STATE/name through a temporary file and a rename, so a reader sees all or nothing.
void state_write(int state_fd, const char* name, const std::string& text);
