// Transport layer: application fragments cut into blocked segments for the link layer, and blocked
// segments from the link layer checked, unblocked and reassembled into fragments.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/base.h"

// Transport header: the first byte of every segment.
constexpr uint8_t TRANSPORT_FIN = 0x80;
constexpr uint8_t TRANSPORT_FIR = 0x40;
constexpr uint8_t TRANSPORT_SEQ = 0x3F;

constexpr int32_t TRANSPORT_FRAGMENT_MAX = UNIT_MAX;  // 2050
constexpr int32_t TRANSPORT_PAYLOAD_MAX = 207;        // header + 207 bytes: exactly 13 blocks of 16
constexpr int32_t TRANSPORT_BLOCKED_MAX = 234;        // 208 bytes and 13 block CRCs
constexpr int32_t TRANSPORT_READ_SIZE = 300;          // a read from dl_tf.fifo

// Each thread uses only its own fields, so the record needs no lock.
struct transport_record {
    uint32_t tx_seq;  // SEQ of the next segment sent; one counter for the process, never reset
    uint8_t rx_buf[TRANSPORT_FRAGMENT_MAX];  // fragment being assembled
    uint32_t rx_expected;                    // SEQ the next non-first segment must carry
    int32_t rx_len;                          // bytes in rx_buf
    uint32_t rx_in_progress;                 // a fragment has been started and not finished
    uint8_t rx_destination;                  // fifo_destination of the fragment's segments
};

extern "C" {
extern transport_record transport_state;
QV_EXPORT extern pthread_t transport_to_application_id;
QV_EXPORT extern pthread_t application_to_transport_id;
}

// Starts transport_to_application, then application_to_transport. Always 0.
int transport_init();

// Reads blocked segments from dl_tf.fifo and writes complete fragments to tf_app.fifo.
void* transport_to_application(void*);
// Reads fragments from app_tf.fifo and writes blocked segments to tf_dl.fifo.
void* application_to_transport(void*);

// Blocks the next segment of the fragment frag[0..len) starting at *pos (0 for the first): a header with
// the transmit sequence (then advanced), FIR at position 0, FIN when the rest fits, and at most 207
// fragment bytes. Writes it to out (room for TRANSPORT_BLOCKED_MAX bytes), advances *pos, returns its size.
int32_t transport_next_segment(transport_record* t, const uint8_t* frag, int32_t len, int32_t* pos,
                               uint8_t* out);

// Takes one blocked segment of n bytes (at most TRANSPORT_READ_SIZE) read from the link layer, sent to
// `destination` (a fifo_destination). Returns the length of the fragment it completes (the fragment is
// in t->rx_buf and its destination in t->rx_destination until the next call), or 0. Counts segments
// (17), rogue segments (16), bad sequence numbers (18) and bad block CRCs (19). A fragment that would
// grow past TRANSPORT_FRAGMENT_MAX, or whose segments come to different destinations, is abandoned and
// counted as rogue.
int32_t transport_receive(transport_record* t, const uint8_t* blocked, int32_t n,
                          uint8_t destination = DEST_OUTSTATION);
