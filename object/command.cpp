// Binary output commands: latch on and latch off on the two outputs, recorded as command events with
// the status that the drive had.
#include <syslog.h>

#include "object/object.h"

constexpr uint8_t CROB_LATCH_ON = 3, CROB_LATCH_OFF = 4;

// Of the control code, bits 0..3 are the operation and 6..7 the trip/close pair, which a latch ignores;
// the queue (0x10) and clear (0x20) bits ask for what the outputs cannot do.
constexpr uint8_t CROB_QUEUE_CLEAR = 0x30;

// Requests trigger these at any rate.
static log_limit unsupported_type, count_zero, command_events_full;

// The modifiable test comes first, so that its message is logged even when the code is refused too. A
// count of 0 asks for the operation to be carried out no time.
static uint8_t refusal(uint32_t index, uint8_t code, uint8_t count) {
    if (index >= uint32_t(NUM_BOUT)) return CTRL_NOT_SUPPORTED;
    // modifiable is written before the threads start, so it is read without the lock.
    if (!input_values.bin_outputs[index].modifiable) {
        syslog(LOG_NOTICE, "binary output %u has disabled modifications", index);
        return CTRL_NOT_SUPPORTED;
    }
    const uint8_t op = code & 0x0F;
    if ((op != CROB_LATCH_ON && op != CROB_LATCH_OFF) || (code & CROB_QUEUE_CLEAR)) {
        log_limited(&unsupported_type, LOG_NOTICE, "unsupported CROB type");
        return CTRL_NOT_SUPPORTED;
    }
    if (count == 0) {
        log_limited(&count_zero, LOG_NOTICE, "CROB with count 0 not executed");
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
        log_limited(&command_events_full, LOG_NOTICE, "Event buffer for binary output command %u is full",
                    index);
    return status;
}

uint8_t obj_check_crob(uint32_t index, const crob* c) { return refusal(index, c->control_code, c->count); }

uint8_t obj_execute_crob(uint32_t index, const crob* c) {
    uint8_t status = refusal(index, c->control_code, c->count);
    return status != CTRL_SUCCESS ? status : drive(index, (c->control_code & 0x0F) == CROB_LATCH_ON ? 1 : 0);
}

uint8_t obj_command_output(uint32_t index, int32_t state) {
    uint8_t status = refusal(index, state ? CROB_LATCH_ON : CROB_LATCH_OFF, 1);
    return status != CTRL_SUCCESS ? status : drive(index, state ? 1 : 0);
}
