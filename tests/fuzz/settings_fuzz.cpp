// The settings reader over any file text, read from memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/fuzz.h"
#include "tests/support/settings_texts.h"

namespace {
int present() { return 1; }

// The presence tests say every source is there, so every ENABLED key is followed through. One table as
// long as the longest kind's, shared by all four.
const hw_presence_fn every_point[NUM_COUNTER] = {present, present, present, present, present};
static_assert(NUM_COUNTER >= NUM_BIN && NUM_COUNTER >= NUM_BOUT && NUM_COUNTER >= NUM_ANALOG);
const hw_presence all_present = {every_point, every_point, every_point, every_point};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact copy: fmemopen reads the buffer in place.
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data, size);
    FILE* f = fmemopen(text, size, "r");
    if (!f) abort();
    module_settings s{};
    settings_read(f, &s, &all_present);
    settings_defaults(&s);
    (void)settings_check(
        f, &s, [](void*, const char*, const char*) {}, nullptr);
    fclose(f);
    free_settings_texts(s);
    free(text);
    return 0;
}
