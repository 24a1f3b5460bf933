// The debug trace of requests and unsolicited responses. A syslog call costs the caller the wake-up of
// the log reader; made on the request thread, that would sit between one response and the next
// request. The lines are queued here instead, in order, and written by the unsolicited thread at idle
// priority, so that the processor goes to the request's threads first.
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "application/application.h"

namespace {

struct trace_line {
    const char* text;
    const char* name;
};

// 256 lines: about 25 ms of back-to-back polls, more than the 10 ms between two passes of the writer.
constexpr uint32_t TRACE_LINES = 256;
constexpr uint32_t TRACE_BATCH = 8;  // lines taken out and written under write_lock at a time

struct trace_queue {
    qv_mutex lock;        // guards the ring
    qv_mutex write_lock;  // held while a batch is taken out and written, so lines leave in order
    uint32_t head;        // lines queued since the start, and lines taken out: the ring holds head - tail
    uint32_t tail;
};

constinit trace_queue queue = {};
// Apart from the queue, which every pass of the writer locks: the ring's pages are touched only once
// lines are queued (none below level 7).
QV_PAGE_ALIGNED constinit trace_line ring[TRACE_LINES] = {};

// The writer's wake-up while it waits with no deadline for the trace, else -1: the next line pokes it.
std::atomic<int> sleeping_writer{-1};

// Takes out and writes up to TRACE_BATCH of the oldest lines; returns how many. write_lock is taken per
// batch: a request thread that finds the queue full waits for one batch at most.
uint32_t write_batch() {
    std::lock_guard<qv_mutex> writing(queue.write_lock);
    trace_line batch[TRACE_BATCH];
    uint32_t n = 0;
    {
        std::lock_guard<qv_mutex> g(queue.lock);
        for (; n < TRACE_BATCH && queue.tail != queue.head; ++n, ++queue.tail)
            batch[n] = ring[queue.tail % TRACE_LINES];
    }
    for (uint32_t i = 0; i < n; ++i) syslog(LOG_DEBUG, "%s%s", batch[i].text, batch[i].name);
    return n;
}

}  // namespace

void app_trace_flush() {
    while (write_batch() > 0) {
    }
}

bool app_trace_pending() {
    std::lock_guard<qv_mutex> g(queue.lock);
    return queue.tail != queue.head;
}

bool app_trace_arm(int wake) {
    // Armed before the check: a line queued after it sees the wake-up, one queued before is pending.
    sleeping_writer.store(wake);
    if (!app_trace_pending()) return true;
    sleeping_writer.store(-1);
    return false;
}

void app_trace(const char* text, const char* name) {
    if (!log_enabled(LOG_DEBUG)) return;  // a log level below debug writes no trace
    for (;;) {
        {
            std::lock_guard<qv_mutex> g(queue.lock);
            if (queue.head - queue.tail < TRACE_LINES) {
                ring[queue.head++ % TRACE_LINES] = trace_line{text, name};
                break;
            }
        }
        // Full: the writer has not had the processor for a while. Write the oldest lines here rather
        // than lose one.
        (void)write_batch();
    }
    int wake = sleeping_writer.exchange(-1);
    if (wake >= 0) wake_poke(wake);
}
