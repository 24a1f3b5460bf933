#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>

#include "comm/comm.h"
#include "router/router.h"

namespace {

sockaddr_in address_of(in_addr addr, uint32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(uint16_t(port));
    return a;
}

}  // namespace

int resolve_host(const char* host, in_addr* out) {
    const int rc = host_resolve(host, out);
    return rc == 0 ? 0 : rc == EAI_NODATA ? -1 : RESOLVE_FAILED;
}

int tcp_connect_open(in_addr addr, uint32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        syslog(LOG_ERR, "setsockopt(TCP_NODELAY) error: %s", errno_text());
    // A fixed buffer far above what the router leaves unacknowledged, so that every send fits whole.
    int size = ROUTER_TCP_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        syslog(LOG_ERR, "setsockopt(SO_SNDBUF) error: %s", errno_text());
    sockaddr_in a = address_of(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        const int err = errno;
        socket_close(fd);
        errno = err;  // the caller reports it
        return -2;
    }
    return fd;
}

int udp_connect_open(in_addr addr, uint32_t port) {
    // Port 0: a local port of the system's choice, so that a station on the master's own UDP port
    // does not collide with the master's socket.
    int fd = udp_bind_open(0);
    if (fd < 0) return -1;
    sockaddr_in a = address_of(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        syslog(LOG_ERR, "connect socket error: %s", errno_text());
        socket_close(fd);
        return -1;
    }
    return fd;
}

bool router_own_endpoint(const module_settings* s, in_addr addr, uint32_t port, int type) {
    if (port != s->port || (type == SOCK_DGRAM) != (s->protocol == 1)) return false;
    if (addr.s_addr == htonl(INADDR_ANY)) return true;
    if (IN_MULTICAST(ntohl(addr.s_addr))) return false;
    // An address of this host is one that a socket can be bound to; the outstation listens on all.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = address_of(addr, 0);
    const bool local = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socket_close(fd);
    return local;
}
