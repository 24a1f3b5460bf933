#include "tests/support/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

namespace {
std::mutex log_mutex;  // the code under test may log from its own threads
std::vector<log_line> records;

void record(int priority, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> g(log_mutex);
    records.push_back({LOG_PRI(priority), text});
}
}  // namespace

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
// The fortified entry point that syslog calls compile to under _FORTIFY_SOURCE.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// The log mask, kept here as the C library keeps it: the C library's own setlogmask lives in the
// object that defines syslog too, which a static link would then take in beside this one.
static std::atomic<int> log_mask{LOG_UPTO(LOG_DEBUG)};  // read by the code under test's threads
int setlogmask(int mask) noexcept { return mask != 0 ? log_mask.exchange(mask) : log_mask.load(); }

std::vector<log_line> log_records() {
    std::lock_guard<std::mutex> g(log_mutex);
    return records;
}

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const log_line& l : log_records()) out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
}

void log_clear() {
    std::lock_guard<std::mutex> g(log_mutex);
    records.clear();
}

bool log_has(int level, const std::string& text) {
    for (const log_line& l : log_records())
        if (l.level == level && l.text == text) return true;
    return false;
}
