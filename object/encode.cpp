// Object encoders: static objects and event objects of the point store as DNP3 object data.
#include "object/object.h"

namespace {

enum value_form : uint8_t {
    VALUE_NONE,
    VALUE_32,
    VALUE_16_CUT,    // low 16 bits (counters)
    VALUE_16_CLAMP,  // nearest 16-bit limit, OVER_RANGE where there is a flag byte (analog inputs)
};

// The fields of one object after its index prefix. `size` is 0 for a variation that is not served.
struct layout {
    uint8_t size;
    bool flag;
    value_form value;
    bool time48;
    bool rel16;
};

constexpr layout NONE = {0, false, VALUE_NONE, false, false};

// Static ranges take the smallest qualifier, 0x00 with 8-bit start and stop: every kind's indexes fit.
constexpr uint32_t STATIC_RANGE = 0;
constexpr int32_t STATIC_HEADER = 5;
static_assert(NUM_BIN <= 256 && NUM_BOUT <= 256 && NUM_ANALOG <= 256 && NUM_COUNTER <= 256);
constexpr int32_t EVENT_HEADER = 4;  // qualifier 0x17 with an 8-bit count
constexpr int32_t CTO_SIZE = 10;     // g51 header with qualifier 0x07, count 1, and its 48-bit time
constexpr int64_t REL_TIME_MAX = 0xFFFF;
constexpr uint32_t MAX_VARIATION = 6;

// Layouts by variation (index 0 unused: variation 0 is replaced by the group's default first).
constexpr layout g1_layouts[MAX_VARIATION + 1] = {
    NONE, {1, false, VALUE_NONE, false, false}, {1, true, VALUE_NONE, false, false}};
constexpr layout g30_layouts[MAX_VARIATION + 1] = {
    NONE,
    {5, true, VALUE_32, false, false},
    {3, true, VALUE_16_CLAMP, false, false},
    {4, false, VALUE_32, false, false},
    {2, false, VALUE_16_CLAMP, false, false},
};
constexpr layout g20_layouts[MAX_VARIATION + 1] = {
    NONE, {5, true, VALUE_32, false, false},  {3, true, VALUE_16_CUT, false, false},  NONE,
    NONE, {4, false, VALUE_32, false, false}, {2, false, VALUE_16_CUT, false, false},
};
constexpr layout g2_layouts[MAX_VARIATION + 1] = {
    NONE,
    {2, true, VALUE_NONE, false, false},
    {8, true, VALUE_NONE, true, false},
    {4, true, VALUE_NONE, false, true},
};
constexpr layout g11_layouts[MAX_VARIATION + 1] = {
    NONE,
    {2, true, VALUE_NONE, false, false},
    {8, true, VALUE_NONE, true, false},
};
constexpr layout g32_layouts[MAX_VARIATION + 1] = {
    NONE,
    {6, true, VALUE_32, false, false},
    {4, true, VALUE_16_CLAMP, false, false},
    {12, true, VALUE_32, true, false},
    {10, true, VALUE_16_CLAMP, true, false},
};
constexpr layout g22_layouts[MAX_VARIATION + 1] = {
    NONE,
    {6, true, VALUE_32, false, false},
    {4, true, VALUE_16_CUT, false, false},
};

// A group as the encoders see it: its layouts, its default variation, whether its flag byte carries a
// binary state, and where its points sit in obj_class::member.
struct group_desc {
    uint8_t group;
    uint8_t default_variation;
    bool binary;
    const layout* layouts;
    uint32_t points;
    int member_base;
};

constexpr group_desc G1 = {1, 2, true, g1_layouts, NUM_BIN, OBJ_MEMBER_BIN};
constexpr group_desc G10 = {10, 2, true, g1_layouts, NUM_BOUT, OBJ_MEMBER_BOUT};
constexpr group_desc G30 = {30, 1, false, g30_layouts, NUM_ANALOG, OBJ_MEMBER_ANALOG};
constexpr group_desc G20 = {20, 1, false, g20_layouts, NUM_COUNTER, OBJ_MEMBER_COUNTER};
constexpr group_desc G2 = {2, 2, true, g2_layouts, NUM_BIN, OBJ_MEMBER_BIN};
constexpr group_desc G11 = {11, 2, true, g11_layouts, NUM_BOUT, OBJ_MEMBER_BOUT};
constexpr group_desc G13 = {13, 2, true, g11_layouts, NUM_BOUT, OBJ_MEMBER_BOUT};
constexpr group_desc G32 = {32, 3, false, g32_layouts, NUM_ANALOG, OBJ_MEMBER_ANALOG};
constexpr group_desc G22 = {22, 1, false, g22_layouts, NUM_COUNTER, OBJ_MEMBER_COUNTER};

// The variation actually written (0 means the default) and its layout; NONE when not served.
const layout& layout_of(const group_desc& g, uint32_t* variation) {
    if (*variation == 0) *variation = g.default_variation;
    return *variation <= MAX_VARIATION ? g.layouts[*variation] : NONE;
}

// The flag byte of an object: for binary points bit 7 carries the state.
uint8_t flag_byte(const group_desc& g, int32_t value, uint32_t flags) {
    if (g.binary && value != 0) return uint8_t((flags & 0x7F) | OBJ_STATE);
    return uint8_t(flags);
}

// rel is the object's time relative to its common time object (g2v3).
void put_object(uint8_t* buf, int32_t* pos, const group_desc& g, const layout& l, int32_t value,
                uint32_t flags, int64_t time, int64_t rel) {
    uint8_t flag = flag_byte(g, value, flags);
    int32_t v = value;
    if (l.value == VALUE_16_CLAMP && (v < INT16_MIN || v > INT16_MAX)) {
        v = v < INT16_MIN ? INT16_MIN : INT16_MAX;
        flag |= OBJ_OVER_RANGE;
    }
    if (l.flag) put_u8(buf, pos, flag);
    switch (l.value) {
        case VALUE_NONE:
            break;
        case VALUE_32:
            put_u32(buf, pos, uint32_t(v));
            break;
        case VALUE_16_CUT:
        case VALUE_16_CLAMP:
            put_u16(buf, pos, uint32_t(v) & 0xFFFF);
            break;
    }
    if (l.time48) put_u48(buf, pos, uint64_t(time) & 0xFFFFFFFFFFFFull);
    if (l.rel16) put_u16(buf, pos, uint32_t(rel) & 0xFFFF);
}

// Current value and flags of a point, copied under its lock.
struct snapshot {
    int32_t value;
    uint8_t flags;
};

template <typename P>
snapshot snap(P& p) {
    std::lock_guard<qv_mutex> g(p.lock);
    return snapshot{p.value, p.flags};
}

snapshot snap_point(const group_desc& g, uint32_t i) {
    switch (g.group) {
        case 1:
            return snap(input_values.bin_inputs[i]);
        case 10:
            return snap(input_values.bin_outputs[i]);
        case 30:
            return snap(input_values.analog_inputs[i]);
        default:
            return snap(input_values.counters[i]);
    }
}

// Points first..last within the group's points; false when none is selected.
bool clip_range(const group_desc& g, uint32_t first, uint32_t* last) {
    if (*last >= g.points) *last = g.points - 1;
    return first <= *last;
}

uint32_t encode_static(obj_writer& w, const group_desc& g, uint32_t first, uint32_t last,
                       uint32_t variation) {
    const layout& l = layout_of(g, &variation);
    if (w.full || l.size == 0 || !clip_range(g, first, &last)) return 0;
    int32_t start = w.pos;
    if (g.binary && variation == 1) {
        if (!obj_fits(w, STATIC_HEADER + 1)) return 0;
        uint32_t packed = 0;
        for (uint32_t k = 0; k <= last - first; k++)
            if (snap_point(g, first + k).value != 0) packed |= 1u << k;
        w.pos += int32_t(obj_put_header(w.buf + w.pos, g.group, variation, 0, STATIC_RANGE, first, last, 0));
        put_u8(w.buf, &w.pos, packed & 0xFF);
        return uint32_t(w.pos - start);
    }
    // Cut the range to the points that fit; a header without a point is not written.
    uint32_t room = w.cap - w.pos > STATIC_HEADER ? uint32_t(w.cap - w.pos - STATIC_HEADER) / l.size : 0;
    if (room == 0) {
        w.full = true;
        return 0;
    }
    if (last - first >= room) {
        last = first + room - 1;
        w.full = true;
    }
    w.pos += int32_t(obj_put_header(w.buf + w.pos, g.group, variation, 0, STATIC_RANGE, first, last, 0));
    for (uint32_t i = first; i <= last; i++) {
        snapshot s = snap_point(g, i);
        put_object(w.buf, &w.pos, g, l, s.value, s.flags, 0, 0);
    }
    return uint32_t(w.pos - start);
}

obj_buffer buffer_of(const group_desc& g, uint32_t i) {
    switch (g.group) {
        case 2:
            return obj_buffer_of(BUF_BIN, i);
        case 11:
            return obj_buffer_of(BUF_BOUT, i);
        case 13:
            return obj_buffer_of(BUF_COMMAND, i);
        case 32:
            return obj_buffer_of(BUF_ANALOG, i);
        default:
            return obj_buffer_of(BUF_COUNTER, i);
    }
}

bool is_member(uint32_t cls, int member) {
    obj_class& k = class_records[cls];
    std::lock_guard<qv_mutex> g(k.lock);
    return k.member[member] != 0;
}

// Number of events from j on that share event j's time as their common time: each of them within 0 to
// 65 535 ms after it (a clock set back ends the run too).
uint32_t run_length(const obj_event* events, uint32_t j, uint32_t n) {
    uint32_t k = j + 1;
    while (k < n && events[k].time >= events[j].time && events[k].time - events[j].time <= REL_TIME_MAX) k++;
    return k - j;
}

// Bytes that a point's n events take: one header, or for relative times a common time object and a
// header per run.
int32_t events_size(const layout& l, const obj_event* events, uint32_t n) {
    int32_t headers = EVENT_HEADER;
    if (l.rel16) {
        headers = 0;
        for (uint32_t j = 0; j < n; j += run_length(events, j, n)) headers += CTO_SIZE + EVENT_HEADER;
    }
    return headers + int32_t(n * l.size);
}

// Writes events [j, j + k) of point i under one header; relative times count from `common`.
void put_events(obj_writer& w, const group_desc& g, const layout& l, uint32_t variation, uint32_t i,
                const obj_event* events, uint32_t j, uint32_t k, int64_t common) {
    w.pos += int32_t(obj_put_header(w.buf + w.pos, g.group, variation, 1, 7, 0, 0, k));
    for (uint32_t m = j; m < j + k; m++) {
        const obj_event& e = events[m];
        put_u8(w.buf, &w.pos, i);
        put_object(w.buf, &w.pos, g, l, e.value, e.flags, e.time, e.time - common);
    }
}

uint32_t encode_events(obj_writer& w, const group_desc& g, uint32_t first, uint32_t last, uint32_t cls,
                       uint32_t variation) {
    const layout& l = layout_of(g, &variation);
    if (w.full || l.size == 0 || cls >= OBJ_CLASS_COUNT || !clip_range(g, first, &last)) return 0;
    int32_t start = w.pos;
    for (uint32_t i = first; i <= last; i++) {
        if (cls != 0 && !is_member(cls, g.member_base + int(i))) continue;
        obj_buffer b = buffer_of(g, i);
        std::lock_guard<qv_mutex> guard(*b.lock);
        uint32_t n = *b.count;
        if (n == 0) continue;
        if (!obj_fits(w, events_size(l, b.events, n))) break;
        if (!l.rel16) {
            put_events(w, g, l, variation, i, b.events, 0, n, 0);
        } else {
            // A master takes relative times only behind a common time object: without it the events
            // would be dropped, yet confirmed. Unsynchronised (g51v2) until the master sets the time.
            for (uint32_t j = 0, k; j < n; j += k) {
                k = run_length(b.events, j, n);
                int64_t common = b.events[j].time;
                w.pos += int32_t(obj_put_header(w.buf + w.pos, 51, need_time ? 2 : 1, 0, 7, 0, 0, 1));
                put_u48(w.buf, &w.pos, uint64_t(common) & 0xFFFFFFFFFFFFull);
                put_events(w, g, l, variation, i, b.events, j, k, common);
            }
        }
        obj_mark_sent(b, n);
    }
    return uint32_t(w.pos - start);
}

}  // namespace

bool obj_fits(obj_writer& w, int32_t n) {
    if (!w.full && n >= 0 && w.cap - w.pos >= n) return true;
    w.full = true;
    return false;
}

uint32_t obj_put_header(uint8_t* buf, uint32_t group, uint32_t variation, uint32_t prefix, uint32_t range,
                        uint32_t start, uint32_t stop, uint32_t count) {
    int32_t pos = 0;
    put_u8(buf, &pos, group);
    put_u8(buf, &pos, variation);
    put_u8(buf, &pos, (prefix * 16 + range) & 0xFF);
    switch (range) {
        case 0:
        case 3:
            put_u8(buf, &pos, start);
            put_u8(buf, &pos, stop);
            break;
        case 1:
        case 4:
            put_u16(buf, &pos, start);
            put_u16(buf, &pos, stop);
            break;
        case 2:
        case 5:
            put_u32(buf, &pos, start);
            put_u32(buf, &pos, stop);
            break;
        case 7:
            put_u8(buf, &pos, count);
            break;
        default:
            break;
    }
    return uint32_t(pos);
}

uint32_t obj_static_bin_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return encode_static(w, G1, first, last, variation);
}
uint32_t obj_static_bin_outputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return encode_static(w, G10, first, last, variation);
}
uint32_t obj_static_analog_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return encode_static(w, G30, first, last, variation);
}
uint32_t obj_static_counters(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation) {
    return encode_static(w, G20, first, last, variation);
}

uint32_t obj_events_bin_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                               uint32_t variation) {
    return encode_events(w, G2, first, last, cls, variation);
}
uint32_t obj_events_bin_outputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                uint32_t variation) {
    return encode_events(w, G11, first, last, cls, variation);
}
uint32_t obj_events_bin_commands(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                 uint32_t variation) {
    return encode_events(w, G13, first, last, cls, variation);
}
uint32_t obj_events_analog_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                  uint32_t variation) {
    return encode_events(w, G32, first, last, cls, variation);
}
uint32_t obj_events_counters(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls, uint32_t variation) {
    return encode_events(w, G22, first, last, cls, variation);
}

uint32_t obj_static_sequence(obj_writer& w) {
    uint32_t n = obj_static_bin_inputs(w, 0, NUM_BIN - 1, 2);
    n += obj_static_bin_outputs(w, 0, NUM_BOUT - 1, 2);
    n += obj_static_analog_inputs(w, 0, NUM_ANALOG - 1, 1);
    n += obj_static_counters(w, 0, NUM_COUNTER - 1, 1);
    if (!w.full) obj_end_overflow();
    return n;
}

uint32_t obj_event_sequence(obj_writer& w, uint32_t c) {
    if (c < 1 || c >= OBJ_CLASS_COUNT) return 0;
    uint32_t n = obj_events_bin_inputs(w, 0, NUM_BIN - 1, c, 2);
    n += obj_events_bin_outputs(w, 0, NUM_BOUT - 1, c, 2);
    n += obj_events_bin_commands(w, 0, NUM_BOUT - 1, c, 2);
    n += obj_events_analog_inputs(w, 0, NUM_ANALOG - 1, c, 3);
    n += obj_events_counters(w, 0, NUM_COUNTER - 1, c, 1);
    return n;
}
