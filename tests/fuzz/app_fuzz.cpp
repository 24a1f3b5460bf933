// The application request path over a sequence of steps that share the layer's state: requests from
// the master, event reports from the worker through the unsolicited exchange, the passing of time
// (confirmation time-outs, repeats, held READs) and changes of the point values. The first bytes of an
// input choose the settings, time synchronisation on or off among them.
#include "application/application.h"
#include "tests/fuzz/app_layer.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_app_start(data, size);
    const size_t skip = size < FUZZ_APP_SETTINGS ? size : FUZZ_APP_SETTINGS;
    fuzz_pieces in{data + skip, size - skip};
    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, APP_REQUEST_MAX + 2)) {
        // Tags 0 and 1 (of 5) are request fragments; 2, 3, 4 the other steps, in their order.
        if (tag % 5 < 2)
            fuzz_app_handle(p, n);
        else
            fuzz_app_step(fuzz_app_kind(tag % 5 - 2), tag >> 3, p, n);
        fuzz_app_responses([](const uint8_t*, int32_t) {});
    }
    fuzz_app_end();
    return 0;
}
