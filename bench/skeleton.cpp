// The idle baseline of the poll benchmark: eleven threads, each waiting on a FIFO of its own with a
// 10 ms select, as the daemon's threads did before their waits had deadlines, and a main thread that
// sleeps. It does nothing else, so its CPU use is what such waits themselves cost.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kThreads = 11;

void* wait_loop(void* arg) {
    int fd = *static_cast<int*>(arg);
    char buf[256];
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 10000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && read(fd, buf, sizeof buf) < 0) sleep(1);
    }
    return nullptr;
}

}  // namespace

int main() {
    char dir[] = "/tmp/qelvar-skeleton-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("skeleton: mkdtemp");
        return 1;
    }
    static int fds[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        char path[64];
        snprintf(path, sizeof path, "%s/%d.fifo", dir, i);
        // Opened read-write and non-blocking, as the daemon opens its FIFOs; the names go at once.
        if (mkfifo(path, 0600) != 0 || (fds[i] = open(path, O_RDWR | O_NONBLOCK)) < 0) {
            perror("skeleton: fifo");
            return 1;
        }
        unlink(path);
    }
    rmdir(dir);
    for (int i = 0; i < kThreads; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, wait_loop, &fds[i]) != 0) return 1;
    }
    for (;;) pause();
}
