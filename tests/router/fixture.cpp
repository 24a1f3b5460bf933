#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {
std::mutex log_mutex;
std::vector<std::string> lines;

// The executable's own syslog takes the place of the C library's, so the tests see every message.
void record(int priority, const char* format, va_list args) {
    char text[512];
    int n = snprintf(text, sizeof text, "%d ", LOG_PRI(priority));
    vsnprintf(text + n, sizeof text - size_t(n), format, args);
    std::lock_guard<std::mutex> g(log_mutex);
    lines.push_back(text);
}
}  // namespace

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> g(log_mutex);
    return lines;
}
void log_clear() {
    std::lock_guard<std::mutex> g(log_mutex);
    lines.clear();
}
bool log_has(int level, const std::string& text) {
    std::string want = std::to_string(level) + " " + text;
    for (const std::string& l : log_lines())
        if (l == want) return true;
    return false;
}

test_pipe::test_pipe() {
    if (pipe2(fd, O_NONBLOCK | O_CLOEXEC | O_DIRECT) < 0) fd[0] = fd[1] = -1;
}
test_pipe::~test_pipe() {
    close(fd[0]);
    close(fd[1]);
}

std::vector<std::string> units_in(int fd) {
    std::vector<std::string> out;
    uint8_t buf[UNIT_MAX];
    for (int32_t n; (n = unit_read(fd, buf, UNIT_MAX)) > 0;) out.push_back(to_hex(buf, n));
    return out;
}

bytes read_bytes(int fd, size_t want) {
    bytes out;
    // One deadline covers the whole call, so bytes that trickle in cannot stretch it past 2 s.
    const int64_t deadline = mono_ms() + 2000;
    while (out.size() < want) {
        int64_t left = deadline - mono_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
        uint8_t buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

in_addr loopback_addr() {
    in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    // With sin_port left at 0 the system picks a free port; without listen() a connection to it is
    // refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t port = local_port(fd);
    close(fd);
    return port;
}

int64_t mono_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
