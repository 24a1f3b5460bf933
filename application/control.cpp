#include "application/application.h"

// Control requests are accepted but not executed yet: each gets a response without objects, and no
// selection is kept.
void obj_select_check(uint8_t) {}

int32_t obj_select(const uint8_t*, int32_t, uint8_t*, uint16_t* extra_iin, uint8_t, int32_t) {
    *extra_iin = 0;
    return 0;
}

int32_t obj_operate(const uint8_t*, int32_t, uint8_t*, uint16_t* extra_iin) {
    *extra_iin = 0;
    return 0;
}

int32_t obj_direct_operate(const uint8_t*, int32_t, uint8_t*, uint16_t* extra_iin) {
    *extra_iin = 0;
    return 0;
}
