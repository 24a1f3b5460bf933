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
            // The notice keeps the text that operators' log filters know.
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

// The prefix code of h's qualifier: 0 none, 1..3 an index, 4..6 an object size.
static int32_t prefix_code(const app_header& h) { return (h.qualifier >> 4) & 0x07; }

// Bit i of the packed bits that follow header h (a whole header without prefixes, so its bits are there).
static int32_t packed_bit(const app_request& q, const app_header& h, uint32_t i) {
    return (q.data[h.body + i / 8] >> (i % 8)) & 0x01;
}

// Number of points of a packed header: its count, or the length of its range (0 when stop < start).
static uint32_t packed_points(const app_header& h) {
    if (!app_start_stop(h.qualifier)) return h.count;
    return h.stop >= h.start ? h.stop - h.start + 1 : 0;
}

// Drives binary output index to state as a latch would, command event included; the IIN bits of a
// refusal (an index that does not exist among them) or of a failed drive.
static uint16_t write_output(uint32_t index, int32_t state) {
    if (index >= uint32_t(NUM_BOUT)) return IIN_PARAMETER_ERROR;
    uint8_t status = obj_command_output(index, state);
    if (status == CTRL_HARDWARE_ERROR) return IIN_DEVICE_TROUBLE;
    return status == CTRL_SUCCESS ? 0 : IIN_PARAMETER_ERROR;
}

// g10: each object drives the output that it names to the state of its value (g10v2: the flags byte,
// state in bit 7; g10v1: the bit), the objects of a packed range by their bits; an index alone (the
// short form, as the request model tells it) switches the output on.
static uint16_t write_outputs(const app_request& q, const app_header& h) {
    uint16_t iin = 0;
    if (h.variation == 1 && prefix_code(h) == 0) {
        if (h.verdict != APP_HEADER_OK) return IIN_PARAMETER_ERROR;  // its bits run past the end
        for (uint32_t i = 0; i < packed_points(h) && i < 8u * NUM_BOUT; i++)
            iin |= write_output(app_start_stop(h.qualifier) ? h.start + i : i, packed_bit(q, h, i));
        if (packed_points(h) > 8u * NUM_BOUT) iin |= IIN_PARAMETER_ERROR;
        return iin;
    }
    for (uint16_t i = 0; i < h.objects; i++) {
        const app_object& o = q.objects[h.first + i];
        if (o.size == 0) {  // the short form
            iin |= write_output(o.index, 1);
            continue;
        }
        uint8_t v = q.data[o.offset];
        iin |= write_output(o.index, h.variation == 1 ? v & 0x01 : (v & OBJ_STATE) != 0);
    }
    return h.verdict == APP_HEADER_SHORT ? iin | IIN_PARAMETER_ERROR : iin;
}

// g80v1: the internal indications; only IIN1.7 (index 7) may be written, and only to 0, which ends
// DEVICE_RESTART for good.
static uint16_t write_iin(const app_request& q, const app_header& h) {
    if (h.verdict == APP_HEADER_SHORT) return IIN_PARAMETER_ERROR;
    if (app_index_prefix(h.qualifier)) {
        uint16_t iin = 0;
        for (uint16_t i = 0; i < h.objects; i++) {
            const app_object& o = q.objects[h.first + i];
            if (o.index != 7 || (q.data[o.offset] & 0x01)) iin |= IIN_PARAMETER_ERROR;
        }
        if (iin == 0 && h.objects > 0) device_restart = false;
        return iin;
    }
    bool only_7 = app_start_stop(h.qualifier) && h.start == 7 && h.stop == 7;
    if (!only_7 || packed_bit(q, h, 0) != 0) return IIN_PARAMETER_ERROR;
    device_restart = false;
    return 0;
}

// True when an unknown header's qualifier is defined: then it is its objects that are unknown.
static bool qualifier_defined(uint8_t qualifier) {
    uint8_t range = qualifier & 0x0F;
    return ((qualifier >> 4) & 0x07) != 7 && (range <= 2 || (range >= 6 && range <= 9));
}

int32_t app_write_objects(const app_request& q, uint16_t* extra_iin) {
    *extra_iin = 0;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        // What follows a header cut short or of unknown objects cannot be told apart: the WRITE ends.
        if (h.verdict == APP_HEADER_TRUNCATED) {
            *extra_iin |= IIN_PARAMETER_ERROR;
            break;
        }
        if (h.verdict == APP_HEADER_UNKNOWN) {
            *extra_iin |= qualifier_defined(h.qualifier) ? IIN_OBJECT_UNKNOWN : IIN_PARAMETER_ERROR;
            break;
        }
        // Sizes in front of the objects: no object written here has that layout, whatever the sizes say.
        if (prefix_code(h) >= 4) {
            *extra_iin |= IIN_PARAMETER_ERROR;
            if (h.verdict == APP_HEADER_SHORT) break;
            continue;
        }
        if (h.group == 50 && (h.variation == 1 || h.variation == 3)) {
            if (h.verdict == APP_HEADER_SHORT) {
                *extra_iin |= IIN_PARAMETER_ERROR;  // a time cut short is not acted on
                break;
            }
            if (h.objects == 0) continue;
            reader r = reader_of(q.data + q.objects[h.first].offset, 6);
            write_time(h.variation, rd_u48(r));
        } else if (h.group == 10 && (h.variation == 1 || h.variation == 2)) {
            *extra_iin |= write_outputs(q, h);
        } else if (h.group == 80 && h.variation == 1) {
            *extra_iin |= write_iin(q, h);
        } else {
            *extra_iin |= h.verdict == APP_HEADER_SHORT ? IIN_PARAMETER_ERROR : IIN_OBJECT_UNKNOWN;
        }
        if (h.verdict == APP_HEADER_SHORT) break;
    }
    return 0;
}
