// Time synchronisation: DELAY MEASURE, RECORD CURRENT TIME and WRITE (time and date, binary outputs).
#include <syslog.h>

#include "application/application.h"
#include "device/device.h"

int64_t recorded_time;
uint8_t recorded_time_valid;

static bool time_sync_on() { return app_context.settings && app_context.settings->time_sync != 0; }

int32_t app_delay_measure(uint8_t* out, int64_t rx_ms) {
    int64_t now = now_ms();
    int64_t d = now > rx_ms ? now - rx_ms : 0;
    if (d > 65535) d = 65535;
    int32_t pos = int32_t(obj_put_header(out, 52, 2, 0, 7, 0, 0, 1));
    put_u16(out, &pos, uint32_t(d));
    return pos;
}

void app_record_time(int64_t rx_ms) {
    if (!time_sync_on()) return;
    recorded_time = rx_ms;
    recorded_time_valid = 1;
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

// Width of an index prefix: 1, 2 or 4 bytes.
static int32_t index_width(uint8_t qualifier) { return 1 << (((qualifier >> 4) & 0x07) - 1); }

// g10: each object drives the output that its index prefix names to the state of its value (g10v2: the
// flags byte, state in bit 7; g10v1: the packed bit), as a latch would, command event included. An
// index with nothing behind it at the end of the request, the short form, switches the output on.
// Headers without index prefixes and indexes above 1 are ignored. Returns the IIN bits of the objects
// not carried out.
static uint16_t write_outputs(const app_request& q, const app_header& h) {
    if (!app_index_prefix(h.qualifier) || h.count == 0) return 0;
    uint16_t iin = 0;
    auto drive = [&](uint32_t index, int32_t state) {
        if (index >= uint32_t(NUM_BOUT)) return;
        uint8_t status = obj_command_output(index, state);
        if (status == CTRL_HARDWARE_ERROR)
            iin |= IIN_DEVICE_TROUBLE;
        else if (status != CTRL_SUCCESS)
            iin |= IIN_PARAMETER_ERROR;
    };
    for (uint16_t i = 0; i < h.objects; i++) {
        const app_object& o = q.objects[h.first + i];
        uint8_t v = q.data[o.offset];
        drive(o.index, h.variation == 1 ? v & 0x01 : (v & OBJ_STATE) != 0);
    }
    if (h.verdict == APP_HEADER_SHORT && h.objects == 0 && q.length - h.body == index_width(h.qualifier)) {
        reader r = reader_of(q.data + h.body, q.length - h.body);
        uint32_t index = index_width(h.qualifier) == 1 ? rd_u8(r) : index_width(h.qualifier) == 2 ? rd_u16(r)
                                                                                                  : rd_u32(r);
        drive(index, 1);
    }
    return iin;
}

int32_t app_write_objects(const app_request& q, uint16_t* extra_iin) {
    *extra_iin = 0;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        if (h.verdict == APP_HEADER_TRUNCATED) break;
        if (h.group == 50 && (h.variation == 1 || h.variation == 3)) {
            if (h.objects == 0) continue;  // a time cut short is not acted on
            reader r = reader_of(q.data + q.objects[h.first].offset, 6);
            write_time(h.variation, rd_u48(r));
        } else if (h.group == 10) {
            *extra_iin |= write_outputs(q, h);
        }
        // Anything else is passed over: the parse knows where its objects end, or took its header alone.
    }
    return 0;
}
