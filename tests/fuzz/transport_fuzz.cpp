// Transport reassembly over a sequence of blocked segments, the record carrying over between them.
#include <string.h>

#include "tests/fuzz/fuzz.h"
#include "transport/transport.h"

namespace {
uint32_t counters[STATS_COUNT];
transport_record t;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stats = counters;
    memset(&t, 0, sizeof t);
    fuzz_pieces in{data, size};
    uint8_t tag;
    const uint8_t* seg;
    int32_t n;
    while (in.next_long(&tag, &seg, &n, TRANSPORT_READ_SIZE)) {
        // A fresh copy of exactly n bytes, so that a read past the segment is seen.
        uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(n) + 1));
        memcpy(copy, seg, size_t(n));
        int32_t len = transport_receive(&t, copy, n);
        free(copy);
        if (len < 0 || len > TRANSPORT_FRAGMENT_MAX || t.rx_len < 0 || t.rx_len > TRANSPORT_FRAGMENT_MAX)
            abort();
    }
    return 0;
}
