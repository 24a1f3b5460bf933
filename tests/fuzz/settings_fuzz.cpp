// The settings reader over any file text, read from memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/fuzz.h"

namespace {
int present() { return 1; }

void free_texts(module_settings& s) {
    for (auto& b : s.bin) free(b.event_class);
    for (auto& b : s.bout) free(b.event_class);
    for (auto& a : s.analog) free(a.event_class);
    for (auto& c : s.counter) free(c.event_class);
    for (auto& p : s.serial_ports) free(p.parity);
    for (auto& r : s.rconn) {
        free(r.desc);
        free(r.ipaddr);
    }
    for (auto& r : s.route) free(r.desc);
    free(s.log_level);
    free(s.master_ipaddr);
}
}  // namespace

// The presence tests say every source is there, so every ENABLED key is followed through.
hw_presence_fn hw_has_bin_functions[NUM_BIN] = {present, present, present, present};
hw_presence_fn hw_has_bout_functions[NUM_BOUT] = {present, present};
hw_presence_fn hw_has_analog_functions[NUM_ANALOG] = {present, present, present, present, present};
hw_presence_fn hw_has_counter_functions[NUM_COUNTER] = {present, present, present, present, present};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact copy: fmemopen reads the buffer in place.
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data, size);
    FILE* f = fmemopen(text, size, "r");
    if (!f) abort();
    module_settings s{};
    settings_read(f, &s);
    (void)settings_check(f, &s);
    fclose(f);
    free_texts(s);
    free(text);
    return 0;
}
