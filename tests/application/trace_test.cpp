// The queued debug trace: every line comes out, in the order queued, also through a full queue and
// with several threads queueing while another writes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <syslog.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "application/application.h"
#include "tests/support/log.h"

namespace {

// Queues numbered lines faster than they are written and checks in the captured log that none is
// lost or out of order. One test overfills the queue from a single thread and then flushes it; the
// other lets two threads queue while a third flushes. Both flush before clearing the log, so that
// lines left from earlier tests cannot appear among their own.
constexpr int kLines = 1000;  // several times the queue

// Static names, as the callers' are.
const char* name_of_line(int thread, int i) {
    static char names[2][kLines][16];
    // Each thread number has its own row, so the two queueing threads never format into the same
    // buffer.
    char* n = names[thread][i];
    if (n[0] == 0) snprintf(n, sizeof names[0][0], "%d.%d", thread, i);
    return n;
}

TEST(Trace, EveryLineInOrderThroughAFullQueue) {
    app_trace_flush();
    log_clear();
    EXPECT_FALSE(app_trace_pending());
    for (int i = 0; i < kLines; ++i) app_trace("line ", name_of_line(0, i));
    EXPECT_TRUE(app_trace_pending());
    EXPECT_LT(log_records().size(), size_t(kLines)) << "most lines wait for the writer";
    app_trace_flush();
    EXPECT_FALSE(app_trace_pending());
    std::vector<log_line> got = log_records();
    ASSERT_EQ(got.size(), size_t(kLines));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(got[i].level, LOG_DEBUG);
        ASSERT_EQ(got[i].text, std::string("line ") + name_of_line(0, i)) << "line " << i;
    }
    app_trace("sent unsolicited");
    app_trace_flush();
    EXPECT_EQ(log_records().back().text, "sent unsolicited");
}

TEST(Trace, TwoQueueingThreadsAndAWriterKeepEachThreadsOrder) {
    app_trace_flush();
    log_clear();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) thread_run_idle(app_trace_flush);
    });
    std::thread queue[2];
    for (int t = 0; t < 2; ++t)
        queue[t] = std::thread([t] {
            for (int i = 0; i < kLines; ++i) app_trace("line ", name_of_line(t, i));
        });
    for (auto& q : queue) q.join();
    done = true;
    writer.join();
    // The writer may see done and stop with lines still queued; this flush brings them out before
    // the count.
    app_trace_flush();
    int next[2] = {0, 0};
    for (const log_line& l : log_records()) {
        int t, i;
        ASSERT_EQ(sscanf(l.text.c_str(), "line %d.%d", &t, &i), 2) << l.text;
        // Lines of the two threads may interleave freely; only the numbers within one thread must
        // rise without a gap.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t]++;
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

}  // namespace
