// The simulated router: runs the unchanged daemon in private namespaces in which the router's paths are
// provided by emulators, all of whose state lives in one state directory (see docs/simulator.md).
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "sim/clock.h"

// Exit statuses of the launcher besides the daemon's own (0..125) and 128 + signal.
constexpr int SIM_EXIT_USAGE = 2;
// The namespaces or the mounts of the simulated router cannot be created on this machine.
constexpr int SIM_EXIT_NO_NAMESPACES = 77;

constexpr const char* SIM_DAEMON_PATH = "/opt/qelvar/bin/qelvard";
constexpr const char* SIM_SETTINGS_PATH = "/opt/qelvar/etc/settings";

struct sim_config {
    int join = 0;                        // non-zero: run the command in the running router of this supervisor
    std::string state_dir;               // absolute
    std::string daemon;                  // the built binary, bound in at SIM_DAEMON_PATH
    bool net = false;                    // a private network namespace with its own loopback
    bool run_dir = true;                 // false: /run without qelvar/
    bool hold = false;                   // lay out, then wait for a byte on STATE/go before starting
    bool gpio = true;                    // false: no /dev/gpio at all
    std::vector<std::string> no_serial;  // serial ports the router lacks ("ttyS0", "ttyS1")
    std::string clock;                   // non-empty: the clock shim preloaded into the command
    std::vector<std::string> command;    // what runs in the router; default: the daemon
};

// Descriptors of host paths, opened before the layout hides them.
struct sim_host {
    int state = -1;   // the state directory (O_PATH)
    int daemon = -1;  // the built binary (O_PATH)
    int dev_null = -1, dev_zero = -1, dev_urandom = -1, dev_full = -1,
        dev_fuse = -1;  // dev_fuse -1 when absent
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
// The router's tools that answer from the emulators' state (see layout.cpp); they record their calls
// as the fakes do.
constexpr const char* SIM_IO_TOOL = "/usr/bin/io";
constexpr const char* SIM_STATUS_TOOL = "/usr/bin/status";

// The router's files that are links into STATE/gnss/ (so they exist while the state file does), with
// the name of the state file.
struct sim_link {
    const char* path;
    const char* state_name;
};
constexpr sim_link SIM_GNSS_LINKS[] = {{"/run/sys/hardware/gnss/count", "gnss/count"},
                                       {"/opt/gps", "gnss/gps"},
                                       {"/run/stats.gps", "gnss/run-stats.gps"},
                                       {"/var/tmp/stats.gps", "gnss/var-stats.gps"}};

// Lays out /run, /opt, /var/tmp, /dev (but /dev/log, /dev/gpio and the serial ports), /sys/class/net,
// the test's /etc/hosts and /etc/resolv.conf and the tools, and brings the loopback up; false with a
// reason.
bool layout_create(const sim_config& c, const sim_host& h, std::string* why);

// The /dev/log emulator: records every message as one line of STATE/syslog.
struct syslog_sink {
    int sock = -1;
    int out = -1;
    bool paused = false;  // the reader has stopped: messages stay in the socket until it is full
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

// The GPIO device: /dev/gpio is the root of a FUSE mount whose ioctl requests are answered from
// STATE/gpio/ and recorded in STATE/gpio.requests.
struct gpio_device {
    struct fuse_session* session = nullptr;
    int fd = -1;  // the session's channel; -1 once the mount is gone
    int state = -1;
    int requests = -1;
    void* buf = nullptr;  // the receive buffer, allocated by the first receive and kept
};
// Creates /dev/gpio and mounts the device on it; false with a reason.
bool gpio_open(gpio_device* d, int state_fd, std::string* why);
// Answers the request waiting on d->fd, without blocking.
void gpio_serve(gpio_device* d);
// Unmounts the device and releases the session.
void gpio_close(gpio_device* d);

// Writes text to STATE/name (name may lie in a subdirectory) through a temporary file and a rename, so
// a reader sees all or nothing.
void state_write(int state_fd, const char* name, const std::string& text);
