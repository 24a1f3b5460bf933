// The router's GPIO device. /dev/gpio is the root file of a FUSE mount served by the supervisor. The
// device's ioctl requests (type 'B', size 0) reach a FUSE file as restricted ioctls: no data is copied,
// the argument arrives as given and the server's result becomes the request's return value. Each
// request is answered from STATE/gpio/NAME, the state that the io tool shares, and recorded as one
// line of STATE/gpio.requests.
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim.h"

namespace {

constexpr const char* kPath = "/dev/gpio";
constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kDirMask = 0xC0000000u;

// What each request number reaches: a line or reading of STATE/gpio/, and whether it may be written.
struct request_kind {
    uint32_t nr;
    const char* name;
    bool writable;
};
constexpr request_kind kRequests[] = {
    {6, "out0", true},          {7, "bin0", false},     {9, "port0_kind", false}, {11, "port1_kind", false},
    {17, "temperature", false}, {18, "value18", false}, {27, "bin1", false},      {43, "out1", true},
    {46, "bin2", false},        {47, "bin3", false},
};

const request_kind* kind_of(uint32_t nr) {
    for (const request_kind& k : kRequests)
        if (k.nr == nr) return &k;
    return nullptr;
}

void record(gpio_device* d, const std::string& line) {
    // One write per request on an O_APPEND file, so a reader never sees a torn line.
    std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(d->requests, l.data(), l.size());
}

// The decimal number in STATE/gpio/name; false when the file is missing or holds no number.
bool read_value(int state_fd, const char* name, long* v) {
    std::string path = std::string("gpio/") + name;
    int fd = openat(state_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char* end;
    errno = 0;
    *v = strtol(buf, &end, 10);
    while (*end == '\n' || *end == ' ') ++end;
    return end != buf && *end == '\0' && errno == 0;
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st = {};
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0666;
    st.st_nlink = 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
    fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void on_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info*, unsigned, const void*,
              size_t, size_t) {
    auto* d = static_cast<gpio_device*>(fuse_req_userdata(req));
    uint32_t dir = cmd & kDirMask, size = (cmd >> 16) & 0x3FFFu, type = (cmd >> 8) & 0xFFu, nr = cmd & 0xFFu;
    const request_kind* k = type == 'B' && size == 0 ? kind_of(nr) : nullptr;
    if (k == nullptr || (dir != kRead && !(dir == kWrite && k->writable))) {
        char text[32];
        snprintf(text, sizeof text, "unknown 0x%08X", cmd);
        record(d, text);
        fuse_reply_err(req, ENOTTY);
        return;
    }
    long v = 0;
    bool have = read_value(d->state, k->name, &v);
    if (dir == kWrite) {
        long arg_value = static_cast<long>(reinterpret_cast<intptr_t>(arg));
        record(d, std::string("write ") + k->name + " " + std::to_string(arg_value));
        // A line the router lacks cannot be driven, and a line takes only 0 or 1.
        std::string fail = std::string("gpio/") + k->name + ".fail";
        if (!have || faccessat(d->state, fail.c_str(), F_OK, 0) == 0) {
            fuse_reply_err(req, EIO);
        } else if (arg_value != 0 && arg_value != 1) {
            fuse_reply_err(req, EINVAL);
        } else {
            state_write(d->state, (std::string("gpio/") + k->name).c_str(), std::to_string(arg_value) + "\n");
            fuse_reply_ioctl(req, 0, nullptr, 0);
        }
        return;
    }
    record(d, std::string("read ") + k->name);
    // Negative numbers cannot be results: they would read as errors, so they stand for a failing request.
    if (!have || v < 0 || v > INT32_MAX)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_ioctl(req, static_cast<int>(v), nullptr, 0);
}

bool fail(std::string* why, const std::string& what) {
    *why = what + ": " + strerror(errno);
    return false;
}

}  // namespace

bool gpio_open(gpio_device* d, int state_fd, std::string* why) {
    d->state = state_fd;
    if (mkdirat(state_fd, "gpio", 0755) != 0 && errno != EEXIST) return fail(why, "cannot create STATE/gpio");
    d->requests =
        openat(state_fd, "gpio.requests", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (d->requests < 0) return fail(why, "cannot create STATE/gpio.requests");
    int t = open(kPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (t < 0) return fail(why, std::string("cannot create ") + kPath);
    close(t);

    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o = {};
        o.getattr = on_getattr;
        o.open = on_open;
        o.ioctl = on_ioctl;
        return o;
    }();
    char name[] = "qelvar-sim";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    d->session = fuse_session_new(&args, &ops, sizeof ops, d);
    fuse_opt_free_args(&args);
    if (d->session == nullptr) {
        *why = "cannot create the FUSE session of /dev/gpio";
        return false;
    }
    if (fuse_session_mount(d->session, kPath) != 0) {
        *why = "cannot mount the FUSE file /dev/gpio";
        return false;
    }
    d->fd = fuse_session_fd(d->session);
    // Never blocks the supervisor: a request taken back by the kernel leaves nothing to read.
    fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_NONBLOCK);
    return true;
}

void gpio_serve(gpio_device* d) {
    fuse_buf buf = {};
    buf.mem = d->buf;
    int n = fuse_session_receive_buf(d->session, &buf);
    d->buf = buf.mem;
    if (n > 0)
        fuse_session_process_buf(d->session, &buf);
    else if (n < 0 && n != -EAGAIN && n != -EINTR)
        d->fd = -1;  // the mount is gone
}

void gpio_close(gpio_device* d) {
    if (d->session == nullptr) return;
    fuse_session_unmount(d->session);
    fuse_session_destroy(d->session);
    free(d->buf);
    *d = gpio_device{};
}
