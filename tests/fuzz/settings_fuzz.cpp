// The settings reader over any file text, read from memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/fuzz.h"
#include "tests/support/settings_texts.h"

namespace {
int present() { return 1; }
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
    settings_defaults(&s);
    (void)settings_check(f, &s, [](void*, const char*, const char*) {}, nullptr);
    fclose(f);
    free_settings_texts(s);
    free(text);
    return 0;
}
