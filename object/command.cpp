// Binary output commands: latch on and latch off on the two outputs, recorded as command events with
// the status that the drive had.
#include <syslog.h>

#include "object/object.h"

constexpr uint8_t CROB_LATCH_ON = 3, CROB_LATCH_OFF = 4;

// Requests trigger these at any rate.
static log_limit unsupported_type, command_events_full;

// The modifiable test comes first, so that its message is logged even when the code is refused too.
static uint8_t refusal(uint32_t index, uint8_t op) {
    if (index >= uint32_t(NUM_BOUT)) return CTRL_NOT_SUPPORTED;
    // modifiable is written before the threads start, so it is read without the lock.
    if (!input_values.bin_outputs[index].modifiable) {
        syslog(LOG_NOTICE, "binary output %u has disabled modifications", index);
        return CTRL_NOT_SUPPORTED;
    }
    if (op != CROB_LATCH_ON && op != CROB_LATCH_OFF) {
        log_limited(&unsupported_type, LOG_NOTICE, "unsupported CROB type");
        return CTRL_NOT_SUPPORTED;
    }
    return CTRL_SUCCESS;
}

// Drives the output without its lock (the source may run the io tool), then records the command.
static uint8_t drive(uint32_t index, int32_t state) {
    obj_bin_output& p = input_values.bin_outputs[index];
    int64_t t = now_ms();
    const src_output& o = obj_bin_outputs_table[index];
    uint8_t status = o.set(o.arg, state) == 0 ? CTRL_SUCCESS : CTRL_HARDWARE_ERROR;
    std::lock_guard<qv_mutex> g(p.lock);
    obj_event e{state, status, t, t - p.time};
    if (!obj_append_event(obj_buffer_of(BUF_COMMAND, index), e))
        log_limited(&command_events_full, LOG_NOTICE, "Event buffer for binary output command %u is full", index);
    return status;
}

uint8_t obj_check_crob(uint32_t index, const crob* c) { return refusal(index, c->control_code & 0x0F); }

uint8_t obj_execute_crob(uint32_t index, const crob* c) {
    uint8_t op = c->control_code & 0x0F;
    uint8_t status = refusal(index, op);
    return status != CTRL_SUCCESS ? status : drive(index, op == CROB_LATCH_ON ? 1 : 0);
}

uint8_t obj_command_output(uint32_t index, int32_t state) {
    uint8_t status = refusal(index, state ? CROB_LATCH_ON : CROB_LATCH_OFF);
    return status != CTRL_SUCCESS ? status : drive(index, state ? 1 : 0);
}
