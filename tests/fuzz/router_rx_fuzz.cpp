// The reply side of the router, per target: bytes as each target's reads deliver them (frames built
// from the input's fields with their CRCs, broken on request, or noise), cut into reads of the size the
// target's kind allows and interleaved between targets. Every unit to the master must be a whole frame
// made of bytes that one target sent in that order: nothing of two targets' replies mixes.
#include <string.h>

#include <vector>

#include "tests/fuzz/router_harness.h"

namespace {

fuzz_router r;
std::vector<uint8_t> sent[ROUTER_TARGETS];  // every byte each target delivered in this input
int current;                                // the target being read

void check_unit(const uint8_t* p, int32_t n) {
    fuzz_check_frame(p, n);
    const auto& s = sent[current];
    if (!memmem(s.data(), s.size(), p, size_t(n))) abort();
}

}  // namespace

// Each piece: tag % 7 is the target; bit 3 of tag / 7 makes it noise; else the piece holds a control
// byte, then the user data of a frame from the target's station to the master, and tag / 7 % 8 breaks
// CRC k (0 none). The last byte's low bits give the size of the reads (1 + value, up to the kind's
// limit).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const target_kind* kinds = fuzz_target_kinds;
    if (r.ctx.settings == nullptr) router_reset(&r.ctx);
    fuzz_router_begin(r);
    r.settings.master_addr = 1;
    // Station 20 + id answers through target id, so that well-formed replies pass to the master.
    for (int id = 0; id < ROUTER_TARGETS; id++)
        r.settings.route[id] = settings_route{nullptr, uint32_t(20 + id), uint32_t(id), true};
    for (int id = 0; id < ROUTER_TARGETS; id++) {
        r.ctx.targets[id] = router_target{-1, kinds[id], "station", 20000, 9600, false};
        sent[id].clear();
    }
    router_rx_init(&r.rx, &r.ctx);

    fuzz_pieces in{data, size};
    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, LINK_FRAME_MAX)) {
        if (n < 2) continue;
        current = tag % 7;
        const int param = tag / 7;
        const int32_t cap = kinds[current] == TARGET_UDP ? LINK_UNIT_MAX : ROUTER_READ_MAX;
        int32_t read_size = 1 + p[n - 1] % cap;
        uint8_t bytes[LINK_FRAME_MAX];
        int32_t len;
        if (param & 8) {
            len = n;
            memcpy(bytes, p, size_t(n));
        } else {
            len = fuzz_frame(bytes, p[0], 1, uint32_t(20 + current), p + 1, n - 2, param % 8);
            // A datagram is one frame: UDP stations send each reply whole.
            if (kinds[current] == TARGET_UDP) read_size = len;
        }
        sent[current].insert(sent[current].end(), bytes, bytes + len);
        for (int32_t pos = 0; pos < len; pos += read_size) {
            const int32_t k = len - pos < read_size ? len - pos : read_size;
            // An exact copy of the read, so that a read past it is seen.
            uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(k)));
            memcpy(copy, bytes + pos, size_t(k));
            router_rx_bytes(&r.rx, current, copy, k);
            free(copy);
            fuzz_drain(r.to_master.rd, LINK_FRAME_MAX, check_unit);
        }
    }
    return 0;
}
