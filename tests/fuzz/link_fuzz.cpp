// The link receive path: raw units from the master through the framer and the link state machine.
// The state (framer, frame count bit, link reset) carries over from unit to unit within one input.
// Every unit written upwards and every reply must be a whole, well-formed frame or user data of one.
#include "datalink/datalink.h"
#include "tests/fuzz/fuzz.h"

namespace {

uint32_t counters[STATS_COUNT];
module_settings settings;
fuzz_pipe to_transport, to_master, to_router;

// A frame as the framer passes it on: a valid header and exactly the size its length byte announces.
void check_frame(const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE || !link_header_valid(p) || n != link_frame_size(p[2])) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stats = counters;
    settings.addr = 10;
    settings.master_addr = 1;
    link_context c{};
    c.settings = &settings;
    c.comm_dl = c.tf_dl = c.router_dl = -1;
    c.dl_tf = to_transport.wr;
    c.dl_comm = to_master.wr;
    c.dl_router = to_router.wr;
    pthread_mutex_init(&c.write_lock, nullptr);
    link_rx rx;
    link_rx_init(&rx, &c);

    fuzz_pieces in{data, size};
    uint8_t tag;
    const uint8_t* unit;
    int32_t n;
    while (in.next_long(&tag, &unit, &n, LINK_UNIT_MAX)) {
        if (n == 0) continue;
        link_rx_unit(&rx, unit, n);
        fuzz_drain(to_transport.rd, LINK_FRAME_MAX - LINK_HEADER_SIZE);
        fuzz_drain(to_master.rd, LINK_HEADER_SIZE, check_frame);
        fuzz_drain(to_router.rd, LINK_FRAME_MAX, check_frame);
    }
    pthread_mutex_destroy(&c.write_lock);
    return 0;
}
