// Application layer of the master: request builders and the decoder of the outstation's messages.
#include <cstdio>
#include <stdexcept>

#include "master/master.h"

namespace master {

Fragment::Fragment(uint8_t function, uint8_t seq)
    : bytes_{static_cast<uint8_t>(0xC0 | (seq & 0x0F)), function} {}

Fragment& Fragment::con(bool on) {
    bytes_[0] = static_cast<uint8_t>(on ? bytes_[0] | 0x20 : bytes_[0] & ~0x20);
    return *this;
}
Fragment& Fragment::uns(bool on) {
    bytes_[0] = static_cast<uint8_t>(on ? bytes_[0] | 0x10 : bytes_[0] & ~0x10);
    return *this;
}
Fragment& Fragment::fir(bool on) {
    bytes_[0] = static_cast<uint8_t>(on ? bytes_[0] | 0x80 : bytes_[0] & ~0x80);
    return *this;
}
Fragment& Fragment::fin(bool on) {
    bytes_[0] = static_cast<uint8_t>(on ? bytes_[0] | 0x40 : bytes_[0] & ~0x40);
    return *this;
}

Fragment& Fragment::u8(uint32_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    return *this;
}
Fragment& Fragment::u16(uint32_t v) { return u8(v).u8(v >> 8); }
Fragment& Fragment::u32(uint32_t v) { return u16(v).u16(v >> 16); }
Fragment& Fragment::u48(uint64_t v) {
    return u32(static_cast<uint32_t>(v)).u16(static_cast<uint32_t>(v >> 32));
}
Fragment& Fragment::raw(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

Fragment& Fragment::header(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t a, uint32_t b) {
    u8(group).u8(variation).u8(qualifier);
    switch (qualifier & 0x0F) {
        case 0:
            return u8(a).u8(b);
        case 1:
            return u16(a).u16(b);
        case 2:
            return u32(a).u32(b);
        case 7:
            return u8(a);
        case 8:
            return u16(a);
        case 9:
            return u32(a);
        default:
            return *this;
    }
}

namespace {

bytes class_request(uint8_t function, std::initializer_list<int> classes) {
    Fragment f(function);
    for (int c : classes) f.header(60, static_cast<uint8_t>(c + 1), 0x06);
    return f;
}

}  // namespace

bytes read_class(std::initializer_list<int> classes) { return class_request(READ, classes); }
bytes enable_unsolicited(std::initializer_list<int> classes) {
    return class_request(ENABLE_UNSOLICITED, classes);
}
bytes disable_unsolicited(std::initializer_list<int> classes) {
    return class_request(DISABLE_UNSOLICITED, classes);
}

bytes read_objects(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t a, uint32_t b) {
    return Fragment(READ).header(group, variation, qualifier, a, b);
}

bytes confirm(uint8_t seq, bool uns) { return Fragment(CONFIRM, seq).uns(uns); }
bytes write_time(uint64_t ms) { return Fragment(WRITE).header(50, 1, 0x07, 1).u48(ms); }
bytes write_time_last_recorded(uint64_t ms) { return Fragment(WRITE).header(50, 3, 0x07, 1).u48(ms); }
bytes write_iin_clear(uint8_t bit) { return Fragment(WRITE).header(80, 1, 0x00, bit, bit).u8(0); }
bytes delay_measure() { return Fragment(DELAY_MEASURE); }
bytes record_current_time() { return Fragment(RECORD_CURRENT_TIME); }

bytes control(uint8_t function, const std::vector<Crob>& crobs, uint8_t qualifier, bool one_header) {
    if (qualifier != 0x17 && qualifier != 0x28)
        throw std::runtime_error("control: qualifier not 0x17 or 0x28");
    Fragment f(function);
    if (one_header) f.header(12, 1, qualifier, static_cast<uint32_t>(crobs.size()));
    for (const Crob& c : crobs) {
        if (!one_header) f.header(12, 1, qualifier, 1);
        if (qualifier == 0x17)
            f.u8(c.index);
        else
            f.u16(c.index);
        f.u8(c.code).u8(c.count).u32(c.on_ms).u32(c.off_ms).u8(c.status);
    }
    return f;
}

bytes request(uint8_t function, std::span<const uint8_t> objects) { return Fragment(function).raw(objects); }

bytes with_seq(bytes fragment, uint8_t seq) {
    if (fragment.empty()) throw std::runtime_error("with_seq: empty fragment");
    fragment[0] = static_cast<uint8_t>((fragment[0] & 0xF0) | (seq & 0x0F));
    return fragment;
}

// ---- Decoding ----

namespace {

// Fields of an object after its prefix, in wire order.
enum field : uint8_t {
    BFLAG,    // flag byte with the state in bit 7
    CSTATUS,  // g13: commanded state in bit 7, control status in bits 0..6
    FLAG,     // quality flags
    U16,
    U32,
    S16,
    S32,
    T48,  // absolute time
    R16,  // relative time
    CROB,
};

struct layout {
    uint8_t group, variation;
    bool packed;  // one bit per object, the bits of all objects in ceil(n / 8) bytes
    std::vector<field> fields;
};

const std::vector<layout>& layouts() {
    static const std::vector<layout> table = {
        {1, 1, true, {}},
        {1, 2, false, {BFLAG}},
        {2, 1, false, {BFLAG}},
        {2, 2, false, {BFLAG, T48}},
        {2, 3, false, {BFLAG, R16}},
        {10, 1, true, {}},
        {10, 2, false, {BFLAG}},
        {11, 1, false, {BFLAG}},
        {11, 2, false, {BFLAG, T48}},
        {12, 1, false, {CROB}},
        {13, 1, false, {CSTATUS}},
        {13, 2, false, {CSTATUS, T48}},
        {20, 1, false, {FLAG, U32}},
        {20, 2, false, {FLAG, U16}},
        {20, 5, false, {U32}},
        {20, 6, false, {U16}},
        {22, 1, false, {FLAG, U32}},
        {22, 2, false, {FLAG, U16}},
        {22, 5, false, {FLAG, U32, T48}},
        {22, 6, false, {FLAG, U16, T48}},
        {30, 1, false, {FLAG, S32}},
        {30, 2, false, {FLAG, S16}},
        {30, 3, false, {S32}},
        {30, 4, false, {S16}},
        {32, 1, false, {FLAG, S32}},
        {32, 2, false, {FLAG, S16}},
        {32, 3, false, {FLAG, S32, T48}},
        {32, 4, false, {FLAG, S16, T48}},
        {50, 1, false, {T48}},
        {50, 3, false, {T48}},
        {51, 1, false, {T48}},
        {51, 2, false, {T48}},
        {52, 1, false, {U16}},
        {52, 2, false, {U16}},
    };
    return table;
}

const layout* find_layout(uint8_t group, uint8_t variation) {
    for (const layout& l : layouts())
        if (l.group == group && l.variation == variation) return &l;
    return nullptr;
}

size_t field_size(field f) {
    switch (f) {
        case BFLAG:
        case CSTATUS:
        case FLAG:
            return 1;
        case U16:
        case S16:
        case R16:
            return 2;
        case U32:
        case S32:
            return 4;
        case T48:
            return 6;
        case CROB:
            return 11;
    }
    return 0;
}

// Bounded little-endian reader over the fragment; every shortfall is an error naming the offset.
struct cursor {
    std::span<const uint8_t> data;
    size_t pos = 0;

    size_t left() const { return data.size() - pos; }
    // 64 bits: a count times an object size passes 32 bits (a 32-bit size_t would wrap to a small need).
    void need(uint64_t n, const std::string& what) const {
        if (left() < n)
            throw std::runtime_error(what + ": needs " + std::to_string(n) + " bytes at offset " +
                                     std::to_string(pos) + ", " + std::to_string(left()) + " left in " +
                                     to_hex(data));
    }
    uint64_t get(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{data[pos + i]} << (8 * i);
        pos += n;
        return v;
    }
};

void decode_fields(cursor& c, const layout& l, Object& o) {
    for (field f : l.fields) {
        switch (f) {
            case BFLAG:
                o.flags = static_cast<uint8_t>(c.get(1));
                o.value = o.flags >> 7;
                break;
            case CSTATUS:
                o.flags = static_cast<uint8_t>(c.get(1));
                o.value = o.flags >> 7;
                o.status = o.flags & 0x7F;
                break;
            case FLAG:
                o.flags = static_cast<uint8_t>(c.get(1));
                break;
            case U16:
                o.value = static_cast<int64_t>(c.get(2));
                break;
            case U32:
                o.value = static_cast<int64_t>(c.get(4));
                break;
            case S16:
                o.value = static_cast<int16_t>(c.get(2));
                break;
            case S32:
                o.value = static_cast<int32_t>(c.get(4));
                break;
            case T48:
            case R16:
                o.time = c.get(field_size(f));
                break;
            case CROB:
                o.crob.index = o.index;
                o.crob.code = static_cast<uint8_t>(c.get(1));
                o.crob.count = static_cast<uint8_t>(c.get(1));
                o.crob.on_ms = static_cast<uint32_t>(c.get(4));
                o.crob.off_ms = static_cast<uint32_t>(c.get(4));
                o.crob.status = static_cast<uint8_t>(c.get(1));
                o.status = o.crob.status;
                break;
        }
    }
}

std::string gv(uint8_t group, uint8_t variation) {
    return "g" + std::to_string(group) + "v" + std::to_string(variation);
}

// One object header and its objects.
void decode_header(cursor& c, Response& r) {
    c.need(3, "object header");
    ObjectHeader h;
    h.group = static_cast<uint8_t>(c.get(1));
    h.variation = static_cast<uint8_t>(c.get(1));
    h.qualifier = static_cast<uint8_t>(c.get(1));
    h.first = r.objects.size();
    std::string name = gv(h.group, h.variation) + " qualifier " + to_hex(std::span(&h.qualifier, 1));
    size_t prefix = 0;
    switch (h.qualifier >> 4) {
        case 0:
            break;
        case 1:
            prefix = 1;
            break;
        case 2:
            prefix = 2;
            break;
        case 3:
            prefix = 4;
            break;
        default:
            throw std::runtime_error(name + ": unsupported prefix code");
    }
    uint64_t n = 0;  // 64 bits: a 32-bit range 0..0xFFFFFFFF holds 2^32 objects
    bool ranged = false;
    switch (h.qualifier & 0x0F) {
        case 0:
        case 1:
        case 2: {
            size_t w = size_t{1} << (h.qualifier & 0x0F);
            c.need(2 * w, name + " range");
            h.start = static_cast<uint32_t>(c.get(w));
            h.stop = static_cast<uint32_t>(c.get(w));
            n = h.stop >= h.start ? uint64_t{h.stop} - h.start + 1 : 0;
            ranged = true;
            break;
        }
        case 6:
            break;
        case 7:
        case 8:
        case 9: {
            size_t w = size_t{1} << ((h.qualifier & 0x0F) - 7);
            c.need(w, name + " count");
            n = c.get(w);
            break;
        }
        default:
            throw std::runtime_error(name + ": unsupported range code");
    }
    if (ranged && prefix) throw std::runtime_error(name + ": index prefix with a range");

    const layout* l = find_layout(h.group, h.variation);
    if (!l) {
        // The size of an unknown object is unknown: acceptable only when nothing follows.
        if (c.left() != 0) throw std::runtime_error(name + ": unknown object with bytes after it");
        h.decoded = false;
        h.count = static_cast<uint32_t>(n);
        r.headers.push_back(h);
        return;
    }
    if (l->packed) {
        if (prefix) throw std::runtime_error(name + ": packed objects with an index prefix");
        c.need((n + 7) / 8, name + " packed objects");
        const size_t octets = static_cast<size_t>((n + 7) / 8);  // within the fragment: checked above
        size_t base = c.pos;
        for (uint64_t k = 0; k < n; ++k) {
            Object o{h.group, h.variation, static_cast<uint32_t>(h.start + k)};
            o.value = c.data[base + static_cast<size_t>(k / 8)] >> (k % 8) & 1;
            r.objects.push_back(o);
        }
        c.pos = base + octets;
    } else {
        size_t size = prefix;
        for (field f : l->fields) size += field_size(f);
        c.need(n * size, name + " " + std::to_string(n) + " objects");
        for (uint64_t k = 0; k < n; ++k) {
            Object o{h.group, h.variation, static_cast<uint32_t>(h.start + k)};
            if (prefix) o.index = static_cast<uint32_t>(c.get(prefix));
            decode_fields(c, *l, o);
            r.objects.push_back(o);
        }
    }
    h.count = static_cast<uint32_t>(n);
    r.headers.push_back(h);
}

}  // namespace

std::vector<Object> Response::of(uint8_t group) const {
    std::vector<Object> out;
    for (const Object& o : objects)
        if (o.group == group) out.push_back(o);
    return out;
}

Response parse_response(std::span<const uint8_t> fragment) {
    Response r;
    r.raw.assign(fragment.begin(), fragment.end());
    cursor c{fragment};
    c.need(4, "application header");
    r.control = static_cast<uint8_t>(c.get(1));
    r.function = static_cast<uint8_t>(c.get(1));
    r.iin = static_cast<uint16_t>(c.get(2));
    while (c.left() > 0) decode_header(c, r);
    return r;
}

std::string describe(const Object& o) {
    char text[160];
    int n = std::snprintf(text, sizeof text, "g%uv%u i%u f%02X v%lld", o.group, o.variation, o.index, o.flags,
                          static_cast<long long>(o.value));
    if (o.time)
        n += std::snprintf(text + n, sizeof text - n, " t%llX", static_cast<unsigned long long>(o.time));
    if (o.status) n += std::snprintf(text + n, sizeof text - n, " s%u", o.status);
    if (o.group == 12)
        std::snprintf(text + n, sizeof text - n, " code%02X count%u on%u off%u", o.crob.code, o.crob.count,
                      o.crob.on_ms, o.crob.off_ms);
    return text;
}

}  // namespace master
