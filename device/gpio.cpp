// The router's digital lines, analog readings and serial port kinds through /dev/gpio, and the io tool
// that says which lines exist.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "device/device.h"

gpio_line gpio_lines[GPIO_LINES] = {
    {"bin0", GPIO_UNKNOWN}, {"bin1", GPIO_UNKNOWN}, {"bin2", GPIO_UNKNOWN},
    {"bin3", GPIO_UNKNOWN}, {"out0", GPIO_UNKNOWN}, {"out1", GPIO_UNKNOWN},
};

namespace {

// Opened once by whichever thread asks first, then kept open; -1 until then.
std::atomic<int> gpio_fd{-1};
// Spin lock around the open, so that concurrent first requests open the device once.
std::atomic<int> open_lock{0};

// Reading of a line: from the device once it is known to exist, the io tool's exit status on the
// line's first use, 0 for a line the router lacks; -1 when the request or the probe fails.
int32_t line_get(gpio_line_index i, uint32_t nr) {
    gpio_line* line = &gpio_lines[i];
    uint32_t state = line->state.load(std::memory_order_relaxed);
    int32_t r = 0;
    if (state == GPIO_SUPPORTED)
        r = gpio_request(gpio_code(GPIO_READ, nr), 0);
    else if (state == GPIO_UNKNOWN)
        r = gpio_probe(line);
    return r >= 0 ? r : -1;
}

// 0 when the line was driven; -1 when it was not: a line the router lacks, or a failed request.
int32_t line_set(gpio_line_index i, uint32_t nr, int32_t value) {
    gpio_line* line = &gpio_lines[i];
    if (line->state.load(std::memory_order_relaxed) == GPIO_UNKNOWN) (void)gpio_probe(line);
    if (line->state.load(std::memory_order_relaxed) != GPIO_SUPPORTED) return -1;
    return gpio_request(gpio_code(GPIO_WRITE, nr), value) < 0 ? -1 : 0;
}

int line_has(gpio_line_index i) {
    gpio_line* line = &gpio_lines[i];
    if (line->state.load(std::memory_order_relaxed) == GPIO_UNKNOWN) gpio_probe(line);
    return line->state.load(std::memory_order_relaxed) == GPIO_SUPPORTED ? 1 : 0;
}

}  // namespace

int32_t gpio_request(uint32_t code, int32_t arg) {
    while (open_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
    if (gpio_fd.load(std::memory_order_relaxed) < 0) gpio_fd.store(open("/dev/gpio", O_RDWR));
    open_lock.store(0, std::memory_order_release);

    int fd = gpio_fd.load();
    if (fd < 0) return -1;
    return ioctl(fd, static_cast<unsigned long>(code), static_cast<long>(arg));
}

int32_t gpio_probe(gpio_line* line) {
    int fds[2];
    if (pipe(fds) != 0) {
        syslog(LOG_ERR, "gpio: cannot create pipe when checking support for %s", line->name);
        return -1;
    }
    run_set_stdout(fds[1]);
    int status = run_program("/usr/bin/io", "get", line->name, static_cast<char*>(nullptr));
    // run_program closes only descriptors above 2; a write end that landed on 1 or 2 (the daemon's own
    // standard descriptors were closed) must be closed here, or the read below would never see its end.
    if (fds[1] <= 2) close(fds[1]);
    return gpio_settle(line, fds[0], status);
}

int32_t gpio_settle(gpio_line* line, int fd, int status) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    if (n < 0) {
        syslog(LOG_ERR, "gpio: read error when checking support for %s", line->name);
        return -1;
    }
    if (n == 1 && (c == '0' || c == '1')) {
        line->state.store(GPIO_SUPPORTED, std::memory_order_relaxed);
        return (status >> 8) & 0xFF;
    }
    line->state.store(GPIO_UNSUPPORTED, std::memory_order_relaxed);
    return -1;
}

int32_t gpio_get_bin0() { return line_get(GPIO_BIN0, GPIO_NR_BIN0); }
int32_t gpio_get_bin1() { return line_get(GPIO_BIN1, GPIO_NR_BIN1); }
int32_t gpio_get_bin2() { return line_get(GPIO_BIN2, GPIO_NR_BIN2); }
int32_t gpio_get_bin3() { return line_get(GPIO_BIN3, GPIO_NR_BIN3); }

int gpio_has_bin0() { return line_has(GPIO_BIN0); }
int gpio_has_bin1() { return line_has(GPIO_BIN1); }
int gpio_has_bin2() { return line_has(GPIO_BIN2); }
int gpio_has_bin3() { return line_has(GPIO_BIN3); }
int gpio_has_out0() { return line_has(GPIO_OUT0); }
int gpio_has_out1() { return line_has(GPIO_OUT1); }

int32_t um_gpio_get_out0() { return line_get(GPIO_OUT0, GPIO_NR_OUT0); }
int32_t um_gpio_get_out1() { return line_get(GPIO_OUT1, GPIO_NR_OUT1); }
int32_t um_gpio_set_out0(int32_t state) { return line_set(GPIO_OUT0, GPIO_NR_OUT0, state); }
int32_t um_gpio_set_out1(int32_t state) { return line_set(GPIO_OUT1, GPIO_NR_OUT1, state); }

int32_t gpio_get_temperature() { return gpio_request(gpio_code(GPIO_READ, GPIO_NR_TEMPERATURE), 0); }
int32_t gpio_get_value18() { return gpio_request(gpio_code(GPIO_READ, GPIO_NR_VALUE18), 0); }

int32_t gpio_port_kind(int32_t port) {
    int32_t r = gpio_request(gpio_code(GPIO_READ, port != 0 ? GPIO_NR_PORT1_KIND : GPIO_NR_PORT0_KIND), 0);
    return r < 0 ? 15 : r;
}
