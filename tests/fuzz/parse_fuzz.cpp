// The request parsers and the walks over a request's objects, each on an exact copy of the object data
// so that a read past it is seen: header walks with their ranges and objects, the control walks
// (SELECT, OPERATE, DIRECT OPERATE), WRITE with time synchronisation on and off, READ and the
// unsolicited enable. The first byte picks the walk; every echo must fit the request it echoes.
#include <stdlib.h>
#include <string.h>

#include "application/application.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sources.h"

namespace {

uint32_t counters[STATS_COUNT];
module_settings settings;

void header_walk(const uint8_t* data, int32_t len, uint8_t how) {
    reader r = reader_of(data, len);
    while (rd_left(r) > 0) {
        obj_header h{};
        const int32_t before = r.pos;
        const int32_t used = obj_parse_header(r, &h);
        if (used < 0) {
            if (!r.bad) abort();
            return;
        }
        if (used < 3 || r.pos - before != used || r.pos > len) abort();
        // The point counts that the daemon asks about are never 0.
        for (uint32_t n : {1u, 2u, 5u, 0xFFFFFFFFu}) {
            uint32_t first = 0, last = 0;
            if (obj_range(h, n, &first, &last) && (first >= n || last >= n)) abort();
        }
        crob c;
        switch (how % 3) {
            case 0:
                (void)obj_parse_crob(r, &c);
                break;
            case 1:
                (void)obj_parse_aob(r, h.variation);
                break;
            default:
                (void)obj_parse_prefix(r, h.qualifier);
                break;
        }
        if (r.pos > len) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1 || size > size_t(APP_REQUEST_MAX) - 1) return 0;
    stats = counters;
    const uint8_t how = input[0];
    const int32_t len = int32_t(size - 1);
    uint8_t* data = static_cast<uint8_t*>(malloc(size_t(len)));
    if (len > 0) memcpy(data, input + 1, size_t(len));
    uint8_t* out = static_cast<uint8_t*>(malloc(OBJ_DATA_MAX));

    settings = module_settings{};
    settings.time_sync = (how >> 4) & 1;
    settings.sbo_timeout = 5;
    app_context.settings = &settings;
    object_ctrl.settings = &settings;
    fuzz_reset_store();
    uint16_t iin = 0;
    int32_t n = 0;
    switch (how & 0x0F) {
        case 0:
        case 1:
        case 2:
            header_walk(data, len, how & 0x0F);
            break;
        case 3:  // SELECT, then the OPERATE that matches it and a repeat of the SELECT
            n = obj_select(data, len, out, &iin, 1, 10);
            if (n > len) abort();
            n = obj_select(data, len, out, &iin, 1, 10);
            if (n > len) abort();
            n = obj_operate(data, len, out, &iin);
            break;
        case 4:
            n = obj_operate(data, len, out, &iin);
            break;
        case 5:
            n = obj_direct_operate(data, len, out, &iin);
            break;
        case 6:
            obj_record_time(1700000000000);
            n = obj_write(data, len, out, &iin);
            break;
        case 7: {
            bool events = false;
            n = obj_read(data, len, out, &events);
            if (n > OBJ_DATA_MAX) abort();
            n = 0;
            break;
        }
        default:
            n = obj_unsol_enable(data, len, how & 1);
            break;
    }
    if (n > len) abort();

    free(object_ctrl.select_request);
    object_ctrl.select_request = nullptr;
    object_ctrl.select_state = SELECT_IDLE;
    free(out);
    free(data);
    return 0;
}
