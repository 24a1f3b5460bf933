/*
 * Drives the application layer in one thread, with pipes and simulated clocks in place of its
 * descriptors and real time. fuzz_app_start must come first: it builds the settings, empties the
 * layer, store and pipes, and sets the clocks. Requests and steps then act on the shared
 * app_context, and what the layer writes waits in the responses pipe until fuzz_app_responses
 * takes it.
 */
#include "tests/fuzz/app_layer.h"

#include <stdlib.h>
#include <string.h>

#include "application/application.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sources.h"

namespace {

uint32_t counters[STATS_COUNT];
module_settings settings;
fuzz_pipe responses, reports;
const char* const class_texts[4] = {"", "1", "2", "3"};
// Simulated time, in milliseconds here and in seconds for now; it moves only in a FUZZ_APP_TIME
// step.
int64_t wall_ms;
int32_t now;

int64_t clock_ms() { return wall_ms; }

uint8_t at(const uint8_t* p, size_t n, size_t i) { return i < n ? p[i] : 0; }

// Flags (time synchronisation, held events, points disabled), time-outs and repeat counts, the class
// thresholds, and two bits of class per point.
void configure(const uint8_t* p, size_t n) {
    settings = module_settings{};
    const uint8_t flags = at(p, n, 0);
    settings.time_sync = flags & 1;
    settings.hold_events = (flags >> 1) & 1;
    settings.confirm_timeout = at(p, n, 1) & 3;
    settings.resend_delay = (at(p, n, 1) >> 2) & 3;
    settings.resend_limit = (at(p, n, 1) >> 4) & 7;
    settings.sbo_timeout = at(p, n, 2) & 7;
    // Class c takes bits 2c and 2c + 1, leaving bits 0 and 1 unused: 0xE4 gives 1, 2 and 3.
    for (int c = 1; c <= 3; c++) settings.class_events[c] = (at(p, n, 3) >> (2 * c)) & 3;
    const uint32_t classes = uint32_t(at(p, n, 4)) | uint32_t(at(p, n, 5)) << 8 |
                             uint32_t(at(p, n, 6)) << 16 | uint32_t(at(p, n, 7)) << 24;
    const uint32_t enabled = (flags & 4) ? 0 : 1;
    int i = 0;
    // The index i runs on through the four loops below, so their order decides which bits a point
    // gets. The 32 bits serve 16 points; a further one would shift by 32 or more, which is
    // undefined.
    auto next_class = [&]() { return const_cast<char*>(class_texts[(classes >> (2 * i++)) & 3]); };
    for (auto& b : settings.bin) b = settings_bin{enabled, next_class()};
    for (auto& b : settings.bout) b = settings_bout{enabled, next_class(), 1};
    for (auto& a : settings.analog) a = settings_analog{enabled, next_class(), 0, 100, 2};
    for (auto& k : settings.counter) k = settings_counter{enabled, 3, next_class()};
}

void reset_layer() {
    struct app_context& c = app_context;
    // Freed before the clearing below, which would lose the pointers.
    free(c.unsol_data);
    free(c.held_request);
    free(c.select_request);
    c = {};  // every field zero, every lock unlocked
    c.settings = &settings;
    // The clearing left 0 here, which is a valid descriptor; -1 is none.
    c.request_fd = -1;
    c.unsol_fd = -1;
    c.response_fd = responses.wr;
    need_time = true;
    device_restart = true;
    reports_held = true;
    recorded_time = 0;
    recorded_time_valid = 0;
    object_ctrl.settings = &settings;
    object_ctrl.report_fd = reports.wr;
}

// What the unsolicited thread does with the worker's reports: takes one only while the exchange is idle.
void pass_reports() {
    // A nonzero return means the exchange is busy; the reports stay in the pipe for a later step.
    if (app_unsol_step(&app_context, now)) return;
    uint8_t report[OBJ_DATA_MAX + 2];
    int32_t n = unit_read(reports.rd, report, int32_t(sizeof report));
    if (n > 0) app_unsol_report(&app_context, report, n, now);
}

}  // namespace

fuzz_pieces fuzz_app_start(const uint8_t* p, size_t n) {
    stats = counters;
    configure(p, n);
    fuzz_reset_store();
    reset_layer();
    // The pipes outlive an input, so leftovers of the previous one are dropped here.
    fuzz_drain(reports.rd, UNIT_MAX);
    fuzz_drain(responses.rd, UNIT_MAX);
    // Set before obj_refresh_start, which is handed clock_ms.
    wall_ms = 1700000000000;
    now = 100;
    obj_store_init(&settings);
    obj_refresh_start(clock_ms);
    const size_t skip = n < FUZZ_APP_SETTINGS ? n : FUZZ_APP_SETTINGS;
    return fuzz_pieces{p + skip, n - skip};
}

void fuzz_app_end() { reset_layer(); }

void fuzz_app_handle(const uint8_t* req, int32_t len, uint8_t destination) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(len) + 1));
    if (len > 0) memcpy(copy, req, size_t(len));
    // The copy is freed right after the call, so the layer must make its own of anything it keeps.
    app_handle_request(&app_context, copy, len, now, wall_ms, destination);
    free(copy);
}

void fuzz_app_step(fuzz_app_kind kind, int32_t seconds, const uint8_t* p, int32_t n) {
    switch (kind) {
        case FUZZ_APP_TIME: {  // the request thread's and the unsolicited thread's time-outs
            now += seconds;
            // With 3 seconds and a first byte of 250, now gains 3 and wall_ms 3250. Both clocks
            // move before the time-outs are checked, so these see the new time.
            wall_ms += int64_t(seconds) * 1000 + (n > 0 ? p[0] : 0);
            app_confirm_timeout(&app_context, now);
            app_select_timeout(&app_context, now);
            pass_reports();
            uint8_t held[APP_REQUEST_MAX];
            // Taken after the time-outs and reports, which may have ended the wait, then handled
            // like a new request.
            int32_t h = app_take_held_read(&app_context, held);
            if (h > 0) fuzz_app_handle(held, h);
            break;
        }
        case FUZZ_APP_SOURCES:
            // Byte 128 gives -1, others their value modulo 8, so 13 gives 5. Points past the end
            // of the piece keep their values.
            for (int32_t i = 0; i < n && i < OBJ_POINT_COUNT; i++)
                fuzz_source_values[i] = int8_t(p[i]) == -128 ? -1 : p[i] % 8;
            obj_refresh_cycle(clock_ms);
            break;
        case FUZZ_APP_REPORT:
            pass_reports();
            break;
    }
}

void fuzz_app_responses(void (*each)(const uint8_t*, int32_t)) {
    fuzz_drain(responses.rd, APP_HEADER_SIZE + OBJ_DATA_MAX, [&](const uint8_t* p, int32_t n) {
        if (n < APP_HEADER_SIZE) abort();
        each(p, n);
    });
    // Runs even when no response was written, so steps that only change the store are checked too.
    fuzz_check_store();
}
