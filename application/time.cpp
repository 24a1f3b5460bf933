#include "application/application.h"

// The time requests are answered without objects for now: the clock is neither measured nor set.
int32_t obj_write(const uint8_t*, int32_t, uint8_t*) { return 0; }

int32_t obj_delay_measure(uint8_t*, int64_t) { return 0; }

void obj_record_time(int64_t) {}
