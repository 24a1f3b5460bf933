// The router's serial ports: /dev/ttyS0 and /dev/ttyS1 are pseudo-terminal slaves; the supervisor holds
// the masters and relays each to the one client of STATE/ttySN.sock, the far end of the line.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/sim.h"

namespace {

bool fail(std::string* why, const std::string& what) {
    *why = what + ": " + strerror(errno);
    return false;
}

// Passes what from offers to to (none when no far end is connected); false at the end of from. The
// supervisor never blocks here: what the other side cannot take at once is dropped, as on a line with
// nobody listening.
bool relay(int from, int to) {
    char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR || errno == EIO;
    [[maybe_unused]] ssize_t sent = to >= 0 ? write(to, buf, static_cast<size_t>(n)) : 0;
    return true;
}

short revents_of(const std::vector<pollfd>& fds, int fd) {
    for (const pollfd& p : fds)
        if (p.fd == fd) return p.revents;
    return 0;
}

}  // namespace

bool serial_open(serial_port* p, const char* name, int state_fd, std::string* why) {
    p->name = name;
    p->master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0)
        return fail(why, "cannot create a pseudo-terminal");
    char slave[64];
    if (ptsname_r(p->master, slave, sizeof slave) != 0) return fail(why, "cannot name a pseudo-terminal");
    // Held open by the supervisor, so that the master never reports a hang-up between the daemon's opens.
    p->slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string dev = std::string("/dev/") + name;
    int t = open(dev.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (p->slave < 0 || t < 0) return fail(why, "cannot create " + dev);
    close(t);
    if (mount(slave, dev.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail(why, "cannot bind " + dev);

    p->listen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(state_fd) + "/" + name + ".sock";
    if (path.size() >= sizeof a.sun_path) return fail(why, "socket path too long");
    strcpy(a.sun_path, path.c_str());
    unlink(path.c_str());
    if (p->listen < 0 || bind(p->listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(p->listen, 1) != 0)
        return fail(why, "cannot bind STATE/" + p->name + ".sock");
    return true;
}

void serial_poll_fds(const serial_port& p, std::vector<pollfd>* fds) {
    for (int fd : {p.master, p.listen, p.client})
        if (fd >= 0) fds->push_back({fd, POLLIN, 0});
}

void serial_serve(serial_port* p, const std::vector<pollfd>& fds) {
    if (revents_of(fds, p->listen) & POLLIN) {
        int c = accept4(p->listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            // A new far end replaces the old one.
            if (p->client >= 0) close(p->client);
            p->client = c;
        }
    }
    if (revents_of(fds, p->master) & POLLIN) relay(p->master, p->client);
    if (p->client >= 0 && (revents_of(fds, p->client) & (POLLIN | POLLHUP | POLLERR)) &&
        !relay(p->client, p->master)) {
        close(p->client);
        p->client = -1;
    }
}
