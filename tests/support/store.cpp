#include "tests/support/store.h"

#include "object/object.h"

template <typename P>
static void clear_point(P& p) {
    p.value = 0;
    p.time = 0;
    p.flags = 0;
    p.event_count = 0;
    p.sent_count = 0;
    p.overflow = 0;
}

void clear_store() {
    for (auto& p : input_values.bin_inputs) clear_point(p);
    for (auto& p : input_values.bin_outputs) {
        clear_point(p);
        p.cmd_event_count = p.cmd_sent_count = 0;
        p.cmd_overflow = 0;
    }
    for (auto& p : input_values.analog_inputs) clear_point(p);
    for (auto& p : input_values.counters) clear_point(p);
    for (auto& k : class_records) {
        for (auto& m : k.member) m = 0;
        k.unsol_enabled = 0;
    }
}
