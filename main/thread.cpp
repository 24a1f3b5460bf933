#include <sched.h>

#include "main/main.h"

// A request passes six threads on its way in and out; handing a unit to a thread on the same processor
// is a plain switch, while waking one on another (idle) processor costs several times as much on small
// routers and virtual machines alike.
void threads_share_one_processor() {
    int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);  // threads started later inherit it
}

int thread_start(pthread_t* id, void* (*fn)(void*), void* arg) {
    return pthread_create(id, nullptr, fn, arg) == 0 ? 0 : -1;
}
