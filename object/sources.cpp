// Which device reading feeds each point. Tests that drive the object layer without the device define
// these tables themselves, and this file is then not linked.
#include "device/device.h"
#include "object/object.h"

const src_input obj_bin_inputs_table[NUM_BIN] = {
    {src_bin_input, 0}, {src_bin_input, 1}, {src_bin_input, 2}, {src_bin_input, 3}};
const src_output obj_bin_outputs_table[NUM_BOUT] = {{src_bin_output_get, src_bin_output_set, 0},
                                                    {src_bin_output_get, src_bin_output_set, 1}};
const src_input obj_analog_inputs_table[NUM_ANALOG] = {{src_gpio_analog, 0},
                                                       {src_gpio_analog, 1},
                                                       {src_signal_strength, 0},
                                                       {src_gnss_position, 0},
                                                       {src_gnss_position, 1}};
const src_input obj_counters_table[NUM_COUNTER] = {
    {src_wan_bytes, 0}, {src_wan_bytes, 1}, {src_wan_uptime, 0}, {src_serial_number, 0}, {src_uptime, 0}};
