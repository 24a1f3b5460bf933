// Link layer threads. The receive thread frames the master's byte stream, answers the link services
// and passes user data up; the send thread frames transport segments and relays the router's frames.
//
// Primary frames from the master (own address; a broadcast acts the same but never gets a reply):
//  function    | counter | before reset | after reset, FCB expected      | after reset, FCB repeated
//  RESET       | 4       | ACK, reset   | ACK, expect 1                  | ACK, expect 1
//  TEST        | 5       | NACK         | ACK, toggle (broadcast: keep)  | ACK, counter 9
//  CONFIRMED   | 6       | NACK         | ACK, deliver, toggle           | ACK, counter 9
//  UNCONFIRMED | 7       | deliver      | deliver                        | deliver
//  REQ STATUS  | 3       | LINK STATUS  | LINK STATUS                    | LINK STATUS
// FCV set on UNCONFIRMED or REQ STATUS, or clear on TEST: counter 10 and nothing else. FCV set on
// RESET: nothing. FCV clear on CONFIRMED: counter 9. A broadcast RESET counts 10 in place of the ACK.
// Only frames whose source is the master are acted on.
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <syslog.h>

#include "datalink/datalink.h"

pthread_t datalink_to_transport_id;
pthread_t transport_to_datalink_id;

static link_context g_link;
// The receive thread's state, at namespace scope: a function's static with a constructor would need the
// C++ runtime's guard for its first use.
static link_rx g_link_rx;

static const char* const RX_THREAD = "datalink_to_transport";
static const char* const TX_THREAD = "transport_to_datalink";

link_decision link_on_frame(link_state* s, const link_header* h, bool broadcast) {
    const bool fcv = (h->control & LINK_FCV) != 0;
    const uint8_t fcb = (h->control & LINK_FCB) ? 1 : 0;
    const link_reply ack = broadcast ? REPLY_NONE : REPLY_ACK;
    const link_reply nack = broadcast ? REPLY_NONE : REPLY_NACK;
    switch (h->control & 0x0F) {
        case LINK_RESET_LINK_STATES:
            stats_inc(STAT_RX_RESET_LINK);
            if (fcv) return {REPLY_NONE, false};
            s->link_reset = true;
            s->expected_fcb = 1;
            if (broadcast) stats_inc(STAT_RX_FCV_INCORRECT);
            return {ack, false};
        case LINK_TEST_LINK_STATES:
            stats_inc(STAT_RX_TEST_LINK);
            if (!s->link_reset) return {nack, false};
            if (!fcv) {
                stats_inc(STAT_RX_FCV_INCORRECT);
                return {REPLY_NONE, false};
            }
            if (fcb != s->expected_fcb) {  // a repeat whose ACK was lost: the same ACK again
                stats_inc(STAT_RX_FCB_INCORRECT);
                return {ack, false};
            }
            if (!broadcast) s->expected_fcb ^= 1;
            return {ack, false};
        case LINK_CONFIRMED_USER_DATA:
            stats_inc(STAT_RX_USER_DATA_CONFIRM);
            if (!s->link_reset) return {nack, false};
            if (!fcv) {
                stats_inc(STAT_RX_FCB_INCORRECT);
                return {REPLY_NONE, false};
            }
            if (fcb != s->expected_fcb) {  // a repeat: acknowledged again, not passed up again
                stats_inc(STAT_RX_FCB_INCORRECT);
                return {ack, false};
            }
            s->expected_fcb ^= 1;
            return {ack, true};
        case LINK_UNCONFIRMED_USER_DATA:
            stats_inc(STAT_RX_USER_DATA_NO_CONFIRM);
            if (fcv) {
                stats_inc(STAT_RX_FCV_INCORRECT);
                return {REPLY_NONE, false};
            }
            return {REPLY_NONE, true};
        case LINK_REQUEST_LINK_STATUS:
            stats_inc(STAT_RX_LINK_STATUS);
            if (fcv) {
                stats_inc(STAT_RX_FCV_INCORRECT);
                return {REPLY_NONE, false};
            }
            return {broadcast ? REPLY_NONE : REPLY_LINK_STATUS, false};
        default:
            return {REPLY_NONE, false};
    }
}

link_route link_route_of(const module_settings* s, const link_header* h) {
    const bool own = h->destination == (s->addr & 0xFFFF);
    return link_route{own, !own && h->destination >= LINK_BROADCAST_MIN,
                      h->source == (s->master_addr & 0xFFFF)};
}

// A unit for dl_tf or dl_router; a failed write loses the unit and nothing else.
static void rx_write(link_rx* rx, int fd, const uint8_t* p, int32_t n) {
    if (unit_write(fd, p, n) < 0)
        log_limited(&rx->fifo_full, LOG_ERR, "%s - cannot %s fifo: %s", RX_THREAD, "write", errno_text());
}

// The replies of the receive thread and the frames of the send thread that a full dl_comm loses.
static log_limit dl_send_full;
static log_limit tx_full;

static int locked_write(link_context* c, const uint8_t* p, int32_t n) {
    pthread_mutex_lock(&c->write_lock);
    int rc = unit_write(c->dl_comm, p, n);
    pthread_mutex_unlock(&c->write_lock);
    return rc;
}

void dl_send(link_context* c, uint32_t source, uint32_t destination, int function) {
    uint8_t frame[LINK_HEADER_SIZE];
    int32_t n = link_build_frame(frame, 0, 0, 0, function, destination, source, nullptr, 0);
    if (locked_write(c, frame, n) < 0)
        log_limited(&dl_send_full, LOG_ERR, "%s - cannot %s fifo: %s", "dl_send", "write", errno_text());
}

void dl_send_ack(link_context* c, const link_header* h) {
    stats_inc(STAT_TX_ACKS);
    dl_send(c, h->destination, h->source, LINK_ACK);
}

// The log limit of a source that is not the master: its own entry, a free one, or the shared one.
static log_limit* stranger_limit(link_rx* rx, uint32_t source) {
    for (link_stranger& st : rx->strangers) {
        if (st.source == source) return &st.limit;
        if (st.source > 0xFFFF) {
            st.source = source;
            return &st.limit;
        }
    }
    return &rx->others;
}

// One whole frame from the master's stream.
static void rx_frame(link_rx* rx, const uint8_t* frame, int32_t n) {
    stats_inc(STAT_RX_FRAMES);
    link_header h;
    link_parse_header(frame, &h, n);
    const link_route route = link_route_of(rx->ctx->settings, &h);
    const bool broadcast = route.broadcast;
    if (!route.own && !broadcast) {
        rx_write(rx, rx->ctx->dl_router, frame, n);
        return;
    }
    // Only the master may drive this station's link and application layers; a broadcast from another
    // source still reaches the downstream stations, as its frames for them do.
    if (!route.from_master) {
        log_limited(stranger_limit(rx, h.source), LOG_NOTICE, "%s - frame from %u dropped: not the master",
                    RX_THREAD, h.source);
        if (broadcast) rx_write(rx, rx->ctx->dl_router, frame, n);
        return;
    }
    if (h.control & LINK_PRM) {
        link_decision d = link_on_frame(&rx->state, &h, broadcast);
        switch (d.reply) {
            case REPLY_NONE:
                break;
            case REPLY_ACK:
                dl_send_ack(rx->ctx, &h);
                break;
            case REPLY_NACK:
                stats_inc(STAT_TX_NACKS);
                dl_send(rx->ctx, h.destination, h.source, LINK_NACK);
                break;
            case REPLY_LINK_STATUS:
                stats_inc(STAT_TX_LINK_STATUS);
                dl_send(rx->ctx, h.destination, h.source, LINK_STATUS);
                break;
        }
        // A frame without user data has nothing to pass up; what is passed up says where it was sent.
        if (d.deliver && h.user_data_len > 0) {
            const uint8_t to =
                broadcast ? uint8_t(h.destination - (LINK_BROADCAST_MIN - 1)) : uint8_t(DEST_OUTSTATION);
            if (unit_write(rx->ctx->dl_tf, &to, 1, h.user_data, h.user_data_len) < 0)
                log_limited(&rx->fifo_full, LOG_ERR, "%s - cannot %s fifo: %s", RX_THREAD, "write",
                            errno_text());
        }
    }
    if (broadcast) rx_write(rx, rx->ctx->dl_router, frame, n);
}

static void rx_event(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    link_rx* rx = static_cast<link_rx*>(arg);
    switch (ev) {
        case FRAMER_FRAME:
            rx_frame(rx, frame, len);
            break;
        case FRAMER_JUNK:
            log_limited(&rx->junk, LOG_ERR, "start bytes not found");
            break;
        case FRAMER_BAD_HEADER:
            stats_inc(STAT_CRC_ERRORS);
            log_limited(&rx->bad_header, LOG_ERR, "bad header's crc");
            break;
        case FRAMER_CUT:
            log_limited(&rx->cut, LOG_NOTICE, "%s - incomplete frame dropped", RX_THREAD);
            break;
    }
}

void link_rx_init(link_rx* rx, link_context* c) {
    rx->ctx = c;
    rx->state = link_state{false, 0};
    link_framer_init(&rx->framer);
    for (link_stranger& st : rx->strangers) st.source = 0x10000;
}

void link_rx_unit(link_rx* rx, const uint8_t* p, int32_t n) {
    link_framer_push(&rx->framer, p, n, rx_event, rx);
}

void link_tx_segment(link_context* c, const uint8_t* seg, int32_t n) {
    uint8_t frame[LINK_HEADER_SIZE + LINK_SEGMENT_MAX];
    const module_settings* s = c->settings;
    int32_t len = link_build_frame(frame, 1, 0, 0, LINK_UNCONFIRMED_USER_DATA, s->master_addr & 0xFFFF,
                                   s->addr & 0xFFFF, seg, n);
    stats_inc(STAT_TX_USER_DATA);
    if (locked_write(c, frame, len) < 0)
        log_limited(&tx_full, LOG_ERR, "%s - cannot write fifo: %s", TX_THREAD, errno_text());
}

void link_tx_router(link_context* c, const uint8_t* p, int32_t n) {
    if (locked_write(c, p, n) < 0)
        log_limited(&tx_full, LOG_ERR, "%s - cannot write fifo: %s", TX_THREAD, errno_text());
}

void* datalink_to_transport(void* ctx) {
    link_context* c = static_cast<link_context*>(ctx);
    link_rx& rx = g_link_rx;
    link_rx_init(&rx, c);
    uint8_t unit[LINK_UNIT_MAX];
    for (;;) {
        int ready = wait_readable(c->comm_dl, WAIT_FOREVER);
        if (ready < 0) log_select_failure(RX_THREAD);
        if (ready <= 0) continue;
        int32_t n = unit_read(c->comm_dl, unit, LINK_UNIT_MAX);
        if (n > 0) link_rx_unit(&rx, unit, n);
    }
}

void* transport_to_datalink(void* ctx) {
    link_context* c = static_cast<link_context*>(ctx);
    uint8_t seg[LINK_SEGMENT_MAX];
    uint8_t frame[LINK_UNIT_MAX];
    const int nfds = (c->tf_dl > c->router_dl ? c->tf_dl : c->router_dl) + 1;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(c->tf_dl, &set);
        FD_SET(c->router_dl, &set);
        int ready = wait_inputs(nfds, &set, WAIT_FOREVER);
        if (ready < 0) log_select_failure(TX_THREAD);
        if (ready <= 0) continue;
        if (FD_ISSET(c->tf_dl, &set)) {
            int32_t n = unit_read(c->tf_dl, seg, LINK_SEGMENT_MAX);
            if (n > 0) link_tx_segment(c, seg, n);
        }
        if (FD_ISSET(c->router_dl, &set)) {
            int32_t n = unit_read(c->router_dl, frame, LINK_UNIT_MAX);
            if (n > 0) link_tx_router(c, frame, n);
        }
    }
}

// Opens one FIFO read-write and non-blocking; logs the failure.
static bool open_fifo(const char* path, int* fd) {
    *fd = fifo_open(path, O_RDWR);
    if (*fd >= 0) return true;
    syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "datalink_init", path, errno_text());
    return false;
}

int datalink_init(module_settings* s) {
    link_context* c = &g_link;
    c->settings = s;
    if (!open_fifo(FIFO_COMM_DL, &c->comm_dl) || !open_fifo(FIFO_DL_TF, &c->dl_tf) ||
        !open_fifo(FIFO_TF_DL, &c->tf_dl) || !open_fifo(FIFO_DL_COMM, &c->dl_comm))
        return 1;
    int rc = pthread_mutex_init(&c->write_lock, nullptr);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s - cannot init mutex: %s", "datalink_init", errno_text());
        return 1;
    }
    if (!open_fifo(FIFO_DL_ROUTER, &c->dl_router) || !open_fifo(FIFO_ROUTER_DL, &c->router_dl)) return 1;
    if (thread_start(&datalink_to_transport_id, datalink_to_transport, c, "datalink_to_transport") != 0 ||
        thread_start(&transport_to_datalink_id, transport_to_datalink, c, "transport_to_datalink") != 0)
        return 1;
    return 0;
}
