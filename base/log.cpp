#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/base.h"

const char* errno_text() {
    static thread_local char buf[128];
    int saved = errno;
    const char* text = strerror_r(saved, buf, sizeof buf);  // GNU form: may return a static text
    errno = saved;
    return text;
}

void log_select_failure(const char* thread) {
    syslog(LOG_ERR, "%s - select: %s", thread, errno_text());
    sleep(1);
}

int64_t log_limit_take(log_limit* l, int64_t now_s) {
    std::lock_guard<qv_mutex> g(l->lock);
    if (l->logged && now_s - l->last_s < LOG_LIMIT_WINDOW_S) {
        if (l->passed < l->burst) {  // nothing is held back before the burst is spent
            l->passed++;
            return 0;
        }
        l->held.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    const int64_t held = l->held.exchange(0, std::memory_order_relaxed);
    l->logged = true;
    l->last_s = now_s;
    l->passed = 0;
    return held;
}

bool log_limited(log_limit* l, int priority, const char* fmt, ...) {
    const int64_t held = log_limit_take(l, mono_seconds());
    if (held < 0) return false;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (held == 0)
        syslog(priority, "%s", text);
    else
        syslog(priority, "%s (%lld more since the last notice)", text, static_cast<long long>(held));
    return true;
}

int64_t log_limit_flush(log_limit* l, int priority, const char* text, int64_t now_s) {
    if (l->held.load(std::memory_order_relaxed) == 0) return 0;
    int64_t held;
    {
        std::lock_guard<qv_mutex> g(l->lock);
        if (l->held.load(std::memory_order_relaxed) == 0) return 0;
        if (now_s - l->last_s < LOG_LIMIT_WINDOW_S) return l->last_s + LOG_LIMIT_WINDOW_S;
        held = l->held.exchange(0, std::memory_order_relaxed);
        l->last_s = now_s;
        l->passed = 0;
    }
    syslog(priority, "%s (%lld more since the last notice)", text, static_cast<long long>(held));
    return 0;
}

namespace {
std::atomic<int> level_mask{LOG_UPTO(LOG_DEBUG)};
}

void log_set_level(int level) {
    level_mask.store(LOG_UPTO(level), std::memory_order_relaxed);
    setlogmask(LOG_UPTO(level));
}

bool log_enabled(int level) { return (level_mask.load(std::memory_order_relaxed) & LOG_MASK(level)) != 0; }
