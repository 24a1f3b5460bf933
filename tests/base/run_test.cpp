#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/base.h"
#include "tests/support/support.h"

namespace {

// Exit status 0 when the child's descriptor n is /dev/null.
int run_fd_is_devnull(int n) {
    std::string script = "test \"$(readlink /proc/$$/fd/" + std::to_string(n) + ")\" = /dev/null";
    return run_program("/bin/sh", "-c", script.c_str(), nullptr);
}

struct status_case {
    const char* name;
    const char* path;
    const char* script;  // argument of -c, or null for no argument
    int expected;
};

const status_case status_cases[] = {
    {"exit_0", "/bin/sh", "exit 0", 0},
    {"exit_3", "/bin/sh", "exit 3", 3 * 256},
    {"killed_by_signal", "/bin/sh", "kill -TERM $$", SIGTERM},
    {"cannot_start", "/nonexistent/program", nullptr, 256},
    {"found_in_search_path", "true", nullptr, 0},
};

class RunStatus : public testing::TestWithParam<status_case> {};

TEST_P(RunStatus, IsRawWaitStatus) {
    const status_case& c = GetParam();
    int status = c.script ? run_program(c.path, "-c", c.script, nullptr) : run_program(c.path, nullptr);
    EXPECT_EQ(status, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, RunStatus, testing::ValuesIn(status_cases), name_of());

// A redirection applies to exactly one run; the caller's write end is closed by the run, so the caller
// reads to end of file.
TEST(Run, StdoutRedirectAppliesToOneRun) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    run_set_stdout(p[1]);
    EXPECT_EQ(run_program("/bin/echo", "hello", nullptr), 0);
    char buf[64];
    std::string got;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "hello\n");
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);  // closed by the run
    close(p[0]);
    EXPECT_EQ(run_fd_is_devnull(1), 0);

    char out[64];
    run_capture_stdout(out, sizeof out);
    EXPECT_EQ(run_program("/bin/echo", "captured", nullptr), 0);
    EXPECT_STREQ(out, "captured\n");
    EXPECT_EQ(run_fd_is_devnull(1), 0);
    EXPECT_EQ(run_fd_is_devnull(0), 0);
    EXPECT_EQ(run_fd_is_devnull(2), 0);
}

TEST(Run, ChildInheritsOnlyStandardDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);  // deliberately without close-on-exec
    int extra = dup(0);
    ASSERT_GE(extra, 0);
    char out[256];
    run_capture_stdout(out, sizeof out);
    EXPECT_EQ(run_program("/bin/sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2", nullptr),
              0);
    EXPECT_STREQ(out, "0\n1\n2\n/dev/null\n/dev/null\n");
    close(p[0]);
    close(p[1]);
    close(extra);
}

// More output than a pipe holds: the run still returns, with the first cap - 1 bytes (cap at most 4096).
// The processors this thread may run on, as the kernel lists them for a child.
std::string child_affinity() {
    char out[256];
    run_capture_stdout(out, sizeof out);
    EXPECT_EQ(run_program("/bin/sh", "-c", "grep Cpus_allowed_list /proc/$$/status", nullptr), 0);
    return out;
}

// A caller bound to one processor still starts its children on every processor it was started with.
TEST(Run, ChildGetsTheAffinityRememberedAtStartUp) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
    const std::string started = child_affinity();
    run_remember_affinity();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::string child = child_affinity();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(child, started);
    EXPECT_NE(started.find("Cpus_allowed_list"), std::string::npos) << started;
}

TEST(Run, LargeOutputIsDrainedAndClipped) {
    static char out[8192];
    memset(out, 0x55, sizeof out);
    run_capture_stdout(out, sizeof out);
    EXPECT_EQ(run_program("/bin/sh", "-c", "yes abcdefghi | head -c 200000", nullptr), 0);
    ASSERT_EQ(strlen(out), 4095u);
    for (int i = 0; i < 4095; ++i) ASSERT_EQ(out[i], "abcdefghi\n"[i % 10]) << i;

    char small[10];
    run_capture_stdout(small, sizeof small);
    EXPECT_EQ(run_program("/bin/sh", "-c", "yes abcdefghi | head -c 200000", nullptr), 0);
    EXPECT_STREQ(small, "abcdefghi");
}

double seconds(timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct endless_run {
    const char* script;
    char out[64];
    int status;
    double elapsed;
    double cpu;  // of the waiting thread
};

void run_endless(endless_run* r) {
    timespec start, end;
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    clock_gettime(CLOCK_MONOTONIC, &start);
    run_capture_stdout(r->out, sizeof r->out);
    r->status = run_program("/bin/sh", "-c", r->script, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &end);
    getrusage(RUSAGE_THREAD, &after);
    r->elapsed = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    r->cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
             seconds(before.ru_stime);
}

// Programs that never end are killed at the time limit, one silent and one that never stops writing,
// side by side on two threads. What they printed is kept, and waiting for the silent one does not spin.
TEST(Run, EndlessProgramsAreKilledAtTheLimit) {
    endless_run silent{"echo hi; exec sleep 1000", {}, 0, 0, 0};
    endless_run chatty{"echo hi; exec yes", {}, 0, 0, 0};
    std::thread t(run_endless, &chatty);
    run_endless(&silent);
    t.join();

    for (const endless_run* r : {&silent, &chatty}) {
        EXPECT_TRUE(WIFSIGNALED(r->status)) << r->script;
        EXPECT_EQ(WTERMSIG(r->status), SIGKILL) << r->script;
        EXPECT_GE(r->elapsed, RUN_TIME_LIMIT_S - 0.1) << r->script;
        EXPECT_LT(r->elapsed, RUN_TIME_LIMIT_S + 3.0) << r->script;
    }
    EXPECT_STREQ(silent.out, "hi\n");
    std::string expected = "hi\n";
    while (expected.size() < sizeof chatty.out - 1) expected += "y\n";
    EXPECT_EQ(std::string(chatty.out), expected.substr(0, sizeof chatty.out - 1));
    EXPECT_LT(silent.cpu, 1.0);
}

}  // namespace
