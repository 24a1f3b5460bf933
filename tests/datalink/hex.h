// Hex-string fixtures for the link layer tests.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "datalink/datalink.h"

// "05 64 0A" -> bytes; spaces are ignored.
inline std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char ch : s)
        if (ch != ' ') digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const uint8_t* p, int32_t n) {
    std::string out;
    char b[4];
    for (int32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), int32_t(v.size())); }

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rewrites the header CRC (bytes 8, 9) so that a fixture can change one header field and stay valid.
inline std::vector<uint8_t> fix_header(std::vector<uint8_t> f) {
    uint16_t c = link_crc(f.data(), 8);
    f[8] = uint8_t(c);
    f[9] = uint8_t(c >> 8);
    return f;
}

// A frame with the given control and addresses around blocked user data (used as given).
inline std::vector<uint8_t> frame_of(uint8_t control, uint32_t dest, uint32_t src,
                                     const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f(LINK_HEADER_SIZE + data.size());
    link_build_frame(f.data(), (control & LINK_PRM) != 0, (control & LINK_FCB) != 0,
                     (control & LINK_FCV) != 0, control & 0x0F, dest, src, data.data(), int32_t(data.size()));
    f[3] = control;  // keeps DIR as given
    return fix_header(f);
}
