/*
 * Decodes object headers and control objects from a reader, and turns a header's qualifier into
 * point indexes. The qualifier's low four bits choose the range field, bits 4 to 6 the prefix
 * before each object. Parsing a header also takes the first object's prefix, so a caller walking
 * the objects starts with h.prefix and reads further prefixes from the second object on.
 */
#include "application/application.h"

// Reads an unsigned field of 0, 1, 2 or 4 bytes, zero-extended.
static uint32_t rd_width(reader& r, int width) {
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

// Fields that the qualifier does not call for keep the values h came in with.
int32_t obj_parse_header(reader& r, obj_header* h) {
    int32_t begin = r.pos;
    h->group = rd_u8(r);
    h->variation = rd_u8(r);
    h->qualifier = rd_u8(r);
    uint8_t range_code = h->qualifier & 0x0F;
    switch (range_code) {
        case 0:
        case 1:
        case 2: {
            int width = 1 << range_code;
            h->start = rd_width(r, width);
            h->stop = rd_width(r, width);
            break;
        }
        case 7:
        case 8:
        case 9:
            // Code 8 gives 1 << 1, a 2-byte count.
            h->count = rd_width(r, 1 << (range_code - 7));
            break;
        default:
            break;  // virtual addresses, all objects, undefined codes: no range field
    }
    if (obj_prefix_width(h->qualifier)) h->prefix = obj_parse_prefix(r, h->qualifier);
    return r.bad ? -1 : r.pos - begin;
}

int32_t obj_prefix_width(uint8_t qualifier) {
    static constexpr int32_t width[8] = {0, 1, 2, 4, 1, 2, 4, 0};
    return width[(qualifier >> 4) & 0x07];
}

bool obj_index_prefix(uint8_t qualifier) {
    // Codes 4 to 6 have a width too, but do not count as indexes.
    uint8_t code = (qualifier >> 4) & 0x07;
    return code >= 1 && code <= 3;
}

bool obj_indexed(const obj_header& h) {
    uint8_t range_code = h.qualifier & 0x0F;
    return obj_index_prefix(h.qualifier) && range_code >= 7 && range_code <= 9 && h.count > 0;
}

uint32_t obj_parse_prefix(reader& r, uint8_t qualifier) { return rd_width(r, obj_prefix_width(qualifier)); }

bool obj_range(const obj_header& h, uint32_t n, uint32_t* first, uint32_t* last) {
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2:
            // A stop past the last point is cut, a start past it refuses the range: with n = 5, 3
            // to 9 becomes 3 to 4.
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
            // Zero must leave here, since the unsigned count - 1 below would wrap.
            if (h.count == 0) return false;
            *first = 0;
            *last = (h.count < n ? h.count : n) - 1;
            return true;
        default:
            return false;
    }
}

int32_t obj_parse_crob(reader& r, crob* c) {
    // Checked before the first field, so a failure leaves c untouched.
    if (!need(r, CROB_SIZE)) return -1;
    c->control_code = rd_u8(r);
    c->count = rd_u8(r);
    c->on_time = rd_u32(r);
    c->off_time = rd_u32(r);
    c->status = rd_u8(r);
    return CROB_SIZE;
}

int32_t obj_parse_aob(reader& r, uint8_t variation) {
    int32_t size;
    switch (variation) {
        case 1:
            size = 5;
            break;  // 32-bit integer
        case 2:
            size = 3;
            break;  // 16-bit integer
        case 3:
            size = 5;
            break;  // 32-bit float
        case 4:
            size = 9;
            break;  // 64-bit float
        default:
            size = 1;
            break;  // status only
    }
    // Each size is the value plus one status byte; the value itself is skipped, not returned.
    return rd_skip(r, size) ? size : -1;
}
