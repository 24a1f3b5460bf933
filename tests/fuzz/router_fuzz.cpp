// The router over a sequence of steps: frames from the link layer routed by a routing table the input
// chooses, and bytes from each target framed into replies for the master. Every target is a local
// non-blocking descriptor (pipes for the serial lines, socket pairs for the remote stations) drained
// after each step, so nothing is opened, resolved or connected.
#include <string.h>
#include <sys/socket.h>

#include "tests/fuzz/router_harness.h"

namespace {

fuzz_router r;
router_context& ctx = r.ctx;
module_settings& settings = r.settings;
int far_end[ROUTER_TARGETS];  // the station's side of each target

void open_targets() {
    const target_kind* kinds = fuzz_target_kinds;
    for (int id = 0; id < ROUTER_TARGETS; id++) {
        int fd[2];
        if (kinds[id] == TARGET_UDP || kinds[id] == TARGET_TCP) {
            const int type = kinds[id] == TARGET_UDP ? SOCK_DGRAM : SOCK_STREAM;
            if (socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) < 0) abort();
        } else {
            if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) < 0) abort();
            // A pipe's write end is at [1]: the target writes there, the station reads [0].
            int w = fd[1];
            fd[1] = fd[0];
            fd[0] = w;
        }
        ctx.targets[id] = router_target{fd[0], kinds[id], "station", 20000, 9600, false};
        ctx.links[id].phase = STATION_OPEN;  // the stations' connections are made
        far_end[id] = fd[1];
    }
}

void drain_targets() {
    uint8_t buf[4096];
    for (int fd : far_end)
        while (read(fd, buf, sizeof buf) > 0) {
        }
}

uint8_t at(const uint8_t* p, size_t n, size_t i) { return i < n ? p[i] : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (far_end[0] == 0) {
        router_reset(&ctx);
        open_targets();
    }
    fuzz_router_begin(r);
    // The routing table from the first 12 bytes: ten routes to small addresses and ids (8 and 9 name no
    // target), the default route, the master's address.
    const size_t table = 12;
    for (int i = 0; i < NUM_ROUTE; i++) {
        const uint8_t b = at(data, size, size_t(i));
        settings.route[i].address = b >> 4;
        settings.route[i].connid = b & 0x0F;
        settings.route[i].present = true;
    }
    settings.def_route_enabled = at(data, size, 10) >> 7;
    settings.def_route_connid = at(data, size, 10) & 0x0F;
    settings.master_addr = at(data, size, 11);
    router_rx_init(&r.rx, &ctx);

    fuzz_pieces in{data + (size < table ? size : table), size < table ? 0 : size - table};
    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, LINK_FRAME_MAX)) {
        if (n == 0) continue;
        uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(n)));
        memcpy(copy, p, size_t(n));
        if (tag & 1) {
            // A read from target id takes at most ROUTER_READ_MAX bytes (LINK_UNIT_MAX for UDP).
            const int id = (tag >> 1) % ROUTER_TARGETS;
            const int32_t cap = ctx.targets[id].kind == TARGET_UDP ? LINK_UNIT_MAX : ROUTER_READ_MAX;
            router_rx_bytes(&r.rx, id, copy, n < cap ? n : cap);
            fuzz_drain(r.to_master.rd, LINK_FRAME_MAX, fuzz_check_frame);
        } else {
            router_frame(&ctx, copy, n, 0);
            fuzz_drain(r.to_master.rd, LINK_FRAME_MAX);
            drain_targets();
        }
        free(copy);
    }
    return 0;
}
