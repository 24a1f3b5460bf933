// The request model: one bounded parse of a fragment's object headers and objects.
#include "application/application.h"

namespace {

// Object sizes that the parse knows: a number of bytes, or one of these.
constexpr int32_t SIZE_UNKNOWN = -1;
constexpr int32_t SIZE_PACKED = -2;    // one bit per point, packed into the bytes after the header
constexpr int32_t SIZE_PREFIXED = -3;  // each object's size prefix gives its size

// Size of one object that a WRITE or control request carries. Group 12 variations 1 and 2 (the control
// relay and pattern control blocks) share the 11-byte layout.
int32_t object_size(uint8_t group, uint8_t variation) {
    switch (group) {
        case 10:
        case 80:
            return variation == 1 ? SIZE_PACKED : variation == 2 && group == 10 ? 1 : SIZE_UNKNOWN;
        case 12:
            return variation == 1 || variation == 2 ? 11 : SIZE_UNKNOWN;
        case 41: {
            static constexpr int32_t sizes[5] = {SIZE_UNKNOWN, 5, 3, 5, 9};  // value, then status
            return variation >= 1 && variation <= 4 ? sizes[variation] : SIZE_UNKNOWN;
        }
        case 50: {
            static constexpr int32_t sizes[5] = {SIZE_UNKNOWN, 6, 10, 6, 11};
            return variation >= 1 && variation <= 4 ? sizes[variation] : SIZE_UNKNOWN;
        }
        default:
            return SIZE_UNKNOWN;
    }
}

// Reads an unsigned field of 1, 2 or 4 bytes, zero-extended.
uint32_t rd_width(reader& r, int32_t width) {
    switch (width) {
        case 1:
            return rd_u8(r);
        case 2:
            return rd_u16(r);
        case 4:
            return rd_u32(r);
        default:
            return 0;
    }
}

// Width of the prefix code's field: index prefixes 1..3, object-size prefixes 4..6; 7 is reserved.
int32_t prefix_width(uint8_t qualifier) {
    static constexpr int32_t width[8] = {0, 1, 2, 4, 1, 2, 4, 0};
    return width[(qualifier >> 4) & 0x07];
}

// Reads the range field. Returns the number of objects the header announces (a count can announce
// 2^32 - 1, a range 2^32), or -1 when the range code defines no number of objects.
int64_t read_range(reader& r, app_header& h) {
    uint8_t code = h.qualifier & 0x0F;
    switch (code) {
        case 0:
        case 1:
        case 2: {
            int32_t width = 1 << code;
            h.start = rd_width(r, width);
            h.stop = rd_width(r, width);
            return h.stop >= h.start ? int64_t(h.stop) - h.start + 1 : 0;
        }
        case 6:
            return 0;  // all objects: nothing follows
        case 7:
        case 8:
        case 9:
            h.count = rd_width(r, 1 << (code - 7));
            return h.count;
        default:
            return -1;  // virtual addresses and undefined codes
    }
}

// Records the n objects of h, each with its prefix and then `size` bytes (SIZE_PREFIXED: as its prefix
// says). Stops at the first object that does not fit; returns false then.
bool read_objects(reader& r, app_request* q, app_header& h, int64_t n, int32_t size) {
    const int32_t width = prefix_width(h.qualifier);
    const bool indexed = app_index_prefix(h.qualifier);
    for (int64_t i = 0; i < n; i++) {
        uint32_t prefix = rd_width(r, width);
        int32_t bytes = size >= 0 ? size : int32_t(prefix);
        if (r.bad || !rd_skip(r, bytes) || q->object_count >= APP_OBJECTS_MAX) return false;
        uint32_t index = indexed ? prefix : app_start_stop(h.qualifier) ? h.start + uint32_t(i) : uint32_t(i);
        q->objects[q->object_count++] = app_object{index, uint16_t(r.pos - bytes), uint16_t(bytes)};
        h.objects++;
        h.end = uint16_t(r.pos);
    }
    return true;
}

void parse_header(reader& r, app_request* q, app_header& h, bool with_data, bool lookahead);

// True when a header that parses whole (or nothing) starts at pos of the object data.
bool header_fits_at(const uint8_t* data, int32_t len, int32_t pos) {
    if (pos >= len) return pos == len;
    // Its objects only; one parse at a time, the request thread's.
    QV_PAGE_ALIGNED static app_request scratch;
    scratch.object_count = 0;
    reader r = reader_of(data, len);
    r.pos = pos;
    app_header h;
    parse_header(r, &scratch, h, true, true);
    return h.verdict == APP_HEADER_OK;
}

// The one object of a g10 header with an index prefix: its index and then its value, or its index alone
// (the short form, which switches the output on). Alone when nothing follows the index, or when the
// byte after it does not make a value after which a whole header follows while the index alone does
// (one header looked ahead; not in a look-ahead itself).
void read_output_object(reader& r, app_request* q, app_header& h, bool lookahead) {
    uint32_t index = rd_width(r, prefix_width(h.qualifier));
    if (r.bad || q->object_count >= APP_OBJECTS_MAX) {
        h.verdict = APP_HEADER_SHORT;
        return;
    }
    const int32_t p = r.pos;
    bool value =
        rd_left(r) > 0 && (lookahead || header_fits_at(r.p, r.len, p + 1) || !header_fits_at(r.p, r.len, p));
    if (value) (void)rd_skip(r, 1);
    q->objects[q->object_count++] = app_object{index, uint16_t(p), uint16_t(value ? 1 : 0)};
    h.objects = 1;
    h.end = uint16_t(r.pos);
}

// Parses one header at r's position into h and its objects into q.
void parse_header(reader& r, app_request* q, app_header& h, bool with_data, bool lookahead) {
    h = app_header{};
    h.offset = uint16_t(r.pos);
    h.first = q->object_count;
    h.group = rd_u8(r);
    h.variation = rd_u8(r);
    h.qualifier = rd_u8(r);
    int64_t n = r.bad ? 0 : read_range(r, h);
    h.body = h.end = uint16_t(r.pos);
    if (r.bad) {
        h.verdict = APP_HEADER_TRUNCATED;
        return;
    }
    const uint8_t prefix_code = (h.qualifier >> 4) & 0x07;
    if (n < 0 || prefix_code == 7) {
        h.verdict = APP_HEADER_UNKNOWN;
        return;
    }
    int32_t size = 0;  // a READ's objects are their index prefixes alone
    if (prefix_code >= 4) {
        size = with_data ? SIZE_PREFIXED : SIZE_UNKNOWN;
    } else if (with_data) {
        size = object_size(h.group, h.variation);
        if (size == SIZE_PACKED && prefix_code == 0) {
            // The bits of n points, in whole bytes. n is at most 2^32, so the sum cannot overflow.
            int64_t bytes = (n + 7) / 8;
            if (bytes > rd_left(r)) {
                h.verdict = APP_HEADER_SHORT;
                return;
            }
            (void)rd_skip(r, int32_t(bytes));
            h.end = uint16_t(r.pos);
            return;
        }
        if (size == SIZE_PACKED) size = 1;  // an indexed bit is sent in a byte of its own
        if (h.group == 10 && size == 1 && prefix_code >= 1 && prefix_code <= 3 && n == 1) {
            read_output_object(r, q, h, lookahead);
            return;
        }
    } else if (prefix_code == 0) {
        return;  // a range or count of points, no bytes behind it
    }
    if (size == SIZE_UNKNOWN) {
        if (n > 0) h.verdict = APP_HEADER_UNKNOWN;
        return;
    }
    if (!read_objects(r, q, h, n, size)) h.verdict = APP_HEADER_SHORT;
}

}  // namespace

void app_parse_request(app_request* q, const uint8_t* fragment, int32_t len, bool with_data) {
    q->control = fragment[0];
    q->function = fragment[1];
    q->data = fragment + 2;
    q->length = len - 2;
    q->header_count = 0;
    q->object_count = 0;
    reader r = reader_of(q->data, q->length);
    while (rd_left(r) > 0 && q->header_count < APP_HEADERS_MAX) {
        app_header& h = q->headers[q->header_count++];
        parse_header(r, q, h, with_data, false);
        if (h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT) return;
        // The reader stands after the header's objects; an unknown header was taken alone.
        r.pos = h.end;
    }
}

bool app_index_prefix(uint8_t qualifier) {
    uint8_t code = (qualifier >> 4) & 0x07;
    return code >= 1 && code <= 3;
}

bool app_start_stop(uint8_t qualifier) { return (qualifier & 0x0F) <= 2; }

bool app_range(const app_header& h, uint32_t n, uint32_t* first, uint32_t* last) {
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2:
            if (h.start >= n) return false;
            *first = h.start;
            *last = h.stop < n ? h.stop : n - 1;
            return true;
        case 6:
            *first = 0;
            *last = n - 1;
            return true;
        case 7:
        case 8:
        case 9:
            if (h.count == 0) return false;
            *first = 0;
            *last = (h.count < n ? h.count : n) - 1;
            return true;
        default:
            return false;
    }
}

crob app_crob(const app_request& q, const app_object& o) {
    reader r = reader_of(q.data + o.offset, o.size);
    crob c{};
    c.control_code = rd_u8(r);
    c.count = rd_u8(r);
    c.on_time = rd_u32(r);
    c.off_time = rd_u32(r);
    c.status = rd_u8(r);
    return c;
}
