// The link receive path: frames built from the input's fields (control byte, addresses, user data, a
// length byte and one CRC that may be broken), or raw noise, fed through the framer and the link state
// machine in units or in small pieces. The state (framer, frame count bit, link reset) carries over
// from unit to unit within one input. Every unit written upwards and every reply must be a whole,
// well-formed frame or the user data of one.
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

// Destinations and sources worth reaching: the own address, the master, the broadcasts, another station.
uint32_t pick_address(uint8_t nibble, const uint8_t* p, int32_t n) {
    static const uint32_t kinds[] = {10, 1, 0xFFFD, 0xFFFE, 0xFFFF, 0x20, 0, 0xFFFC};
    if (nibble < 8) return kinds[nibble];
    return n >= 2 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : nibble;
}

// Feeds bytes to the link as one unit, or in pieces of `piece` bytes (byte by byte for 1).
void feed(link_rx* rx, const uint8_t* p, int32_t n, int32_t piece) {
    for (int32_t pos = 0; pos < n; pos += piece) {
        const int32_t k = n - pos < piece ? n - pos : piece;
        link_rx_unit(rx, p + pos, k);
        fuzz_drain(to_transport.rd, 1 + LINK_FRAME_MAX - LINK_HEADER_SIZE);  // destination, segment
        fuzz_drain(to_master.rd, LINK_HEADER_SIZE, check_frame);
        fuzz_drain(to_router.rd, LINK_FRAME_MAX, check_frame);
    }
}

}  // namespace

// Each piece: its tag's bits 0-1 choose noise (0) or a frame; bits 2-4 give k; bit 5 feeds in pieces of
// k + 1 bytes; bit 6 takes the length byte from the data; bit 7 breaks CRC k + 1 (1 the header's). A
// frame's data: control byte, address nibbles (destination low, source high), then the user data.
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
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, LINK_UNIT_MAX)) {
        const int k = (tag >> 2) & 7;
        const int32_t piece = (tag & 0x20) ? k + 1 : LINK_UNIT_MAX;
        if ((tag & 3) == 0 || n < 2) {
            if (n > 0) feed(&rx, p, n, piece);
            continue;
        }
        const uint8_t control = p[0];
        const uint32_t dest = pick_address(p[1] & 0x0F, p + 2, n - 2);
        const uint32_t src = pick_address(p[1] >> 4, p + 2, n - 2);
        int length = -1;
        int32_t skip = 2;
        if ((tag & 0x40) && n > 2) {
            length = p[2];
            skip = 3;
        }
        uint8_t frame[LINK_FRAME_MAX];
        const int32_t len =
            fuzz_frame(frame, control, dest, src, p + skip, n - skip, (tag & 0x80) ? k + 1 : 0, length);
        feed(&rx, frame, len, piece);
    }
    pthread_mutex_destroy(&c.write_lock);
    return 0;
}
