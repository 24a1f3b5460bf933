#include "application/application.h"

// Counters and analog inputs (five points each) take a start-stop range only with start and stop <= 4;
// the stop is not clamped. Other qualifiers select like those of the other point kinds.
static bool analog_counter_range(const app_header& h, uint32_t* first, uint32_t* last) {
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2:
            if (h.start > 4 || h.stop > 4) return false;
            *first = h.start;
            *last = h.stop;
            return true;
        default:
            return app_range(h, 5, first, last);
    }
}

// The outstation's clock as one time and date object (g50v1, count 1): 10 bytes, or nothing.
static void put_current_time(obj_writer& w) {
    if (!obj_fits(w, 10)) return;
    int32_t pos = w.pos + int32_t(obj_put_header(w.buf + w.pos, 50, 1, 0, 7, 0, 0, 1));
    put_u48(w.buf, &pos, uint64_t(now_ms()));
    w.pos = pos;
}

// Appends the objects that one request header asks for. True when event objects were written.
static bool read_header(obj_writer& w, const app_header& h) {
    uint32_t first = 0, last = 0;
    switch (h.group) {
        case 1:
            if (app_range(h, NUM_BIN, &first, &last)) obj_static_bin_inputs(w, first, last, h.variation);
            return false;
        case 2:
            return app_range(h, NUM_BIN, &first, &last) &&
                   obj_events_bin_inputs(w, first, last, 0, h.variation) > 0;
        case 10:
            if (app_range(h, NUM_BOUT, &first, &last)) obj_static_bin_outputs(w, first, last, h.variation);
            return false;
        case 11:
            return app_range(h, NUM_BOUT, &first, &last) &&
                   obj_events_bin_outputs(w, first, last, 0, h.variation) > 0;
        case 13:
            return app_range(h, NUM_BOUT, &first, &last) &&
                   obj_events_bin_commands(w, first, last, 0, h.variation) > 0;
        case 20:
            if (analog_counter_range(h, &first, &last)) obj_static_counters(w, first, last, h.variation);
            return false;
        case 22:
            return analog_counter_range(h, &first, &last) && obj_events_counters(w, first, last, 0, h.variation) > 0;
        case 30:
            if (analog_counter_range(h, &first, &last)) obj_static_analog_inputs(w, first, last, h.variation);
            return false;
        case 32:
            return analog_counter_range(h, &first, &last) &&
                   obj_events_analog_inputs(w, first, last, 0, h.variation) > 0;
        case 50:
            if (h.variation == 1) put_current_time(w);
            return false;
        case 60:
            switch (h.variation) {
                case 1:
                    obj_static_sequence(w);
                    return false;
                case 2:
                case 3:
                case 4:
                    return obj_event_sequence(w, h.variation - 1u) > 0;
                default:
                    return false;
            }
        default:
            return false;  // nothing else is served, and nothing reports it
    }
}

int32_t app_read_objects(const app_request& q, uint8_t* out, bool* carries_events) {
    *carries_events = false;
    obj_writer w = obj_writer_of(out, OBJ_DATA_MAX);
    // A header that runs past the request ends it; what came before is still answered.
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        if (h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT) break;
        if (read_header(w, h)) *carries_events = true;
    }
    return w.pos;
}
