// The whole receive path as one chain: bytes from the master through the link receive handling, the
// transport reassembly and the request handling, and every response back down through segmentation
// and the link's framing, with the point store, the unsolicited exchange and the time steps of the app
// harness in between. Requests can come as fragments cut into good frames here, as frames from fields,
// or as raw bytes. Every frame sent to the master must be whole and carry good CRCs.
#include <string.h>

#include "application/application.h"
#include "datalink/datalink.h"
#include "tests/fuzz/app_layer.h"
#include "tests/fuzz/fuzz.h"
#include "transport/transport.h"

namespace {

module_settings link_settings;
link_context lctx;
link_rx rx;
transport_record rx_transport, tx_transport;
fuzz_pipe to_transport, to_master, to_router;
uint8_t master_seq;

// Every frame to the master: a valid header, the announced size and good block CRCs.
void check_frame(const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE || !link_header_valid(p) || n != link_frame_size(p[2])) abort();
    for (int32_t pos = LINK_HEADER_SIZE; pos < n; pos += 18) {
        const int32_t k = n - pos < 18 ? n - pos : 18;
        if (k < 3 || !link_crc_ok(p + pos, k)) abort();
    }
}

void send_down(const uint8_t* frag, int32_t len) {
    uint8_t seg[TRANSPORT_BLOCKED_MAX];
    for (int32_t pos = 0; pos < len;) {
        const int32_t n = transport_next_segment(&tx_transport, frag, len, &pos, seg);
        link_tx_segment(&lctx, seg, n);
    }
}

// Moves everything through the layers until nothing is waiting.
void pump() {
    // Each unit is the destination, then the segment.
    fuzz_drain(to_transport.rd, 1 + LINK_FRAME_MAX - LINK_HEADER_SIZE, [](const uint8_t* p, int32_t n) {
        if (n < 2) abort();
        const int32_t len = transport_receive(&rx_transport, p + 1, n - 1, p[0]);
        if (len > 0) fuzz_app_handle(rx_transport.rx_buf, len, rx_transport.rx_destination);
    });
    fuzz_app_responses(send_down);
    fuzz_drain(to_master.rd, LINK_FRAME_MAX, check_frame);
    fuzz_drain(to_router.rd, LINK_FRAME_MAX);
}

// Feeds bytes to the link as one unit, or in pieces of `piece` bytes.
void feed(const uint8_t* p, int32_t n, int32_t piece) {
    for (int32_t pos = 0; pos < n; pos += piece) {
        link_rx_unit(&rx, p + pos, n - pos < piece ? n - pos : piece);
        pump();
    }
}

// A segment (header byte first) in an unconfirmed frame from the master, or with the given control byte.
void feed_segment(uint8_t control, const uint8_t* seg, int32_t m, int32_t piece) {
    uint8_t frame[LINK_FRAME_MAX];
    feed(frame, fuzz_frame(frame, control, 10, 1, seg, m, 0), piece);
}

}  // namespace

// After the settings' bytes, each piece by tag % 6: 0 a request fragment, cut into segments of up to
// 249 bytes; 1 raw bytes for the link; 2, 3, 4 time, sources, a report (tag / 6 seconds); 5 a control
// byte and one segment. Of tag / 6, bit 0 feeds frames byte by byte and bit 1 skips the FIN of the
// last segment, so that a fragment stays unfinished.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pieces in = fuzz_app_start(data, size);
    link_settings.addr = 10;
    link_settings.master_addr = 1;
    lctx = link_context{};
    lctx.settings = &link_settings;
    lctx.comm_dl = lctx.tf_dl = lctx.router_dl = -1;
    lctx.dl_tf = to_transport.wr;
    lctx.dl_comm = to_master.wr;
    lctx.dl_router = to_router.wr;
    pthread_mutex_init(&lctx.write_lock, nullptr);
    link_rx_init(&rx, &lctx);
    memset(&rx_transport, 0, sizeof rx_transport);
    memset(&tx_transport, 0, sizeof tx_transport);
    master_seq = 0;

    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, APP_REQUEST_MAX + 2)) {
        const int param = tag / 6;
        const int32_t piece = (param & 1) ? 1 : LINK_UNIT_MAX;
        switch (tag % 6) {
            case 0:
                for (int32_t pos = 0; pos < n || pos == 0;) {
                    const int32_t take = n - pos < 249 ? n - pos : 249;
                    uint8_t seg[250];
                    const bool last = pos + take >= n;
                    seg[0] = uint8_t((master_seq++ & TRANSPORT_SEQ) | (pos == 0 ? TRANSPORT_FIR : 0) |
                                     (last && !(param & 2) ? TRANSPORT_FIN : 0));
                    if (take > 0) memcpy(seg + 1, p + pos, size_t(take));
                    feed_segment(0xC4, seg, 1 + take, piece);
                    pos += take;
                    if (take == 0) break;
                }
                break;
            case 1:
                feed(p, n < LINK_UNIT_MAX ? n : LINK_UNIT_MAX, piece);
                break;
            case 2:
            case 3:
            case 4:
                fuzz_app_step(fuzz_app_kind(tag % 6 - 2), param, p, n);
                pump();
                break;
            case 5:
                if (n > 1) feed_segment(p[0], p + 1, n - 1, piece);
                break;
        }
    }
    fuzz_app_end();
    pthread_mutex_destroy(&lctx.write_lock);
    return 0;
}
