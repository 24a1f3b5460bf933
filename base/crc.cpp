#include "base/base.h"

namespace {

// Entry i: the byte i put through eight shift steps of the reflected polynomial 0xA6BC.
constexpr uint16_t crc_entry(uint16_t i) {
    uint16_t r = i;
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? uint16_t((r >> 1) ^ 0xA6BC) : uint16_t(r >> 1);
    return r;
}

}  // namespace

#define CRC4(i) crc_entry(i), crc_entry(i + 1), crc_entry(i + 2), crc_entry(i + 3)
#define CRC16(i) CRC4(i), CRC4(i + 4), CRC4(i + 8), CRC4(i + 12)
#define CRC64(i) CRC16(i), CRC16(i + 16), CRC16(i + 32), CRC16(i + 48)
constexpr uint16_t crcTable[256] = {CRC64(0), CRC64(64), CRC64(128), CRC64(192)};
#undef CRC64
#undef CRC16
#undef CRC4

static_assert(crcTable[0] == 0x0000);
static_assert(crcTable[1] == 0x365E);
static_assert(crcTable[128] == 0xA6BC);
static_assert(crcTable[255] == 0x1235);

uint16_t link_crc(const uint8_t* p, int32_t len) {
    uint32_t r = 0;
    for (int32_t i = 0; i < len; i++) r = crcTable[(p[i] ^ r) & 0xFF] ^ (r >> 8);
    return uint16_t(~r);
}

bool link_crc_ok(const uint8_t* p, int32_t n) {
    return link_crc(p, n - 2) == uint16_t(p[n - 2] | (p[n - 1] << 8));
}
