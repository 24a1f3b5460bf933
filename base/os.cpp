#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/base.h"

int pid_kill(int pid, int sig) {
    // kill() with 0 or a negative id signals a whole process group; a bad id must never get that far.
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, sig);
}

int process_alive(int pid) {
    if (pid_kill(pid, 0) == 0) return 1;
    return errno == ESRCH ? 0 : 1;  // EPERM: it exists but belongs to someone else
}

int64_t mono_seconds() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return ts.tv_sec;
}

int64_t mono_millis() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

// Reads up to n bytes, stopping early only at end of file. Bytes read, or -1 on an error.
static ssize_t read_up_to(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

int32_t read_file_start(const char* path, char* buf, int32_t cap) {
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read_up_to(fd, buf, size_t(cap - 1));
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return int32_t(n);
}

const char* read_first_line(const char* path) {
    static thread_local char line[256];
    if (read_file_start(path, line, sizeof line) <= 0) return line;
    // The first line ends after its line feed.
    if (char* lf = strchr(line, '\n')) lf[1] = '\0';
    char* text = line + strspn(line, "\r\n");
    if (*text == '\0') return line;  // nothing but line ends: returned as it is
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

char* read_whole_file(const char* path, int64_t limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int64_t size = fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
    if (size > limit) size = limit;
    if (size < 0) size = 0;
    char* buf = static_cast<char*>(malloc(size_t(size) + 1));
    ssize_t n = buf ? read_up_to(fd, buf, size_t(size)) : -1;
    close(fd);
    if (n < 0) {
        free(buf);
        return nullptr;
    }
    buf[n] = '\0';
    return buf;
}
