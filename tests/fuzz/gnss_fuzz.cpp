// The GNSS files: a statistics file with any content read and parsed as the position source reads it,
// and the receiver count file read through the first-line reader. A parsed position is a point value
// only with a fix and a finite value within 32 bits.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "device/device.h"
#include "tests/fuzz/fuzz.h"

namespace {
char path[64];
}  // namespace

// Byte 0 bit 0: the count file (else the statistics file); the rest is the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (path[0] == '\0') snprintf(path, sizeof path, "/tmp/qelvar-fuzz-gnss.%d", int(getpid()));
    FILE* f = fopen(path, "w");
    if (!f || fwrite(data + 1, 1, size - 1, f) != size - 1 || fclose(f) != 0) abort();
    if (data[0] & 1) {
        const char* line = read_first_line(path);
        if (strlen(line) > 255) abort();
        return 0;
    }
    gnss_fix fix{};
    const int r = gnss_read_file(path, &fix);
    if (r < -2 || r > 0 || (r == -2 && size > 1 && data[1] != '\0')) abort();
    for (int32_t a = 0; a < 2; a++) {
        uint8_t flags = 0xFF;
        const int32_t v = gnss_position_value(r == 0 ? &fix : nullptr, a, &flags);
        if (flags > 1 || (flags == 0 && v != 0)) abort();
        const double deg = a == 0 ? fix.latitude : fix.longitude;
        if (flags == 1 && (r != 0 || !isfinite(deg) || fabs(deg * 1e6 - v) >= 1.0)) abort();
    }
    return 0;
}
