// The WAN byte counters: a "bard" section text naming the interface, and the interface's rx_bytes and
// tx_bytes files with any content, read through the counter source. A reading is offline and 0, or
// online with the low 32 bits of the decimal count the file's first line begins with.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "device/device.h"
#include "tests/fuzz/fuzz.h"

namespace {

char dir[64];

void write_file(const char* name, const uint8_t* p, int32_t n) {
    char file[128];
    snprintf(file, sizeof file, "%s/wwan0/statistics/%s", dir, name);
    FILE* f = fopen(file, "w");
    if (!f || fwrite(p, 1, size_t(n), f) != size_t(n) || fclose(f) != 0) abort();
}

// The count the reader should see: blanks, then up to 18 characters of digits of the first line.
bool expected(const uint8_t* p, int32_t n, uint32_t* v) {
    int32_t i = 0;
    uint64_t count = 0;
    while (i < n && i < 18 && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) {
        if (p[i] == '\n') return false;
        i++;
    }
    const int32_t start = i;
    for (; i < n && i < 18 && p[i] >= '0' && p[i] <= '9'; i++) count = count * 10 + uint64_t(p[i] - '0');
    *v = uint32_t(count);
    return i > start;
}

}  // namespace

// Pieces: the bard text, then the rx_bytes and tx_bytes contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (dir[0] == '\0') {
        snprintf(dir, sizeof dir, "/tmp/qelvar-fuzz-wan.%d", int(getpid()));
        char sub[128];
        mkdir(dir, 0700);
        snprintf(sub, sizeof sub, "%s/wwan0", dir);
        mkdir(sub, 0700);
        snprintf(sub, sizeof sub, "%s/wwan0/statistics", dir);
        mkdir(sub, 0700);
    }
    fuzz_pieces in{data, size};
    uint8_t tag;
    static const uint8_t none[1] = {0};
    const uint8_t* p[3] = {none, none, none};
    int32_t n[3] = {};
    for (int i = 0; i < 3; i++)
        if (!in.next_long(&tag, &p[i], &n[i], 4096)) break;
    char* bard = static_cast<char*>(malloc(size_t(n[0]) + 1));
    if (n[0] > 0) memcpy(bard, p[0], size_t(n[0]));
    bard[n[0]] = '\0';
    write_file("rx_bytes", p[1], n[1]);
    write_file("tx_bytes", p[2], n[2]);
    const bool names_it = strcmp(status_find(bard, "WAN IP Interface"), "wwan0") == 0;
    for (int32_t a = 0; a < 2; a++) {
        uint8_t flags = 0xFF;
        const int32_t v = wan_bytes_read(bard, dir, a, &flags);
        if (flags > 1 || (flags == 0 && v != 0)) abort();
        uint32_t want;
        if (names_it && memchr(p[1 + a], '\0', size_t(n[1 + a])) == nullptr) {
            const bool online = expected(p[1 + a], n[1 + a], &want);
            if (flags != online || (online && uint32_t(v) != want)) abort();
        }
    }
    free(bard);
    return 0;
}
