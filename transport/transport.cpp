#include "transport/transport.h"

#include <fcntl.h>
#include <string.h>
#include <syslog.h>

transport_record transport_state;
pthread_t transport_to_application_id;
pthread_t application_to_transport_id;

namespace {

constexpr int32_t BLOCK = 16;
constexpr int32_t PIECE = BLOCK + 2;  // a block and its CRC

// A segment read whole from dl_tf.fifo carries less than a fragment, so a first segment always fits.
static_assert(TRANSPORT_READ_SIZE < TRANSPORT_FRAGMENT_MAX);
static_assert(TRANSPORT_BLOCKED_MAX == TRANSPORT_PAYLOAD_MAX + 1 + 2 * 13);

// Appends a CRC behind every block of 16 bytes and behind the shorter last one. Returns the size written.
int32_t block(const uint8_t* in, int32_t m, uint8_t* out) {
    int32_t o = 0;
    for (int32_t pos = 0; pos < m; pos += BLOCK) {
        int32_t k = m - pos < BLOCK ? m - pos : BLOCK;
        memcpy(out + o, in + pos, size_t(k));
        o += k;
        put_u16(out, &o, link_crc(in + pos, k));
    }
    return o;
}

// Checks and strips the block CRCs of n bytes. Returns the data length, or -1 on a mismatch; a trailing
// piece of 1 or 2 bytes cannot hold a data byte and its CRC and is a mismatch too.
int32_t unblock(const uint8_t* in, int32_t n, uint8_t* out) {
    int32_t len = 0;
    for (int32_t pos = 0; pos < n;) {
        int32_t piece = n - pos < PIECE ? n - pos : PIECE;
        if (piece < 3 || !link_crc_ok(in + pos, piece)) return -1;
        memcpy(out + len, in + pos, size_t(piece - 2));
        len += piece - 2;
        pos += piece;
    }
    return len;
}

// Fragments lost to a full tf_app.fifo and segments lost to a full tf_dl.fifo.
log_limit tf_app_full;
log_limit tf_dl_full;

void clear_fragment(transport_record* t) {
    memset(t->rx_buf, 0, sizeof t->rx_buf);
    t->rx_len = 0;
}

void abandon_fragment(transport_record* t) {
    t->rx_in_progress = 0;
    clear_fragment(t);
}

}  // namespace

int32_t transport_next_segment(transport_record* t, const uint8_t* frag, int32_t len, int32_t* pos,
                               uint8_t* out) {
    int32_t rest = len - *pos;
    int32_t take = rest < TRANSPORT_PAYLOAD_MAX ? rest : TRANSPORT_PAYLOAD_MAX;
    uint8_t seg[1 + TRANSPORT_PAYLOAD_MAX];
    seg[0] = uint8_t((t->tx_seq & TRANSPORT_SEQ) | (*pos == 0 ? TRANSPORT_FIR : 0) |
                     (rest <= TRANSPORT_PAYLOAD_MAX ? TRANSPORT_FIN : 0));
    t->tx_seq = (t->tx_seq + 1) & TRANSPORT_SEQ;
    memcpy(seg + 1, frag + *pos, size_t(take));
    *pos += take;
    return block(seg, 1 + take, out);
}

int32_t transport_receive(transport_record* t, const uint8_t* blocked, int32_t n, uint8_t destination) {
    if (n <= 0 || n > TRANSPORT_READ_SIZE) return 0;
    uint8_t seg[TRANSPORT_READ_SIZE];
    int32_t m = unblock(blocked, n, seg);
    if (m < 0) {
        stats_inc(STAT_RX_BAD_CRC);  // only this segment is lost; a fragment in progress stays
        return 0;
    }
    stats_inc(STAT_RX_SEGMENT);
    uint8_t header = seg[0];
    uint32_t seq = header & TRANSPORT_SEQ;
    const uint8_t* payload = seg + 1;
    int32_t payload_len = m - 1;

    if (header & TRANSPORT_FIR) {
        clear_fragment(t);
        if (t->rx_in_progress) {
            stats_inc(STAT_RX_ROGUE_SEG);  // the unfinished fragment is discarded
            t->rx_in_progress = 0;
        }
        memcpy(t->rx_buf, payload, size_t(payload_len));
        t->rx_len = payload_len;
        t->rx_destination = destination;
        if (header & TRANSPORT_FIN) return t->rx_len;
        t->rx_expected = (seq + 1) & TRANSPORT_SEQ;
        t->rx_in_progress = 1;
        return 0;
    }
    if (!t->rx_in_progress) {
        stats_inc(STAT_RX_ROGUE_SEG);
        clear_fragment(t);
        return 0;
    }
    if (destination != t->rx_destination) {  // a broadcast's segment inside a fragment to this station
        stats_inc(STAT_RX_ROGUE_SEG);
        abandon_fragment(t);
        return 0;
    }
    if (seq != t->rx_expected) {
        stats_inc(STAT_RX_BAD_SEQUENCE);
        abandon_fragment(t);
        return 0;
    }
    // No valid fragment is this long: the segment is out of place, not mis-numbered.
    if (payload_len > TRANSPORT_FRAGMENT_MAX - t->rx_len) {
        stats_inc(STAT_RX_ROGUE_SEG);
        abandon_fragment(t);
        return 0;
    }
    memcpy(t->rx_buf + t->rx_len, payload, size_t(payload_len));
    t->rx_len += payload_len;
    if (header & TRANSPORT_FIN) {
        t->rx_in_progress = 0;
        return t->rx_len;
    }
    t->rx_expected = (seq + 1) & TRANSPORT_SEQ;
    return 0;
}

void* transport_to_application(void*) {
    int in = fifo_open(FIFO_DL_TF, O_RDWR);
    int out = in < 0 ? -1 : fifo_open(FIFO_TF_APP, O_RDWR);
    if (out < 0) {
        syslog(LOG_ERR, "%s - cannot %s fifo: %s", "transport_to_application", "open", errno_text());
        return nullptr;
    }
    uint8_t buf[1 + TRANSPORT_READ_SIZE];  // the destination, then the segment
    const transport_record& t = transport_state;
    for (;;) {
        int w = wait_readable(in, WAIT_FOREVER);
        if (w < 0) log_select_failure("transport_to_application");
        if (w <= 0) continue;
        int32_t n = unit_read(in, buf, sizeof buf);
        int32_t len = n > 1 ? transport_receive(&transport_state, buf + 1, n - 1, buf[0]) : 0;
        // An empty fragment (a lone header byte) carries nothing for the application, and one that leaves
        // no room for its destination in a unit is longer than any request it takes.
        if (len <= 0 || len >= UNIT_MAX) continue;
        if (unit_write(out, &t.rx_destination, 1, t.rx_buf, len) < 0)
            log_limited(&tf_app_full, LOG_ERR, "%s - cannot %s fifo: %s", "transport_to_application", "write",
                        errno_text());
    }
}

static void* segmenter_open_failed(const char* path) {
    syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "application_to_transport", path, errno_text());
    return nullptr;
}

void* application_to_transport(void*) {
    int in = fifo_open(FIFO_APP_TF, O_RDWR);
    if (in < 0) return segmenter_open_failed(FIFO_APP_TF);
    int out = fifo_open(FIFO_TF_DL, O_RDWR);
    if (out < 0) return segmenter_open_failed(FIFO_TF_DL);
    uint8_t frag[TRANSPORT_FRAGMENT_MAX];
    uint8_t seg[TRANSPORT_BLOCKED_MAX];
    for (;;) {
        int w = wait_readable(in, WAIT_FOREVER);
        if (w < 0) log_select_failure("application_to_transport");
        if (w <= 0) continue;
        int32_t n = unit_read(in, frag, sizeof frag);
        // A lost segment leaves the sequence advanced; the rest of the fragment is still sent.
        for (int32_t pos = 0; pos < n;) {
            int32_t m = transport_next_segment(&transport_state, frag, n, &pos, seg);
            if (unit_write(out, seg, m) < 0)
                log_limited(&tf_dl_full, LOG_ERR, "%s - cannot write fifo: %s", "application_to_transport",
                            errno_text());
        }
    }
}

int transport_init() {
    if (thread_start(&transport_to_application_id, transport_to_application, nullptr,
                     "transport_to_application") != 0 ||
        thread_start(&application_to_transport_id, application_to_transport, nullptr,
                     "application_to_transport") != 0)
        return 1;
    return 0;
}
