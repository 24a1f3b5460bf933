// The harnesses' system log: each message is formatted (so that a bad format or argument is still
// seen by the sanitizers) and dropped, so that no harness writes to the host's log socket.
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

static void format(const char* fmt, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
}

void syslog(int, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
}
// The fortified entry point that syslog calls compile to under _FORTIFY_SOURCE.
extern "C" void __syslog_chk(int, int, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
}
// The log mask, kept here as the C library keeps it: the C library's own setlogmask lives in the
// object that defines syslog too, which a static link would then take in beside this one.
static int log_mask = LOG_UPTO(LOG_DEBUG);
int setlogmask(int mask) noexcept {
    const int old = log_mask;
    if (mask != 0) log_mask = mask;
    return old;
}
