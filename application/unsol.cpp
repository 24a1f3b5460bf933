#include "application/application.h"

// Unsolicited reporting stays off for every class for now; the request is answered without objects.
int32_t obj_unsol_enable(const uint8_t*, int32_t, int) { return 0; }
