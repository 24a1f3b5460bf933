#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include "base/base.h"

void threads_prepare() {
    // A request passes six threads on its way in and out; handing a unit to a thread on the same
    // processor is a plain switch, while waking one on another (idle) processor costs several times as
    // much on small routers and virtual machines alike. The programs it runs get back the processors it
    // was started with.
    run_remember_affinity();
    int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)sched_setaffinity(0, sizeof one, &one);  // threads started later inherit it
    }
    // A woken thread waits for the running one to block instead of preempting it: the writer of a unit
    // finishes its pass and goes back to its wait, and its reader then runs once, with no switch back
    // and forth in between. Every thread of the daemon blocks within microseconds, so none waits long.
    sched_param p{};
    (void)sched_setscheduler(0, SCHED_BATCH, &p);
    // The heap holds a few small copies (a held READ, a SELECT, an unsolicited response, file
    // contents); an arena per thread would only keep its first pages resident.
    (void)mallopt(M_ARENA_MAX, 1);
}

size_t thread_stack_size() {
    const size_t least = PTHREAD_STACK_MIN;  // the system's value at run time in this C library
    return THREAD_STACK_SIZE > least ? THREAD_STACK_SIZE : least;
}

int thread_start(pthread_t* id, void* (*fn)(void*), void* arg, const char* name) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        (void)pthread_attr_setstacksize(&attr, thread_stack_size());
        rc = pthread_create(id, &attr, fn, arg);
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) return 0;
    errno = rc;
    syslog(LOG_ERR, "%s - cannot start thread: %s", name, errno_text());
    return -1;
}

namespace {

// Whether this thread may come back from idle priority: that takes the right to raise its priority
// (CAP_SYS_NICE, or a nice limit that allows it), which lowering its nice value by one shows.
bool may_raise_priority() {
    pid_t tid = gettid();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno != 0 || setpriority(PRIO_PROCESS, id_t(tid), nice - 1) != 0) return false;
    (void)setpriority(PRIO_PROCESS, id_t(tid), nice);
    return true;
}

}  // namespace

void thread_run_idle(void (*fn)()) {
    // Without the right to come back, fn runs at the thread's own priority rather than stay idle.
    static thread_local const bool may_return = may_raise_priority();
    if (!may_return) {
        fn();
        return;
    }
    pthread_t self = pthread_self();
    int policy;
    sched_param was{};
    bool saved = pthread_getschedparam(self, &policy, &was) == 0;
    sched_param idle{};
    bool lowered = saved && pthread_setschedparam(self, SCHED_IDLE, &idle) == 0;
    fn();
    if (lowered) (void)pthread_setschedparam(self, policy, &was);
}
