// Setting the router's clocks. Alone in its file: it runs the platform's programs, so the unit tests
// of the request handlers link a stand-in for it.
#include <syslog.h>
#include <time.h>

#include "device/device.h"

// A 32-bit time_t would set the clock of a time from 2038 on to 1901: 32-bit targets build with
// _TIME_BITS=64.
static_assert(sizeof(time_t) >= 8, "time_t must hold times after 2038");

int dev_time_text(int64_t t, dev_time_texts* out) {
    time_t s = time_t(t / 1000);
    struct tm utc;
    if (!gmtime_r(&s, &utc)) return -1;
    if (strftime(out->date_arg, sizeof out->date_arg, "%m%d%H%M%Y.%S", &utc) == 0) return -2;
    if (strftime(out->readable, sizeof out->readable, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return -2;
    return 0;
}

void dev_set_time(int64_t t) {
    dev_time_texts text;
    switch (dev_time_text(t, &text)) {
        case -1:
            syslog(LOG_ERR, "%s - cannot convert time", "dev_set_time");
            return;
        case -2:
            syslog(LOG_ERR, "%s - cannot format time", "dev_set_time");
            return;
        default:
            break;
    }
    // The argument is formatted from numbers only: nothing received reaches the command line as text.
    if (run_program("/bin/date", "-u", text.date_arg, static_cast<char*>(nullptr)) != 0) {
        syslog(LOG_ERR, "%s - cannot set system time", "dev_set_time");
        if (run_program("/sbin/hwclock", "-w", "-u", static_cast<char*>(nullptr)) != 0)
            syslog(LOG_ERR, "%s - cannot write hwclock", "dev_set_time");
        return;
    }
    if (run_program("/sbin/hwclock", "-w", "-u", static_cast<char*>(nullptr)) != 0) {
        syslog(LOG_ERR, "%s - cannot write hwclock", "dev_set_time");
        return;
    }
    syslog(LOG_INFO, "Time synchronized from DNP3 Master: %s", text.readable);
}
