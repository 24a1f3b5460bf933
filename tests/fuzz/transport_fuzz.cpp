// Transport reassembly over a sequence of segments built from the input (header byte and payload, the
// block CRCs computed here, one of them broken on request), the record carrying over between them.
// Every fragment returned must be exactly the payloads of the good segments since the last FIR one,
// and never longer than a fragment may be.
#include <string.h>

#include "tests/fuzz/fuzz.h"
#include "transport/transport.h"

namespace {
uint32_t counters[STATS_COUNT];
transport_record t;
// The payloads since the last good FIR segment, as the master sent them.
uint8_t sent[TRANSPORT_FRAGMENT_MAX + TRANSPORT_READ_SIZE];
int32_t sent_len;
bool known;  // no segment passed as it is since that FIR segment
}  // namespace

// Each piece: tag bit 0 passes its bytes as they are (blocked or not); otherwise they are the header
// byte and payload of a segment, blocked here. Bit 1 makes the payload `long`: the second byte gives its
// length (up to 249) filled with the third, so a few pieces reach the fragment's 2050-byte bound.
// Bits 2-5 break block CRC k (0 none).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stats = counters;
    memset(&t, 0, sizeof t);
    sent_len = 0;
    known = false;
    fuzz_pieces in{data, size};
    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, TRANSPORT_READ_SIZE)) {
        uint8_t seg[TRANSPORT_READ_SIZE];
        int32_t m = n;
        if (tag & 2 && n >= 3) {
            m = 1 + p[1] % 250;
            seg[0] = p[0];
            memset(seg + 1, p[2], size_t(m - 1));
        } else {
            if (m > 250) m = 250;
            memcpy(seg, p, size_t(m));
        }
        // A fresh copy of exactly the segment's bytes, so that a read past it is seen.
        int32_t blocked_len = n;
        uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(n < 300 ? 300 : n) + 1));
        const int corrupt = (tag >> 2) & 15;
        if (tag & 1) {
            memcpy(copy, p, size_t(n));
        } else {
            blocked_len = m > 0 ? fuzz_block(seg, m, copy, corrupt) : 0;
            // Only CRCs of blocks that exist can be broken.
            if (m > 0 && (corrupt == 0 || corrupt > (m + 15) / 16)) {
                if (seg[0] & TRANSPORT_FIR) {
                    sent_len = 0;
                    known = true;
                }
                memcpy(sent + sent_len, seg + 1, size_t(m - 1));
                if (sent_len + m - 1 <= TRANSPORT_FRAGMENT_MAX) sent_len += m - 1;
            }
        }
        const int32_t len = transport_receive(&t, copy, blocked_len);
        free(copy);
        if (len < 0 || len > TRANSPORT_FRAGMENT_MAX || t.rx_len < 0 || t.rx_len > TRANSPORT_FRAGMENT_MAX)
            abort();
        if (tag & 1) known = false;
        if (len > 0 && known && (len != sent_len || memcmp(t.rx_buf, sent, size_t(len)) != 0)) abort();
    }
    return 0;
}
