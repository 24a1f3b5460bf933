// Link frames built for fixtures (tests that use them link qelvar_datalink).
#pragma once

#include "datalink/datalink.h"
#include "tests/support/support.h"

// Rewrites the header CRC (bytes 8, 9) so that a fixture can change one header field and stay valid.
inline bytes fix_header(bytes f) {
    uint16_t c = link_crc(f.data(), 8);
    f[8] = uint8_t(c);
    f[9] = uint8_t(c >> 8);
    return f;
}

// A frame with the given control and addresses around blocked user data (used as given).
inline bytes frame_of(uint8_t control, uint32_t dest, uint32_t src, const bytes& data) {
    bytes f(LINK_HEADER_SIZE + data.size());
    link_build_frame(f.data(), (control & LINK_PRM) != 0, (control & LINK_FCB) != 0,
                     (control & LINK_FCV) != 0, control & 0x0F, dest, src, data.data(), int32_t(data.size()));
    f[3] = control;  // keeps DIR as given
    return fix_header(f);
}
