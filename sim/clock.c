/* The router's wall clock as a test moves it: preloaded into the command of the simulated router
 * (qelvar-sim --clock), it adds the offset in seconds that STATE/clock/offset holds to every
 * CLOCK_REALTIME reading of clock_gettime, gettimeofday and time. The other clocks pass unchanged, and
 * the host's clock is never touched. In C, because the C library declares these functions noexcept for
 * C++; built without the sanitizers, so that it loads alike into a sanitizer build of the daemon and
 * into the plain programs the daemon starts. */
#define _GNU_SOURCE
#include "sim/clock.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef time_t (*time_fn)(time_t*);

/* The C library's functions behind these, and the offset file; set before main by init, or by the
 * first reading when another library's constructor reads the clock earlier. */
static clock_gettime_fn real_clock_gettime;
static gettimeofday_fn real_gettimeofday;
static time_fn real_time;
static const char* offset_path;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void init(void) {
    void* p = next("clock_gettime");
    memcpy(&real_clock_gettime, &p, sizeof p);
    p = next("gettimeofday");
    memcpy(&real_gettimeofday, &p, sizeof p);
    p = next("time");
    memcpy(&real_time, &p, sizeof p);
    offset_path = getenv(SIM_CLOCK_ENV);
}

/* Readings before init happen in the single thread of the start-up. */
static void ensure_init(void) {
    if (!real_clock_gettime) init();
}

/* The last offset read and the identity of the file it came from. Per thread, so that no reading
 * waits for another; the test replaces the file by a rename, which gives it a new identity. */
struct offset_cache {
    int valid;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
    long long seconds;
};
static _Thread_local struct offset_cache cache;

static int same_time(struct timespec a, struct timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static int same_file(const struct stat* st) {
    return cache.valid && st->st_dev == cache.dev && st->st_ino == cache.ino && st->st_size == cache.size &&
           same_time(st->st_mtim, cache.mtime) && same_time(st->st_ctim, cache.ctime);
}

/* The offset in seconds, 0 when the file is absent or holds no number: a stat per reading, the file
 * read again only when it changed. */
static long long offset_seconds(void) {
    struct stat st;
    if (!offset_path || stat(offset_path, &st) != 0) return 0;
    if (same_file(&st)) return cache.seconds;
    long long seconds = 0;
    int fd = open(offset_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            seconds = strtoll(text, NULL, 10);
        }
    }
    struct offset_cache c = {1, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, seconds};
    cache = c;
    return seconds;
}

EXPORT int clock_gettime(clockid_t id, struct timespec* ts) {
    ensure_init();
    int rc = real_clock_gettime(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME) ts->tv_sec += (time_t)offset_seconds();
    return rc;
}

/* The time zone argument is obsolete; it is passed on as given. */
EXPORT int gettimeofday(struct timeval* tv, void* tz) {
    ensure_init();
    int rc = real_gettimeofday(tv, tz);
    if (rc == 0) tv->tv_sec += (time_t)offset_seconds();
    return rc;
}

EXPORT time_t time(time_t* t) {
    ensure_init();
    time_t now = real_time(NULL);
    if (now != (time_t)-1) now += (time_t)offset_seconds();
    if (t) *t = now;
    return now;
}
