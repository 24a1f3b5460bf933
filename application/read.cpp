#include "application/application.h"

// obj_range without clamping: a start-stop range selects only when both ends lie within the n points
// (the counters and analog inputs read so). Other qualifiers select as obj_range does.
static bool app_strict_range(const obj_header& h, uint32_t n, uint32_t* first, uint32_t* last) {
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2:
            if (h.start >= n || h.stop >= n) return false;
            *first = h.start;
            *last = h.stop;
            return true;
        default:
            return obj_range(h, n, first, last);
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
static bool read_header(obj_writer& w, const obj_header& h) {
    uint32_t first = 0, last = 0;
    switch (h.group) {
        case 1:
            if (obj_range(h, NUM_BIN, &first, &last)) obj_static_bin_inputs(w, first, last, h.variation);
            return false;
        case 2:
            return obj_range(h, NUM_BIN, &first, &last) &&
                   obj_events_bin_inputs(w, first, last, 0, h.variation) > 0;
        case 10:
            if (obj_range(h, NUM_BOUT, &first, &last)) obj_static_bin_outputs(w, first, last, h.variation);
            return false;
        case 11:
            return obj_range(h, NUM_BOUT, &first, &last) &&
                   obj_events_bin_outputs(w, first, last, 0, h.variation) > 0;
        case 13:
            return obj_range(h, NUM_BOUT, &first, &last) &&
                   obj_events_bin_commands(w, first, last, 0, h.variation) > 0;
        case 20:
            if (app_strict_range(h, NUM_COUNTER, &first, &last))
                obj_static_counters(w, first, last, h.variation);
            return false;
        case 22:
            return app_strict_range(h, NUM_COUNTER, &first, &last) &&
                   obj_events_counters(w, first, last, 0, h.variation) > 0;
        case 30:
            if (app_strict_range(h, NUM_ANALOG, &first, &last))
                obj_static_analog_inputs(w, first, last, h.variation);
            return false;
        case 32:
            return app_strict_range(h, NUM_ANALOG, &first, &last) &&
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

int32_t obj_read(const uint8_t* data, int32_t len, uint8_t* out, bool* carries_events) {
    *carries_events = false;
    obj_writer w = obj_writer_of(out, OBJ_DATA_MAX);
    reader r = reader_of(data, len);
    obj_header h{};
    // A header that runs past the request ends it; what came before is still answered.
    while (rd_left(r) > 0 && obj_parse_header(r, &h) > 0)
        if (read_header(w, h)) *carries_events = true;
    return w.pos;
}
