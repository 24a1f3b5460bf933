// Time synchronisation: DELAY MEASURE, RECORD CURRENT TIME and WRITE (time and date, binary outputs).
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "application/application.h"

int64_t recorded_time;
uint8_t recorded_time_valid;

static bool time_sync_on() { return app_context.settings && app_context.settings->time_sync != 0; }

int32_t obj_delay_measure(uint8_t* out, int64_t rx_ms) {
    int64_t now = now_ms();
    int64_t d = now > rx_ms ? now - rx_ms : 0;
    if (d > 65535) d = 65535;
    int32_t pos = int32_t(obj_put_header(out, 52, 2, 0, 7, 0, 0, 1));
    put_u16(out, &pos, uint32_t(d));
    return pos;
}

void obj_record_time(int64_t rx_ms) {
    if (!time_sync_on()) return;
    recorded_time = rx_ms;
    recorded_time_valid = 1;
}

// Size of one object of a time and date variation other than 1 and 3, or 0 for a variation without
// one: variation 2 carries an interval after the time, variation 4 an interval and its unit.
static int32_t time_object_size(uint8_t variation) {
    switch (variation) {
        case 2:
            return 10;
        case 4:
            return 11;
        default:
            return 0;
    }
}

// Number of objects announced by a header: its count, or the length of its start-stop range.
static uint64_t objects_announced(const obj_header& h) {
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2:
            return h.stop >= h.start ? uint64_t(h.stop) - h.start + 1 : 0;
        case 7:
        case 8:
        case 9:
            return h.count;
        default:
            return 0;
    }
}

// Steps over the objects of a time header that is not acted on, each with its prefix (the first one
// was read with the header). False when they do not all fit.
static bool skip_time_objects(reader& r, const obj_header& h, int32_t size) {
    uint64_t n = objects_announced(h);
    if (n == 0) return true;
    uint64_t bytes = n * uint64_t(size) + (n - 1) * uint64_t(obj_prefix_width(h.qualifier));
    return bytes <= uint64_t(rd_left(r)) && rd_skip(r, int32_t(bytes));
}

// g50v1 and g50v3: t is the master's time; for g50v3 it was taken at the last RECORD CURRENT TIME,
// so the time that has passed since is added.
static void write_time(uint8_t variation, uint64_t t) {
    if (!time_sync_on()) return;
    int64_t time = int64_t(t);
    if (variation == 3) {
        if (!recorded_time_valid) {
            syslog(LOG_NOTICE, "%s - g50v3 without prior RECORD_CURRENT_TIME", "obj_write");
            return;
        }
        int64_t n = now_ms();
        if (recorded_time < n) time += n - recorded_time;
        recorded_time_valid = 0;
    }
    dev_set_time(time);
    need_time = false;
}

// g10: each object drives the output that its index prefix names to the state of its value (g10v2: the
// flags byte, state in bit 7; g10v1: the packed bit), as a latch would, command event included. An
// index with nothing behind it, the short form, switches the output on. Headers without index prefixes
// and indexes above 1 are ignored. Returns the IIN bits of the objects not carried out.
static uint16_t write_outputs(reader& r, const obj_header& h) {
    if (!obj_indexed(h)) return 0;
    uint16_t iin = 0;
    for (uint32_t i = 0; i < h.count; i++) {
        uint32_t index = i == 0 ? h.prefix : obj_parse_prefix(r, h.qualifier);
        int32_t state = 1;
        if (i > 0 || rd_left(r) > 0) {
            uint8_t v = rd_u8(r);
            if (r.bad) break;
            state = h.variation == 1 ? v & 0x01 : (v & OBJ_STATE) != 0;
        }
        if (index >= uint32_t(NUM_BOUT)) continue;
        uint8_t status = obj_command_output(index, state);
        if (status == CTRL_HARDWARE_ERROR)
            iin |= IIN_DEVICE_TROUBLE;
        else if (status != CTRL_SUCCESS)
            iin |= IIN_PARAMETER_ERROR;
    }
    return iin;
}

int32_t obj_write(const uint8_t* data, int32_t len, uint8_t*, uint16_t* extra_iin) {
    *extra_iin = 0;
    reader r = reader_of(data, len);
    while (rd_left(r) > 0) {
        obj_header h{};
        if (obj_parse_header(r, &h) < 0) break;
        if (h.group == 50 && (h.variation == 1 || h.variation == 3)) {
            uint64_t t = rd_u48(r);
            if (r.bad) break;  // a time cut short is not acted on
            write_time(h.variation, t);
        } else if (h.group == 50 && time_object_size(h.variation) > 0) {
            if (!skip_time_objects(r, h, time_object_size(h.variation))) break;
        } else if (h.group == 10) {
            *extra_iin |= write_outputs(r, h);
        } else if (h.group == 80 && h.variation == 1) {
            uint8_t bits = rd_u8(r);  // packed, index `start` in bit 0
            if (r.bad) break;
            if (h.start == 7 && h.stop == 7 && (bits & 0x01) == 0) device_restart = false;
        }
        // Anything else is consumed as its header only.
    }
    return 0;
}

// A 32-bit time_t would set the clock of a time from 2038 on to 1901: 32-bit targets build with
// _TIME_BITS=64.
static_assert(sizeof(time_t) >= 8, "time_t must hold times after 2038");

int dev_time_text(int64_t t, dev_time_texts* out) {
    time_t s = time_t(t / 1000);
    struct tm utc;
    if (!gmtime_r(&s, &utc)) return -1;
    if (strftime(out->date_arg, sizeof out->date_arg, "%m%d%H%M%Y.%S", &utc) == 0) return -2;
    if (strftime(out->readable, sizeof out->readable, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return -2;
    return 0;
}
