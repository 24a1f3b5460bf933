#include "tests/router/router_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bytes read_bytes(int fd, size_t want) {
    bytes out;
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

int listen_on(uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = loopback_addr();
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t port = local_port(fd);
    close(fd);
    return port;
}
