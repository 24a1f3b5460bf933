// Binary output commands: latch on and latch off on the two outputs, recorded as command events.
#include <syslog.h>

#include "datalink/datalink.h"
#include "device/device.h"
#include "object/object.h"

constexpr uint8_t CROB_LATCH_ON = 3, CROB_LATCH_OFF = 4;

void obj_execute_crob(uint32_t index, const crob* c) {
    if (index >= uint32_t(NUM_BOUT)) return;
    obj_bin_output& p = input_values.bin_outputs[index];
    // modifiable is written only at start-up, so it is read without the lock.
    if (!p.modifiable) {
        syslog(LOG_NOTICE, "binary output %u has disabled modifications", index);
        return;
    }
    uint8_t op = c->control_code & 0x0F;
    if (op != CROB_LATCH_ON && op != CROB_LATCH_OFF) {
        syslog(LOG_NOTICE, "unsupported CROB type");
        return;
    }
    // Held across the drive and the append, so that a poll sees the output before or after, not between.
    std::lock_guard<qv_mutex> g(p.lock);
    int64_t t = now_ms();
    int32_t state = op == CROB_LATCH_ON ? 1 : 0;
    (void)obj_bin_outputs_table[index].set(obj_bin_outputs_table[index].arg, state);
    if (!obj_append_event(p.cmd_events, &p.cmd_event_count, obj_event{state, 0, t, t - p.time}))
        syslog(LOG_NOTICE, "Event buffer for binary output command %u is full", index);
}
