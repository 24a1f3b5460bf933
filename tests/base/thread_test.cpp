// The daemon's threads: started with their fitted stack, and idle priority only for the call it is
// asked for.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <thread>

#include "base/base.h"
#include "tests/support/log.h"

namespace {

void* stack_size_of_self(void* out) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        (void)pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(out) = size;
    return nullptr;
}

TEST(Threads, StartWithTheFittedStack) {
    pthread_t t;
    size_t size = 0;
    ASSERT_EQ(thread_start(&t, stack_size_of_self, &size, "sizer"), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(size, thread_stack_size());
    EXPECT_GE(thread_stack_size(), THREAD_STACK_SIZE);
}

void* never_runs(void*) {
    ADD_FAILURE() << "a thread that could not be created ran";
    return nullptr;
}

// Makes every thread creation of the calling thread fail as a full system does (EAGAIN), and that
// thread alone: a filter on clone and clone3. False where the system takes no filter (qemu-user).
bool refuse_new_threads() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_clone3
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Threads, StartThatFailsIsLoggedWithTheThreadsName) {
    bool filtered = false;
    int rc = 0;
    log_clear();
    // On a thread of its own, which ends with its filter.
    std::thread([&] {
        filtered = refuse_new_threads();
        pthread_t t;
        if (filtered) rc = thread_start(&t, never_runs, nullptr, "application_unsol");
    }).join();
    if (!filtered) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(rc, -1);
    const std::string expected =
        std::to_string(LOG_ERR) + " application_unsol - cannot start thread: " + strerror(EAGAIN);
    EXPECT_EQ(log_lines(), std::vector<std::string>{expected});
}

int policy_inside = -1;

TEST(Threads, IdlePriorityOnlyForTheCall) {
    std::thread([] {
        int before = sched_getscheduler(0);
        thread_run_idle([] { policy_inside = sched_getscheduler(0); });
        // As root (or with CAP_SYS_NICE) the call runs idle; without the right to come back it does not.
        EXPECT_EQ(policy_inside, geteuid() == 0 ? SCHED_IDLE : before);
        EXPECT_EQ(sched_getscheduler(0), before) << "the thread's own policy again";
    }).join();
}

}  // namespace
