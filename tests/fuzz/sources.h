// Point sources and the clock setter of the harnesses that link the object and application layers in
// place of the device layer: reads give values the input chose, sets only record, no program runs.
#pragma once

#include <stdint.h>

#include "base/base.h"
#include "object/object.h"

// The value each point's source reads next, by obj_class::member index; a negative value reads offline.
extern int32_t fuzz_source_values[OBJ_POINT_COUNT];
// Fills the settings' texts and the store for one input (no class member, outputs modifiable).
void fuzz_reset_store();
// Aborts when some point's event counts break 0 <= sent <= count <= OBJ_EVENTS_MAX.
void fuzz_check_store();
