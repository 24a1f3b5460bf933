// Application fragments that recur in the unit tests' tables, as the hex text the tables are written
// in. Each is one fragment with FIR and FIN set and the sequence number seq (0..15).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <initializer_list>
#include <string>

namespace messages_detail {
inline std::string hex_bytes(std::initializer_list<unsigned> values) {
    std::string out;
    char b[4];
    for (unsigned v : values) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", v & 0xFF);
        out += b;
    }
    return out;
}
}  // namespace messages_detail

// READ of class cls (0: every static point; 1..3: that class's events), qualifier 06: "C1 01 3C 01 06"
// for seq 1 and class 0.
inline std::string read_class(uint8_t seq, int cls) {
    return messages_detail::hex_bytes({0xC0u | seq, 0x01, 0x3C, 1u + unsigned(cls), 0x06});
}
// RESPONSE without objects with the IIN word iin (IIN1 in the low byte, as the daemon keeps it):
// "C1 81 10 00" for seq 1 and NEED_TIME.
inline std::string empty_response(uint8_t seq, uint16_t iin = 0) {
    return messages_detail::hex_bytes({0xC0u | seq, 0x81, iin & 0xFFu, unsigned(iin) >> 8});
}
// CONFIRM of a solicited response ("C4 00" for seq 4), or with UNS of an unsolicited one ("D4 00").
inline std::string app_confirm(uint8_t seq, bool unsolicited = false) {
    return messages_detail::hex_bytes({(unsolicited ? 0xD0u : 0xC0u) | seq, 0x00});
}
