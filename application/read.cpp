// READ: static values, events, class polls and the time, for each header of the request in turn. A
// header names its points by a range, a count (the first points) or a list of indexes; points that do
// not exist are left out and reported with PARAMETER_ERROR, objects that are not served with
// OBJECT_UNKNOWN, while the rest of the request is still answered.
#include "application/application.h"

namespace {

typedef uint32_t (*read_encoder)(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation);

// Event encoders over every point of the range, whatever its class.
uint32_t bin_input_events(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return obj_events_bin_inputs(w, first, last, 0, variation);
}
uint32_t bin_output_events(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return obj_events_bin_outputs(w, first, last, 0, variation);
}
uint32_t command_events(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return obj_events_bin_commands(w, first, last, 0, variation);
}
uint32_t counter_events(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return obj_events_counters(w, first, last, 0, variation);
}
uint32_t analog_events(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return obj_events_analog_inputs(w, first, last, 0, variation);
}

// The point objects a READ serves: bit v of `variations` set for each variation served (0 is the
// group's default).
struct read_object {
    uint8_t group;
    uint32_t variations;
    uint32_t points;
    read_encoder encode;
    bool events;
};

constexpr read_object kReadObjects[] = {
    {1, 0x07, NUM_BIN, obj_static_bin_inputs, false},
    {2, 0x0F, NUM_BIN, bin_input_events, true},
    {10, 0x07, NUM_BOUT, obj_static_bin_outputs, false},
    {11, 0x07, NUM_BOUT, bin_output_events, true},
    {13, 0x07, NUM_BOUT, command_events, true},
    {20, 0x67, NUM_COUNTER, obj_static_counters, false},
    {22, 0x07, NUM_COUNTER, counter_events, true},
    {30, 0x1F, NUM_ANALOG, obj_static_analog_inputs, false},
    {32, 0x1F, NUM_ANALOG, analog_events, true},
};

// The outstation's clock as one time and date object (g50v1, count 1): 10 bytes, or nothing.
void put_current_time(obj_writer& w) {
    if (!obj_fits(w, 10)) return;
    int32_t pos = w.pos + int32_t(obj_put_header(w.buf + w.pos, 50, 1, 0, 7, 0, 0, 1));
    put_u48(w.buf, &pos, uint64_t(now_ms()));
    w.pos = pos;
}

// The points of one header of a point object: each listed index on its own, or the range. Returns
// whether event objects were written; *iin gets PARAMETER_ERROR for points asked for that do not exist.
bool read_points(obj_writer& w, const app_request& q, const app_header& h, const read_object& o,
                 uint16_t* iin) {
    uint32_t written = 0;
    if (app_index_prefix(h.qualifier)) {
        for (uint16_t i = 0; i < h.objects; i++) {
            uint32_t index = q.objects[h.first + i].index;
            if (index >= o.points)
                *iin |= IIN_PARAMETER_ERROR;
            else
                written += o.encode(w, index, index, h.variation);
        }
        return o.events && written > 0;
    }
    if (app_start_stop(h.qualifier) && (h.start >= o.points || h.stop >= o.points))
        *iin |= IIN_PARAMETER_ERROR;
    uint32_t first = 0, last = 0;
    if (app_range(h, o.points, &first, &last)) written = o.encode(w, first, last, h.variation);
    return o.events && written > 0;
}

// Appends the objects that one request header asks for. True when event objects were written.
bool read_header(obj_writer& w, const app_request& q, const app_header& h, uint16_t* iin) {
    if (h.verdict == APP_HEADER_UNKNOWN) {
        *iin |= IIN_PARAMETER_ERROR;  // a qualifier that names no points
        return false;
    }
    for (const read_object& o : kReadObjects) {
        if (o.group != h.group) continue;
        if (h.variation > 6 || !(o.variations & (1u << h.variation))) break;
        return read_points(w, q, h, o, iin);
    }
    if (h.group == 50 && h.variation == 1) {
        put_current_time(w);
        return false;
    }
    if (h.group == 60 && h.variation == 1) {
        obj_static_sequence(w);
        return false;
    }
    if (h.group == 60 && h.variation >= 2 && h.variation <= 4)
        return obj_event_sequence(w, h.variation - 1u) > 0;
    *iin |= IIN_OBJECT_UNKNOWN;
    return false;
}

}  // namespace

int32_t app_read_objects(const app_request& q, uint8_t* out, bool* carries_events, uint16_t* iin) {
    *carries_events = false;
    *iin = 0;
    obj_writer w = obj_writer_of(out, OBJ_DATA_MAX);
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        // A header that runs past the request ends it; what came before is still answered.
        if (h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT) {
            *iin |= IIN_PARAMETER_ERROR;
            break;
        }
        if (read_header(w, q, h, iin)) *carries_events = true;
    }
    return w.pos;
}
