// The application layer as the request and chain harnesses drive it: settings from the input's first bytes,
// the layer's state reset between inputs, and the steps other than requests (time passing, new source
// values, the worker's reports). Requests and responses go through fuzz_app_handle and fuzz_app_responses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/base.h"
#include "tests/fuzz/fuzz.h"

constexpr size_t FUZZ_APP_SETTINGS = 8;  // leading bytes of an input that choose the settings

// Settings from the first FUZZ_APP_SETTINGS bytes (missing bytes are 0), then a fresh layer and store.
// The pieces of the input that follow the settings.
fuzz_pieces fuzz_app_start(const uint8_t* p, size_t n);
// Frees what the layer holds; at the end of each input.
void fuzz_app_end();
// A request fragment of len bytes sent to `destination`, handled from an exact copy so that a read past
// it is seen.
void fuzz_app_handle(const uint8_t* req, int32_t len, uint8_t destination = DEST_OUTSTATION);
enum fuzz_app_kind : int { FUZZ_APP_TIME, FUZZ_APP_SOURCES, FUZZ_APP_REPORT };
// Steps other than requests: time passes by `seconds` and the piece's first byte in milliseconds
// (time-outs, repeats, held READs); the piece gives new source values and the worker runs a cycle; the
// unsolicited thread takes a report.
void fuzz_app_step(fuzz_app_kind kind, int32_t seconds, const uint8_t* p, int32_t n);
// Takes every response written, calling each (bytes, length) after checking its bounds; then checks
// the store's event counts.
void fuzz_app_responses(void (*each)(const uint8_t*, int32_t));
