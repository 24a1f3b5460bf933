// Setting the router's clocks. Alone in its file: it runs the platform's programs, so the unit tests
// of the request handlers link a stand-in for it.
#include <syslog.h>

#include "application/application.h"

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
