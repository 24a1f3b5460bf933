#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "base/base.h"

constexpr int MAX_ARGS = 62;

// Standard input, output and error of this thread's next child: n keeps the daemon's own descriptor n,
// another descriptor >= 0 is put in its place, -1 is /dev/null.
static thread_local int32_t child_fds[3] = {-1, -1, -1};

// Where this thread's next child's standard output is captured; null for no capture.
static thread_local char* capture_out = nullptr;
static thread_local int32_t capture_cap = 0;

void run_set_stdout(int fd) {
    if (fd == 0 || fd == 2) return;
    child_fds[1] = fd;
}

void run_capture_stdout(char* out, int32_t cap) {
    capture_out = out;
    capture_cap = cap < RUN_OUTPUT_MAX ? cap : RUN_OUTPUT_MAX;
}

// A redirection applies to one run: the caller's copies of descriptors handed to the child are closed
// (so a pipe reaches end of file when the child ends) and the entries return to /dev/null.
static void reset_child_fds() {
    for (int32_t& fd : child_fds) {
        if (fd > 2) close(fd);
        fd = -1;
    }
}

// The processors the daemon was started on; its children get them back (see run_remember_affinity).
static cpu_set_t start_affinity;
static bool start_affinity_known = false;

void run_remember_affinity() {
    start_affinity_known = sched_getaffinity(0, sizeof start_affinity, &start_affinity) == 0;
}

// Runs in the child between vfork and exec: only async-signal-safe calls, and nothing written but this
// frame's own variables, since the child borrows the caller's memory and stack until it execs.
[[noreturn]] static void exec_child(const char* path, char* const argv[], bool search, int max_fd) {
    // The daemon keeps itself on one processor; the tools it runs must not compete with it there.
    if (start_affinity_known) (void)sched_setaffinity(0, sizeof start_affinity, &start_affinity);
    int devnull = open("/dev/null", O_RDWR);
    int src[3];
    for (int n = 0; n < 3; ++n) src[n] = child_fds[n] >= 0 ? child_fds[n] : devnull;
    // A source that sits on another standard number would be overwritten by an earlier dup2: move it up.
    for (int n = 0; n < 3; ++n)
        if (src[n] >= 0 && src[n] < 3 && src[n] != n) src[n] = fcntl(src[n], F_DUPFD, 3);
    for (int n = 0; n < 3; ++n) {
        if (src[n] == n) continue;
        if (src[n] >= 0)
            dup2(src[n], n);
        else
            close(n);
    }
    // The program inherits no socket, FIFO or file of the daemon. close_range needs Linux 5.9; older
    // kernels take the loop over every possible descriptor.
    if (close_range(3, ~0u, 0) != 0)
        for (int fd = max_fd; fd >= 3; --fd) close(fd);
    if (search)
        execvp(path, argv);
    else
        execv(path, argv);
    _exit(1);
}

// The highest descriptor a child may have inherited, for kernels without close_range. Read once: the
// daemon never changes its descriptor limit.
static int highest_fd() {
    static std::atomic<int> highest{0};
    int h = highest.load(std::memory_order_relaxed);
    if (h == 0) {
        long open_max = sysconf(_SC_OPEN_MAX);
        h = open_max > 3 && open_max <= INT_MAX ? int(open_max - 1) : 1023;
        highest.store(h, std::memory_order_relaxed);
    }
    return h;
}

// Starts the child. A function of its own, so that no variable of the caller lives across vfork.
__attribute__((noinline)) static pid_t spawn_child(const char* path, char* const argv[], bool search,
                                                   int max_fd) {
    pid_t pid = vfork();
    if (pid == 0) exec_child(path, argv, search, max_fd);
    return pid;
}

// Moves what is waiting in the capture pipe into out (up to cap - 1 bytes) and discards the rest.
// Closes the pipe and sets *fd to -1 at end of file or on an error. Takes at most one default pipe's
// worth (64 KiB) per call, so that a child that never stops writing cannot keep the caller from its
// time limit.
static void drain(int* fd, char* out, int32_t cap, int32_t* got) {
    char spill[1024];  // what comes once out is full, read and dropped
    ssize_t taken = 0;
    while (taken < ssize_t{65536}) {
        const int32_t room = cap - 1 - *got;
        ssize_t n = room > 0 ? read(*fd, out + *got, size_t(room)) : read(*fd, spill, sizeof spill);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            close(*fd);
            *fd = -1;
            return;
        }
        if (room > 0) *got += int32_t(n);
        taken += n;
    }
}

// A descriptor that turns readable when the child ends (Linux 5.3 and later), or -1.
static int exit_fd_of(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A child's first RUN_QUIET_MS are waited for by its end alone: a tool that ends in that time costs one
// wake-up, not one more per write, and its output is read once it has ended. A chatty child may find the
// pipe (64 KiB) full meanwhile; it then waits that long at most for the draining to begin.
constexpr int64_t RUN_QUIET_MS = 100;

// Waits for the child while draining the capture pipe (read_fd -1: none). The wait sleeps until the
// child ends, output comes (after RUN_QUIET_MS) or the time limit; where the kernel cannot tell the end,
// in growing steps of at most 20 ms, so that short tools return quickly without a busy loop. A child
// still running after RUN_TIME_LIMIT_S is killed. Returns the wait status, or -1 when the child cannot
// be waited for.
static int wait_child(pid_t pid, const char* path, int read_fd, char* out, int32_t cap) {
    int32_t got = 0;
    const int64_t start = mono_millis();
    const int64_t deadline = start + int64_t(RUN_TIME_LIMIT_S) * 1000;
    const int exit_fd = exit_fd_of(pid);
    int step_ms = 1;
    int status = -1;
    // The child has only just been started: the first look at it comes after the first wait.
    for (;;) {
        const int64_t now = mono_millis();
        const bool quiet = exit_fd >= 0 && now - start < RUN_QUIET_MS;
        pollfd p[2];
        nfds_t n = 0;
        if (read_fd >= 0 && !quiet) p[n++] = pollfd{read_fd, POLLIN, 0};
        if (exit_fd >= 0) p[n++] = pollfd{exit_fd, POLLIN, 0};
        const int64_t left = deadline - now;
        int64_t wait_ms = exit_fd >= 0 ? left : left < step_ms ? left : step_ms;
        if (quiet && start + RUN_QUIET_MS - now < wait_ms) wait_ms = start + RUN_QUIET_MS - now;
        poll(p, n, int(wait_ms > 0 ? wait_ms : 0));
        if (step_ms < 20) step_ms *= 2;

        if (read_fd >= 0) drain(&read_fd, out, cap, &got);
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (mono_millis() >= deadline) {
            kill(pid, SIGKILL);
            while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (r < 0) status = -1;
            syslog(LOG_ERR, "%s - killed after %d s", path, RUN_TIME_LIMIT_S);
            break;
        }
    }
    if (exit_fd >= 0) close(exit_fd);
    // What the child wrote before it ended is still in the pipe; a descendant that keeps the pipe open
    // cannot hold us, since the read end does not block.
    if (read_fd >= 0) {
        drain(&read_fd, out, cap, &got);
        if (read_fd >= 0) close(read_fd);
    }
    if (out) out[got] = '\0';
    return status;
}

int run_program(const char* path, ...) {
    char* argv[MAX_ARGS + 2];
    argv[0] = const_cast<char*>(path);
    int argc = 1;
    va_list ap;
    va_start(ap, path);
    while (const char* arg = va_arg(ap, const char*)) {
        if (argc <= MAX_ARGS) argv[argc++] = const_cast<char*>(arg);
    }
    va_end(ap);
    argv[argc] = nullptr;

    char* out = capture_out;
    int32_t cap = capture_cap;
    capture_out = nullptr;
    if (cap < 1) out = nullptr;
    if (out) out[0] = '\0';

    int read_fd = -1;
    if (out) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            reset_child_fds();
            return -1;
        }
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        read_fd = p[0];
        if (child_fds[1] > 2) close(child_fds[1]);
        child_fds[1] = p[1];
    }

    // Decided before vfork: the child may only make async-signal-safe calls. vfork copies nothing and
    // suspends only this thread until the child execs: a fork would copy the page tables of the whole
    // process and make every thread fault on its next write to each page, stalling the request path.
    bool search = strchr(path, '/') == nullptr;
    pid_t pid = spawn_child(path, argv, search, highest_fd());
    reset_child_fds();
    if (pid < 0) {
        if (read_fd >= 0) close(read_fd);
        return -1;
    }
    return wait_child(pid, path, read_fd, out, cap);
}
