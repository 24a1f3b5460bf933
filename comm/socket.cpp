/*
 * Opens, tunes and closes the IPv4 sockets used towards the master. Both openers create the socket
 * and then bind it, and TCP also listens; a step that fails after creation goes through give_up,
 * so the caller gets a usable descriptor or -1. No descriptor is remembered here: the caller owns
 * it and ends it with socket_close.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "comm/comm.h"

static sockaddr_in any_address(uint32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only the low 16 bits of port count: 65556 would become port 20.
    a.sin_port = htons(uint16_t(port));
    return a;
}

// Logs the failure, or hands it to the caller when why is given.
static void failed(socket_failure* why, const char* message) {
    // Only the pointer is stored, so message must outlive the call; the callers here pass string
    // literals.
    if (why)
        *why = socket_failure{message, errno};
    else
        syslog(LOG_ERR, message, errno_text());
}

// Close-on-exec, so that the router's child programs never hold the master's port.
static int open_socket(int type, socket_failure* why) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) failed(why, "create socket error: %s");
    return fd;
}

// Closes the socket of a failed step, keeping that step's errno.
static int give_up(int fd, socket_failure* why, const char* message) {
    // Reported before the close, which could overwrite the errno that failed reads.
    failed(why, message);
    int e = errno;
    socket_close(fd);
    errno = e;
    return -1;
}

int tcp_listen_open(uint32_t port, socket_failure* why) {
    int fd = open_socket(SOCK_STREAM, why);
    if (fd < 0) return -1;
    int on = 1;
    // Must precede bind, which could otherwise fail while earlier connections on this port linger
    // in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        syslog(LOG_ERR, "setsockopt(SO_REUSEADDR) error: %s", errno_text());
    sockaddr_in a = any_address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return give_up(fd, why, "bind socket error: %s");
    if (listen(fd, 8) != 0) return give_up(fd, why, "listen on socket error: %s");
    return fd;
}

int udp_bind_open(uint32_t port) {
    int fd = open_socket(SOCK_DGRAM, nullptr);
    if (fd < 0) return -1;
    sockaddr_in a = any_address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return give_up(fd, nullptr, "bind socket error: %s");
    return fd;
}

static void set_int_option(int fd, int level, int name, uint32_t value, const char* message) {
    int v = int(value);
    if (setsockopt(fd, level, name, &v, sizeof v) < 0) syslog(LOG_ERR, message, errno_text());
}

void tcp_set_keepalive(int fd, uint32_t idle, uint32_t interval, uint32_t count) {
    // With 3600, 10 and 5, an idle peer that stops answering is given up after about 3600 + 10 * 5
    // = 3650 s.
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE) error: %s");
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "setsockopt(TCP_KEEPIDLE) error: %s");
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "setsockopt(TCP_KEEPINVTL) error: %s");
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, count, "setsockopt(TCP_KEEPCNT) error: %s");
}

void socket_close(int fd) {
    // Not retried: Linux releases the descriptor even on EINTR, and another thread may already
    // have reused its number.
    if (close(fd) < 0) syslog(LOG_ERR, "close socket error: %s", errno_text());
}
