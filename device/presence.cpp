#include "device/device.h"

// Until the device sources exist, no point has hardware behind it.
static int hw_none() { return 0; }

hw_presence_fn hw_has_bin_functions[NUM_BIN] = {hw_none, hw_none, hw_none, hw_none};
hw_presence_fn hw_has_bout_functions[NUM_BOUT] = {hw_none, hw_none};
hw_presence_fn hw_has_analog_functions[NUM_ANALOG] = {hw_none, hw_none, hw_none, hw_none, hw_none};
hw_presence_fn hw_has_counter_functions[NUM_COUNTER] = {hw_none, hw_none, hw_none, hw_none, hw_none};
