// qelvar-sim: runs the daemon (or another command) in a simulated router.
//
//   qelvar-sim --state DIR --daemon FILE [--net] [--no-run-dir] [--no-gpio] [--no-serial PORT]... [--hold]
//              [--clock SHIM] [-- COMMAND [ARG...]]
//   qelvar-sim --join PID -- COMMAND [ARG...]
//
// The launcher becomes the router's supervisor: it creates the namespaces, lays out the router's paths,
// starts the command as its child, serves the emulators while the child runs and ends when it ends.
// With --join, the command runs in the namespaces of the running router whose supervisor is PID.
// SIGUSR1 to the supervisor stops its reading of /dev/log, SIGUSR2 resumes it.
// Exit status: the child's status, 128 + signal when it was killed, SIM_EXIT_NO_NAMESPACES when the
// simulated router cannot be created here, SIM_EXIT_USAGE for a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/sim.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: qelvar-sim --state DIR --daemon FILE [--net] [--no-run-dir] [--no-gpio] [--no-serial "
            "PORT]...\n"
            "                  [--hold] [--clock SHIM] [-- COMMAND [ARG...]]\n"
            "       qelvar-sim --join PID -- COMMAND [ARG...]\n");
}

bool parse(int argc, char** argv, sim_config* c) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            c->state_dir = argv[++i];
        } else if (a == "--daemon" && i + 1 < argc) {
            c->daemon = argv[++i];
        } else if (a == "--join" && i + 1 < argc) {
            c->join = atoi(argv[++i]);
            if (c->join <= 0) return false;
        } else if (a == "--net") {
            c->net = true;
        } else if (a == "--no-run-dir") {
            c->run_dir = false;
        } else if (a == "--no-gpio") {
            c->gpio = false;
        } else if (a == "--no-serial" && i + 1 < argc) {
            c->no_serial.push_back(argv[++i]);
        } else if (a == "--hold") {
            c->hold = true;
        } else if (a == "--clock" && i + 1 < argc) {
            c->clock = argv[++i];
        } else if (a == "--") {
            for (++i; i < argc; ++i) c->command.push_back(argv[i]);
        } else {
            return false;
        }
    }
    if (c->join) return !c->command.empty();
    if (c->command.empty()) c->command.push_back(SIM_DAEMON_PATH);
    if (c->state_dir.empty() || c->daemon.empty()) return false;
    // The fake tools name the state directory by its absolute path.
    char real[PATH_MAX];
    if (realpath(c->state_dir.c_str(), real)) c->state_dir = real;
    if (!c->clock.empty() && realpath(c->clock.c_str(), real)) c->clock = real;  // the command runs in /
    return true;
}

// The outputs of an earlier run in the same state directory would mislead a reader.
void clear_outputs(int state_fd) {
    for (const char* name : {"sim.pid", "daemon.pid", "exit", "go"}) unlinkat(state_fd, name, 0);
}

// The emulators that the supervisor serves while the router lives.
struct emulators {
    syslog_sink log;
    gpio_device gpio;
    std::vector<serial_port> ports;
};

bool emulators_open(const sim_config& c, emulators* e, int state_fd, std::string* why) {
    if (!syslog_open(&e->log, state_fd, why)) return false;
    if (c.gpio && !gpio_open(&e->gpio, state_fd, why)) return false;
    for (const char* name : SIM_SERIAL_PORTS) {
        bool absent = false;
        for (const std::string& n : c.no_serial) absent = absent || n == name;
        if (absent) continue;
        e->ports.emplace_back();
        if (!serial_open(&e->ports.back(), name, state_fd, why)) return false;
    }
    return true;
}

// Waits until one of the emulators' descriptors or extra is ready, serves the emulators and returns
// the events of extra.
short serve_once(emulators* e, int extra) {
    std::vector<pollfd> fds = {
        {extra, POLLIN, 0}, {e->log.paused ? -1 : e->log.sock, POLLIN, 0}, {e->gpio.fd, POLLIN, 0}};
    for (const serial_port& p : e->ports) serial_poll_fds(p, &fds);
    if (poll(fds.data(), fds.size(), -1) < 0) return 0;
    if (fds[1].revents & POLLIN) syslog_drain(&e->log);
    if (fds[2].revents) gpio_serve(&e->gpio);
    for (serial_port& p : e->ports) serial_serve(&p, fds);
    return fds[0].revents;
}

// Creates STATE/go and opens it, before sim.pid tells the caller that the router is ready, so that a
// byte the caller writes after that is never lost. -1 with the reason in *why.
int open_go(int state_fd, std::string* why) {
    if (mkfifoat(state_fd, "go", 0600) != 0) {
        *why = std::string("cannot create the go fifo: ") + strerror(errno);
        return -1;
    }
    // Read-write, so that the open does not wait for a writer and a closed writer is no end of file.
    int go = openat(state_fd, "go", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (go < 0) *why = std::string("cannot open the go fifo: ") + strerror(errno);
    return go;
}

// Waits for a byte on STATE/go, serving the emulators meanwhile (for a command that the test runs in
// the router itself).
void wait_go(int go, emulators* e) {
    char b;
    while (!((serve_once(e, go) & POLLIN) && read(go, &b, 1) == 1)) {
    }
    close(go);
}

// Runs the command as a service of the router: umask 022, as the router's service manager gives.
[[noreturn]] void exec_command(const sim_config& c) {
    umask(022);
    if (chdir("/") != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : c.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    fprintf(stderr, "qelvar-sim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// With --clock, the command gets the shim preloaded and the name of its offset file. A sanitizer
// runtime that must come first in the list of libraries is told to accept the shim before it (the
// last setting of an option counts, so it goes after those already given).
void preload_clock(const sim_config& c) {
    if (c.clock.empty()) return;
    const char* preload = getenv("LD_PRELOAD");
    setenv("LD_PRELOAD", preload && *preload ? (c.clock + " " + preload).c_str() : c.clock.c_str(), 1);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string link_order = "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS",
           asan && *asan ? (std::string(asan) + ":" + link_order).c_str() : link_order.c_str(), 1);
    setenv(SIM_CLOCK_ENV, (c.state_dir + "/" + SIM_CLOCK_OFFSET).c_str(), 1);
}

std::string status_text(int st) {
    if (WIFEXITED(st)) return "exited " + std::to_string(WEXITSTATUS(st)) + "\n";
    return "killed " + std::to_string(WTERMSIG(st)) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    sim_config c;
    if (!parse(argc, argv, &c)) {
        usage();
        return SIM_EXIT_USAGE;
    }
    std::string why;
    if (c.join) {
        if (!ns_join(c.join, &why)) {
            fprintf(stderr, "qelvar-sim: %s\n", why.c_str());
            return SIM_EXIT_NO_NAMESPACES;
        }
        exec_command(c);
    }
    if (!ns_create(c, &why)) {
        fprintf(stderr, "qelvar-sim: %s\n", why.c_str());
        return SIM_EXIT_NO_NAMESPACES;
    }
    // Opened inside the new mount namespace (a bind mount takes its source from there) but before the
    // layout hides the host's paths.
    sim_host h;
    if (!host_open(c, &h, &why)) {
        fprintf(stderr, "qelvar-sim: %s\n", why.c_str());
        return SIM_EXIT_USAGE;
    }
    clear_outputs(h.state);
    emulators emu;
    if (!layout_create(c, h, &why) || !emulators_open(c, &emu, h.state, &why)) {
        fprintf(stderr, "qelvar-sim: %s\n", why.c_str());
        return SIM_EXIT_NO_NAMESPACES;
    }

    // Signals arrive through a descriptor, so that the loop below serves the emulators and the child
    // alike. A termination request is passed on to the child, whose end then ends the supervisor.
    sigset_t mask, old_mask;
    sigemptyset(&mask);
    // SIGUSR1 stops the reading of /dev/log (a stalled syslog daemon), SIGUSR2 resumes it.
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &old_mask);
    int sig = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    int go = c.hold ? open_go(h.state, &why) : -1;
    if (c.hold && go < 0) {
        fprintf(stderr, "qelvar-sim: %s\n", why.c_str());
        return SIM_EXIT_USAGE;
    }
    state_write(h.state, "sim.pid", std::to_string(getpid()) + "\n");
    if (c.hold) wait_go(go, &emu);
    preload_clock(c);
    pid_t supervisor = getpid();
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "qelvar-sim: cannot fork: %s\n", strerror(errno));
        return SIM_EXIT_USAGE;
    }
    if (child == 0) {
        // The router must not outlive its supervisor, even when the supervisor is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != supervisor) _exit(127);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        exec_command(c);
    }
    state_write(h.state, "daemon.pid", std::to_string(child) + "\n");

    int status = 0;
    for (bool ended = false; !ended;) {
        if (!(serve_once(&emu, sig) & POLLIN)) continue;
        signalfd_siginfo si;
        while (read(sig, &si, sizeof si) == sizeof si) {
            if (si.ssi_signo == SIGUSR1 || si.ssi_signo == SIGUSR2)
                emu.log.paused = si.ssi_signo == SIGUSR1;
            else if (si.ssi_signo != SIGCHLD)
                kill(child, SIGTERM);
            else if (waitpid(child, &status, WNOHANG) == child)
                ended = true;
        }
    }
    // What the child logged before its end is still queued on the socket: record it before the exit,
    // so that a reader who sees the exit record also sees every message.
    syslog_drain(&emu.log);
    gpio_close(&emu.gpio);
    state_write(h.state, "exit", status_text(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
