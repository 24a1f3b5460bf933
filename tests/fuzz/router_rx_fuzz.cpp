// The reply side of the router, per target: bytes as each target's reads deliver them (frames built
// from the input's fields with their CRCs, broken on request, or noise), cut into reads of the size the
// target's kind allows and interleaved between targets. Every unit to the master must be a whole frame
// made of bytes that one target sent in that order: nothing of two targets' replies mixes.
#include <string.h>

#include <vector>

#include "router/router.h"
#include "tests/fuzz/fuzz.h"

namespace {

uint32_t counters[STATS_COUNT];
module_settings settings;
router_context ctx;
router_rx rx;
fuzz_pipe to_master;
std::vector<uint8_t> sent[ROUTER_TARGETS];  // every byte each target delivered in this input
int current;                                // the target being read

void check_unit(const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE || !link_header_valid(p) || n != link_frame_size(p[2])) abort();
    const auto& s = sent[current];
    if (!memmem(s.data(), s.size(), p, size_t(n))) abort();
}

}  // namespace

// Each piece: tag % 7 is the target; bit 3 of tag / 7 makes it noise; else the piece holds a control
// byte, then the user data of a frame from the target's station to the master, and tag / 7 % 8 breaks
// CRC k (0 none). The last byte's low bits give the size of the reads (1 + value, up to the kind's
// limit).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stats = counters;
    static const target_kind kinds[ROUTER_TARGETS] = {
        TARGET_SERIAL, TARGET_SERIAL_RTS, TARGET_UDP, TARGET_UDP, TARGET_TCP, TARGET_TCP, TARGET_TCP};
    // Station 20 + id answers through target id, so that well-formed replies pass to the master.
    settings.master_addr = 1;
    for (int id = 0; id < ROUTER_TARGETS; id++)
        settings.route[id] = settings_route{nullptr, uint32_t(20 + id), uint32_t(id), true};
    if (ctx.settings == nullptr) router_reset(&ctx);
    ctx.settings = &settings;
    ctx.dl_router = -1;
    ctx.router_dl = to_master.wr;
    for (int id = 0; id < ROUTER_TARGETS; id++) {
        ctx.targets[id] = router_target{-1, kinds[id], "station", 20000, 9600, false};
        sent[id].clear();
    }
    router_rx_init(&rx, &ctx);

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
            router_rx_bytes(&rx, current, copy, k);
            free(copy);
            fuzz_drain(to_master.rd, LINK_FRAME_MAX, check_unit);
        }
    }
    return 0;
}
