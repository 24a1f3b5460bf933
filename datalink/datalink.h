// Link layer: link frames, the stream framer, and the two link threads.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/base.h"

// ---- Link frames (frame.cpp) ----
// True when byte 0 is 0x05 and byte 1 is 0x64 (byte 1 is read only when byte 0 matches).
bool link_has_start_bytes(const uint8_t* p);
constexpr int32_t LINK_HEADER_SIZE = 10;
constexpr int32_t LINK_FRAME_MAX = 292;  // length byte 255: 10 + 15 blocks of 18 + 10 + 2

// Control byte bits and function codes.
constexpr uint8_t LINK_DIR = 0x80, LINK_PRM = 0x40, LINK_FCB = 0x20, LINK_FCV = 0x10;
enum link_function : uint8_t {
    LINK_RESET_LINK_STATES = 0,
    LINK_TEST_LINK_STATES = 2,
    LINK_CONFIRMED_USER_DATA = 3,
    LINK_UNCONFIRMED_USER_DATA = 4,
    LINK_REQUEST_LINK_STATUS = 9,
    LINK_ACK = 0,
    LINK_NACK = 1,
    LINK_STATUS = 11,
};

struct link_header {
    uint32_t length;
    uint32_t control;
    uint32_t destination;
    uint32_t source;
    const uint8_t* user_data;  // buffer + 10
    int32_t user_data_len;     // bytes received - 10: blocked user data with its block CRCs
};

// Total frame size (header, data and block CRCs) announced by a length byte: 10 below 6, else
// 10 + 18 * (d / 16) + (d % 16 ? d % 16 + 2 : 0) with d = length - 5.
int32_t link_frame_size(uint8_t length);
// Length byte for blocked user data of b bytes: b + 5 - 2 * ceil(b / 18), low 8 bits.
uint8_t link_length_byte(int32_t blocked_len);
// True when the 10 bytes at p are a usable header: start bytes 05 64, a good header CRC and a length
// byte of at least 5 (the control and address octets alone count 5).
bool link_header_valid(const uint8_t* p);
// Fills h from a frame of n bytes starting at its first start byte. Checks nothing; the caller has
// tested the start bytes and the header CRC and guarantees n >= 10.
void link_parse_header(const uint8_t* buf, link_header* h, int32_t n);
// Writes a header (CRC included) and copies the blocked user data behind it. Returns 10 + data_len.
int32_t link_build_frame(uint8_t* out, int prm, int fcb, int fcv, int function, uint32_t destination,
                         uint32_t source, const uint8_t* data, int32_t data_len);

// ---- Stream framer (framer.cpp) ----
// Gathers whole link frames from bytes that arrive in pieces (TCP receives, UDP datagrams, serial
// reads). A frame begins at 05 64 with a valid header and is as long as its length byte says; it may
// span pieces. Bytes that begin no frame are dropped up to the next 05 64; after a bad header the
// search goes on from the byte after its start bytes. A partial frame is dropped when the next piece
// begins with a valid header of its own (a datagram or sender that broke off), so that frame is kept.
enum link_framer_event : uint8_t {
    FRAMER_FRAME,       // a whole frame (frame, len), valid until the next push
    FRAMER_JUNK,        // the first of a run of dropped bytes; the rest of the run is not reported
    FRAMER_BAD_HEADER,  // 05 64 with a bad header CRC or a length byte below 5; one per header
    FRAMER_CUT,         // a partial frame dropped because the next piece begins a new frame
};
typedef void (*link_framer_fn)(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len);

struct link_framer {
    uint8_t buf[LINK_FRAME_MAX];
    int32_t have;   // bytes of the frame being gathered
    int32_t size;   // its full size once its header is checked, else 0
    bool dropping;  // inside a run of dropped bytes that has been reported
};

void link_framer_init(link_framer* f);
// Feeds one piece of n bytes; calls fn for every frame completed and every drop, in stream order.
void link_framer_push(link_framer* f, const uint8_t* p, int32_t n, link_framer_fn fn, void* arg);

// ---- Link layer (link.cpp) ----
constexpr int32_t LINK_UNIT_MAX = 300;           // largest unit on comm_dl, router_dl and dl_comm
constexpr int32_t LINK_SEGMENT_MAX = 270;        // largest transport segment (block CRCs included) on tf_dl
constexpr uint32_t LINK_BROADCAST_MIN = 0xFFFD;  // 0xFFFD..0xFFFF are broadcast destinations

// Shared by the two link threads. Only the settings and the descriptors are read by both; every
// write to dl_comm holds write_lock.
struct link_context {
    const module_settings* settings;  // addr: own link address; master_addr: the master's
    int comm_dl;                      // read by the receive thread: raw bytes from the master
    int dl_tf;                        // written by the receive thread: user data of accepted frames,
                                      // behind their fifo_destination
    int tf_dl;                        // read by the send thread: transport segments
    int dl_comm;                      // written by both threads: one whole frame per unit
    int dl_router;  // written by the receive thread: whole frames for other stations and broadcasts
    int router_dl;  // read by the send thread: whole frames from downstream stations
    pthread_mutex_t write_lock;
};

// Frame count state of the master-to-outstation direction.
struct link_state {
    bool link_reset;       // a RESET LINK STATES was accepted; never cleared
    uint8_t expected_fcb;  // 1 after a reset, toggled by each accepted TEST LINK STATES / CONFIRMED
};

enum link_reply : uint8_t { REPLY_NONE, REPLY_ACK, REPLY_NACK, REPLY_LINK_STATUS };
struct link_decision {
    link_reply reply;
    bool deliver;  // pass the frame's user data to the transport layer
};

// Who a whole frame from the master's side is for and whether it comes from the master's address, as
// the receive thread decides it: the frames for this station or a broadcast that the master sends are
// the ones it acts on, every other destination goes to the router.
struct link_route {
    bool own;          // the destination is MOD_QELVAR_ADDR
    bool broadcast;    // 0xFFFD..0xFFFF
    bool from_master;  // the source is MOD_QELVAR_MASTER_ADDR
};
link_route link_route_of(const module_settings* s, const link_header* h);

// Acts on a primary frame from the master for the own address or (broadcast) a broadcast address:
// counts the function and its faults, changes the state, and says what to do. Broadcasts never get
// a reply; the reply counters (12..14) are counted by whoever sends the reply.
link_decision link_on_frame(link_state* s, const link_header* h, bool broadcast);

// Sources other than the master that sent frames for this station, each with its own log limit, so
// that alternating strangers cannot flood the log. Sources beyond the table share the last entry.
constexpr int LINK_STRANGERS_MAX = 8;
struct link_stranger {
    uint32_t source;  // above 0xFFFF: free
    log_limit limit;
};

// The receive thread's own state.
struct link_rx {
    link_context* ctx;
    link_state state;
    link_framer framer;
    link_stranger strangers[LINK_STRANGERS_MAX];
    log_limit others;  // strangers beyond the table
    // Messages that the master's bytes can trigger at any rate.
    log_limit junk, bad_header, cut, fifo_full;
};

void link_rx_init(link_rx* rx, link_context* c);
// Handles one unit from comm_dl (1..LINK_UNIT_MAX raw bytes): frames the stream and acts on every
// whole frame, writing replies to dl_comm, user data to dl_tf and other stations' frames to dl_router.
// Frames for this station from a source other than the master are dropped (a broadcast still goes to
// dl_router); each such source is logged at most once a minute.
void link_rx_unit(link_rx* rx, const uint8_t* p, int32_t n);
// Wraps a transport segment of 1..LINK_SEGMENT_MAX bytes in an UNCONFIRMED USER DATA frame from the
// own address to the master and writes it to dl_comm.
void link_tx_segment(link_context* c, const uint8_t* seg, int32_t n);
// Writes a frame from a downstream station to dl_comm unchanged.
void link_tx_router(link_context* c, const uint8_t* p, int32_t n);

// Writes a header-only secondary frame (no FCB, no DFC) to dl_comm under write_lock; logs a failed
// write. Receive thread only.
void dl_send(link_context* c, uint32_t source, uint32_t destination, int function);
// Counts and sends an ACK for the received frame h, back to its sender.
void dl_send_ack(link_context* c, const link_header* h);

// Opens the link FIFOs, initialises write_lock and starts both threads over one context.
// 0 on success, 1 on failure (logged; descriptors already opened stay open).
int datalink_init(module_settings* s);
// The receive thread (comm_dl to dl_tf, dl_comm, dl_router) and the send thread (tf_dl and router_dl
// to dl_comm). Argument: the link_context. They never return.
void* datalink_to_transport(void* ctx);
void* transport_to_datalink(void* ctx);

extern "C" {
QV_EXPORT extern pthread_t datalink_to_transport_id;
QV_EXPORT extern pthread_t transport_to_datalink_id;
}
