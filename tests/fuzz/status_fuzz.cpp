// The text parsers of the status tool's and the GNSS receiver's output, on any text.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "device/device.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The low three bits choose the parser and the bits above them a variant of it; the rest of
    // the input is the text.
    const uint8_t how = data[0];
    // The text as the readers hold it: an exact, terminated copy.
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    // The terminator takes the place of the selector byte, so size bytes are enough; an input of
    // one byte gives an empty text.
    text[size - 1] = '\0';
    uint8_t flags = 0;
    gnss_fix fix{};
    int rc = 0;
    switch (how % 8) {
        case 0:
            (void)parse_signal_strength(text, &flags);
            break;
        case 1:
            (void)parse_wan_uptime(text, &flags);
            break;
        case 2:
            (void)parse_serial_number(text, &flags);
            break;
        case 3: {
            static const char* const keys[] = {"Serial Number", "Model", "WAN IP Interface", ""};
            // For example, 19 is case 3 (19 % 8) with key 19 >> 3 = 2, "WAN IP Interface".
            const char* v = status_find(text, keys[(how >> 3) % 4]);
            if (!v || strlen(v) >= 128) abort();
            break;
        }
        case 4:
            (void)parse_coordinate(text, (how & 8) ? 'S' : 'W');
            break;
        case 5:
            rc = gnss_parse_geoloc(text, &fix);
            break;
        case 6:
            rc = gnss_parse_gnss(text, &fix);
            break;
        default:
            rc = gnss_parse_stats(text, &fix);
            break;
    }
    // rc is still 0 after cases 0 to 4, which fill no fix, so the case number has to be tested
    // too.
    if (rc == 0 && how % 8 >= 5) {
        (void)gnss_position_value(&fix, 0, &flags);
        (void)gnss_position_value(&fix, 1, &flags);
    }
    if (flags > 1) abort();
    free(text);
    return 0;
}
