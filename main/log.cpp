#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "main/main.h"

const char* errno_text() {
    static thread_local char buf[128];
    // strerror_r may itself change errno, so the caller's value is put back.
    int saved = errno;
    const char* text = strerror_r(saved, buf, sizeof buf);  // GNU form: may return a static text
    errno = saved;
    return text;
}

void log_select_failure(const char* thread) {
    syslog(LOG_ERR, "%s - select: %s", thread, errno_text());
    sleep(1);
}
