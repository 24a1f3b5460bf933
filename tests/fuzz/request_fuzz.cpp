// The request path as one: each request fragment is parsed into the request model (both ways, with and
// without object values) and checked, then handled by the application layer over a sequence of steps
// that share the layer's state: requests from the master, event reports from the worker through the
// unsolicited exchange, the passing of time (confirmation and selection time-outs, repeats, held READs)
// and changes of the point values. The first bytes of an input choose the settings, time
// synchronisation on or off among them.
#include <stdlib.h>
#include <string.h>

#include "application/application.h"
#include "tests/fuzz/app_layer.h"
#include "tests/fuzz/fuzz.h"

namespace {

app_request model;

// The parse stays inside the fragment: headers follow each other, every object lies within its header's
// extent, and only the last header may be cut.
void check_model(const uint8_t* req, int32_t len, bool with_data) {
    if (len < 2 || len > APP_REQUEST_MAX) return;
    uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(len)));
    memcpy(copy, req, size_t(len));
    app_parse_request(&model, copy, len, with_data);
    const app_request& q = model;
    int32_t at = 0;
    uint32_t objects = 0;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        const bool cut = h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT;
        if (h.offset != at || h.body < h.offset || h.end < h.body || h.end > q.length) abort();
        if (!cut && h.body < h.offset + 3) abort();
        if (cut && i + 1 != q.header_count) abort();
        if (h.first != objects || h.first + h.objects > q.object_count) abort();
        for (uint16_t j = 0; j < h.objects; j++) {
            const app_object& o = q.objects[h.first + j];
            if (o.offset < h.body || o.offset + o.size > h.end) abort();
        }
        objects += h.objects;
        at = h.end;
    }
    if (objects != q.object_count) abort();
    if (q.header_count > 0 && q.headers[q.header_count - 1].verdict != APP_HEADER_TRUNCATED &&
        q.headers[q.header_count - 1].verdict != APP_HEADER_SHORT && at != q.length)
        abort();
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pieces in = fuzz_app_start(data, size);
    uint8_t tag;
    const uint8_t* p;
    int32_t n;
    while (in.next_long(&tag, &p, &n, APP_REQUEST_MAX + 2)) {
        // Tags 0 and 1 (of 5) are request fragments (bits 3..4 of the tag: to this station or to a
        // broadcast address); 2, 3, 4 the other steps, in their order.
        if (tag % 5 < 2) {
            check_model(p, n, false);
            check_model(p, n, true);
            fuzz_app_handle(p, n, uint8_t((tag >> 3) & 3));
        } else {
            fuzz_app_step(fuzz_app_kind(tag % 5 - 2), tag >> 3, p, n);
        }
        fuzz_app_responses([](const uint8_t*, int32_t) {});
    }
    fuzz_app_end();
    return 0;
}
