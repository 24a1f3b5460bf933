// What the router harnesses share: the router's state over stand-in targets of every kind, the pipe
// that stands in for the FIFO to the master, and the check of a unit to the master.
#pragma once

#include "router/router.h"
#include "tests/fuzz/fuzz.h"

// The kind of each target id: the two serial ports (the second with RTS control), two UDP and three TCP
// stations.
constexpr target_kind fuzz_target_kinds[ROUTER_TARGETS] = {
    TARGET_SERIAL, TARGET_SERIAL_RTS, TARGET_UDP, TARGET_UDP, TARGET_TCP, TARGET_TCP, TARGET_TCP};

struct fuzz_router {
    uint32_t counters[STATS_COUNT];
    module_settings settings;
    router_context ctx;
    router_rx rx;
    fuzz_pipe to_master;
};

// Before each input: the statistics are the harness's, the router reads no FIFO from the link layer and
// writes its units to the master into the pipe.
inline void fuzz_router_begin(fuzz_router& r) {
    stats = r.counters;
    r.ctx.settings = &r.settings;
    r.ctx.dl_router = -1;
    r.ctx.router_dl = r.to_master.wr;
}

// Aborts unless the unit is one whole link frame with a valid header.
inline void fuzz_check_frame(const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE || !link_header_valid(p) || n != link_frame_size(p[2])) abort();
}
