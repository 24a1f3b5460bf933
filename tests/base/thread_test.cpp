// The daemon's threads: started with their fitted stack, and idle priority only for the call it is
// asked for.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/base.h"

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
    ASSERT_EQ(thread_start(&t, stack_size_of_self, &size), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(size, thread_stack_size());
    EXPECT_GE(thread_stack_size(), THREAD_STACK_SIZE);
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
