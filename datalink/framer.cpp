#include <string.h>

#include "datalink/datalink.h"

void link_framer_init(link_framer* f) {
    f->have = 0;
    f->size = 0;
    f->dropping = false;
}

// One dropped byte; only the first of a run is reported.
static void drop_byte(link_framer* f, link_framer_fn fn, void* arg) {
    if (f->dropping) return;
    f->dropping = true;
    fn(arg, FRAMER_JUNK, nullptr, 0);
}

static void feed(link_framer* f, uint8_t b, link_framer_fn fn, void* arg);

// The header gathered in buf is bad: report it, then search again from the byte after its start
// bytes. The bytes up to the next start belong to the bad header and are not reported again.
static void reject_header(link_framer* f, link_framer_fn fn, void* arg) {
    fn(arg, FRAMER_BAD_HEADER, nullptr, 0);
    f->dropping = true;
    uint8_t rest[LINK_HEADER_SIZE - 2];
    memcpy(rest, f->buf + 2, sizeof rest);
    f->have = 0;
    // Eight bytes cannot complete another header, so this does not recurse further.
    for (uint8_t b : rest) feed(f, b, fn, arg);
}

static void feed(link_framer* f, uint8_t b, link_framer_fn fn, void* arg) {
    if (f->have == 0) {
        if (b == 0x05)
            f->buf[f->have++] = b;
        else
            drop_byte(f, fn, arg);
        return;
    }
    if (f->have == 1 && b != 0x64) {  // the 05 started nothing; b may start a frame itself
        f->have = 0;
        drop_byte(f, fn, arg);
        feed(f, b, fn, arg);
        return;
    }
    f->buf[f->have++] = b;
    if (f->have == LINK_HEADER_SIZE) {
        if (!link_header_valid(f->buf)) {
            reject_header(f, fn, arg);
            return;
        }
        f->dropping = false;
        f->size = link_frame_size(f->buf[2]);
    }
    if (f->size != 0 && f->have == f->size) {
        fn(arg, FRAMER_FRAME, f->buf, f->size);
        f->have = 0;
        f->size = 0;
    }
}

void link_framer_push(link_framer* f, const uint8_t* p, int32_t n, link_framer_fn fn, void* arg) {
    if (f->have > 0 && n >= LINK_HEADER_SIZE && link_header_valid(p)) {
        fn(arg, FRAMER_CUT, nullptr, 0);
        f->have = 0;
        f->size = 0;
    }
    for (int32_t i = 0; i < n; i++) feed(f, p[i], fn, arg);
}
