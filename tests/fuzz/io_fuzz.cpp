// The io tool's answers: whatever it prints (nothing, megabytes, any first byte) and whatever its exit
// status, the line settles as supported exactly when the first byte is '0' or '1', and the probe then
// gives the exit status.
#include <string.h>

#include "device/device.h"
#include "tests/fuzz/fuzz.h"

// Byte 0: the exit status; the rest is what the tool printed, up to a pipe's worth.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int fd[2];
    if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) < 0) abort();
    const size_t len = size - 1 < 65536 ? size - 1 : 65536;
    if (len > 0 && write(fd[1], data + 1, len) != ssize_t(len)) abort();
    close(fd[1]);
    gpio_line line{"in0", {GPIO_UNKNOWN}};
    const int status = data[0] << 8;
    const int32_t r = gpio_settle(&line, fd[0], status);
    const bool supported = len > 0 && (data[1] == '0' || data[1] == '1');
    if (line.state.load() != (supported ? GPIO_SUPPORTED : GPIO_UNSUPPORTED)) abort();
    if (r != (supported ? int32_t(data[0]) : -1)) abort();
    return 0;
}
