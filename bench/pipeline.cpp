// The floor of the daemon's own architecture for the poll benchmark: its thread shape with none of its
// work. A socket thread receives a request and writes it into the first of six FIFOs; five relays pass
// a unit from one FIFO to the next, the middle one (where the daemon answers) putting the fixed reply in
// place of the request; a send thread writes what reaches the last FIFO to the connection. Four more
// threads only wait on FIFOs of their own, as the daemon's unsolicited, worker and router threads do.
// The FIFOs, their unit helpers, the waits without a time-out, the threads' start and their single processor
// are the daemon's own (base/), so that a change to those changes this floor too.
//
//   pipeline PORT REPLY_HEX    serves one TCP connection on 127.0.0.1:PORT; every request gets REPLY
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/base.h"

namespace {

constexpr int kStages = 6;  // FIFOs on the request's path: comm, link, transport up; transport, link down
constexpr int kAnswerStage = 3;  // the relay reading FIFO 2 answers, as the request thread does
constexpr int kIdle = 4;
constexpr int kBufSize = 300;  // the master connection's buffers

int fifo[kStages + kIdle];
uint8_t reply[UNIT_MAX];
int32_t reply_len;
int listener = -1;
std::atomic<int> conn{-1};

void* receive_loop(void*) {
    uint8_t buf[kBufSize];
    for (;;) {
        int c = conn.load();
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        if (c >= 0) FD_SET(c, &set);
        if (wait_inputs((c > listener ? c : listener) + 1, &set, WAIT_FOREVER) <= 0) continue;
        if (FD_ISSET(listener, &set)) {
            int fd = accept(listener, nullptr, nullptr);
            int on = 1;
            if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (fd >= 0) conn.store(fd);
            continue;
        }
        ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (unit_write(fifo[0], buf, int32_t(n)) < 0) perror("pipeline: fifo write");
        } else if (n == 0) {
            exit(0);  // the bench closed the connection
        }
    }
}

void* relay_loop(void* arg) {
    int stage = int(reinterpret_cast<intptr_t>(arg));
    uint8_t buf[UNIT_MAX];
    for (;;) {
        if (wait_readable(fifo[stage - 1], WAIT_FOREVER) <= 0) continue;
        int32_t n = unit_read(fifo[stage - 1], buf, sizeof buf);
        if (n <= 0) continue;
        const uint8_t* out = stage == kAnswerStage ? reply : buf;
        if (unit_write(fifo[stage], out, stage == kAnswerStage ? reply_len : n) < 0)
            perror("pipeline: fifo write");
    }
}

void* send_loop(void*) {
    uint8_t buf[kBufSize];
    for (;;) {
        if (wait_readable(fifo[kStages - 1], WAIT_FOREVER) <= 0) continue;
        int32_t n = unit_read(fifo[kStages - 1], buf, sizeof buf);
        int c = conn.load();
        if (n > 0 && c >= 0) (void)send(c, buf, size_t(n), MSG_NOSIGNAL);
    }
}

void* idle_loop(void* arg) {
    int fd = *static_cast<int*>(arg);
    uint8_t buf[kBufSize];
    for (;;)
        if (wait_readable(fd, WAIT_FOREVER) > 0) (void)unit_read(fd, buf, sizeof buf);
}

bool parse_reply(const char* hex) {
    size_t digits = strlen(hex);
    if (digits == 0 || digits % 2 != 0 || digits / 2 > kBufSize) return false;
    for (size_t i = 0; i < digits / 2; ++i)
        if (sscanf(hex + 2 * i, "%2hhx", &reply[i]) != 1) return false;
    reply_len = int32_t(digits / 2);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !parse_reply(argv[2])) {
        fprintf(stderr, "usage: pipeline PORT REPLY_HEX (at most %d bytes)\n", kBufSize);
        return 2;
    }
    threads_prepare();
    char dir[] = "/tmp/qelvar-pipeline-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("pipeline: mkdtemp");
        return 1;
    }
    for (int i = 0; i < kStages + kIdle; ++i) {
        char path[64];
        snprintf(path, sizeof path, "%s/%d.fifo", dir, i);
        if (mkfifo(path, 0600) != 0 || (fifo[i] = fifo_open(path, O_RDWR)) < 0) {
            perror("pipeline: fifo");
            return 1;
        }
        unlink(path);
    }
    rmdir(dir);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        perror("pipeline: listen");
        return 1;
    }

    // In the daemon's start order: the connection's threads, then the relays, then the idle ones.
    pthread_t t;
    int fails = thread_start(&t, receive_loop, nullptr, "receive_loop") +
                thread_start(&t, send_loop, nullptr, "send_loop");
    for (intptr_t stage = 1; stage < kStages; ++stage)
        fails += thread_start(&t, relay_loop, reinterpret_cast<void*>(stage), "relay_loop");
    for (int i = 0; i < kIdle; ++i) fails += thread_start(&t, idle_loop, &fifo[kStages + i], "idle_loop");
    if (fails != 0) {
        fprintf(stderr, "pipeline: cannot start the threads\n");
        return 1;
    }
    for (;;) pause();
}
