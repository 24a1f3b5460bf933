// The capture of a tool's standard output: a child (cat) prints the input, up to 62 times over, and
// the capture must hold exactly the first cap - 1 bytes printed and a terminating zero, whatever the
// bytes and however much is printed. The captured text then goes through the status parsers.
#include <stdio.h>
#include <string.h>

#include "device/device.h"
#include "tests/fuzz/fuzz.h"

namespace {
char path[64];
char out[RUN_OUTPUT_MAX + 16];
}  // namespace

// Byte 0: how many times the text is printed (1 + value % 62); bytes 1-2: the capture's size; the rest
// is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    if (path[0] == '\0') snprintf(path, sizeof path, "/tmp/qelvar-fuzz-capture.%d", int(getpid()));
    const int times = 1 + data[0] % 62;
    const int32_t cap = int32_t((data[1] | data[2] << 8) % (RUN_OUTPUT_MAX + 8));
    const uint8_t* text = data + 3;
    const size_t len = size - 3;
    FILE* f = fopen(path, "w");
    if (!f || fwrite(text, 1, len, f) != len || fclose(f) != 0) abort();

    const char* args[63] = {};
    for (int i = 0; i < times; i++) args[i] = path;
    memset(out, 0x5A, sizeof out);
    run_capture_stdout(out, cap);
    const int status = run_program(
        "/bin/cat", args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9],
        args[10], args[11], args[12], args[13], args[14], args[15], args[16], args[17], args[18], args[19],
        args[20], args[21], args[22], args[23], args[24], args[25], args[26], args[27], args[28], args[29],
        args[30], args[31], args[32], args[33], args[34], args[35], args[36], args[37], args[38], args[39],
        args[40], args[41], args[42], args[43], args[44], args[45], args[46], args[47], args[48], args[49],
        args[50], args[51], args[52], args[53], args[54], args[55], args[56], args[57], args[58], args[59],
        args[60], args[61], static_cast<char*>(nullptr));
    if (status != 0) abort();
    if (cap < 1) return 0;
    // What was printed: the text `times` over; the capture keeps its first cap - 1 bytes.
    const size_t room = size_t(cap < RUN_OUTPUT_MAX ? cap : RUN_OUTPUT_MAX) - 1;
    const size_t printed = len * size_t(times);
    const size_t kept = printed < room ? printed : room;
    for (size_t i = 0; i < kept; i++)
        if (uint8_t(out[i]) != text[i % len]) abort();
    if (out[kept] != '\0' || uint8_t(out[kept + 1]) != 0x5A) abort();
    uint8_t flags;
    (void)parse_signal_strength(out, &flags);
    if (strlen(status_find(out, "Serial Number")) >= 128) abort();
    return 0;
}
