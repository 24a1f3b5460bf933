// Controls: SELECT, OPERATE and DIRECT OPERATE of control relay output blocks on the two binary outputs.
// The select-before-operate record lives in object_ctrl, under select_lock, which is taken alone.
//  select_state | event                                                   | to
//  any          | SELECT with new content                                 | IDLE, then ARMED if all valid
//  ARMED        | OPERATE with identical object data                      | IDLE (controls executed)
//  ARMED        | the request right after the SELECT is no SELECT, OPERATE | CANCELLED
//               | or CONFIRM (a CONFIRM does not count as that request)   |
//  ARMED        | deadline passed (event worker)                          | EXPIRED
//  ARMED        | OPERATE with other object data                          | unchanged
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "application/application.h"

// An echo of a whole request's object data always fits in a response.
static_assert(APP_REQUEST_MAX - 2 <= OBJ_DATA_MAX);

namespace {

// The echo of the header at out + at ends after n (1 or more) of its objects: its count, or the stop of
// its range, is rewritten so that the header describes exactly the objects echoed.
void echo_count(uint8_t* out, int32_t at, const obj_header& h, uint32_t n) {
    int32_t pos = at + 3;  // group, variation, qualifier
    uint32_t stop = h.start + n - 1;
    switch (h.qualifier & 0x0F) {
        case 0:
            pos += 1;
            put_u8(out, &pos, stop);
            break;
        case 1:
            pos += 2;
            put_u16(out, &pos, stop);
            break;
        case 2:
            pos += 4;
            put_u32(out, &pos, stop);
            break;
        case 7:
            put_u8(out, &pos, n);
            break;
        case 8:
            put_u16(out, &pos, n);
            break;
        case 9:
            put_u32(out, &pos, n);
            break;
        default:
            break;
    }
}

// Number of objects under h: one per index, or the single object of a header without index prefix.
uint32_t objects_under(const obj_header& h) { return obj_indexed(h) ? h.count : 1; }

// Validation walk of SELECT and DIRECT OPERATE. The echo is built in out at the request's own offsets,
// object by object, until the first invalid object, whose status byte is then set; a request cut short
// is a parameter error. With check, each valid CROB is also echoed with the status that its execution
// would start from, and *refused tells whether any would be refused. Returns the echo length, or 0
// when an object other than a control block comes.
int32_t validate(const uint8_t* data, int32_t len, uint8_t* out, uint16_t* extra_iin, uint8_t index_status,
                 bool check, bool* refused) {
    reader r = reader_of(data, len);
    int32_t p = 0;  // end of the echo
    while (rd_left(r) > 0) {
        obj_header h{};
        int32_t at = r.pos;
        if (obj_parse_header(r, &h) < 0) {
            *extra_iin |= IIN_PARAMETER_ERROR;
            return p;
        }
        if (h.group == 12 && h.variation == 1) {
            uint32_t n = objects_under(h);
            for (uint32_t i = 0; i < n; i++) {
                uint32_t index = i == 0 ? h.prefix : obj_parse_prefix(r, h.qualifier);
                crob c;
                if (obj_parse_crob(r, &c) < 0) {  // also when the prefix was cut: the reader stays bad
                    *extra_iin |= IIN_PARAMETER_ERROR;
                    if (i > 0) echo_count(out, at, h, i);
                    return p;
                }
                memcpy(out + p, data + p, size_t(r.pos - p));
                p = r.pos;
                if (!obj_indexed(h) || index > 1) {
                    out[p - 1] = index_status;
                    *extra_iin |= IIN_PARAMETER_ERROR;
                    echo_count(out, at, h, i + 1);
                    return p;
                }
                if (!check) continue;
                uint8_t status = obj_check_crob(index, &c);
                if (status == CTRL_SUCCESS) continue;
                out[p - 1] = status;
                *refused = true;
            }
        } else if (h.group == 41) {
            *extra_iin |= IIN_OBJECT_UNKNOWN;
            if (obj_parse_aob(r, h.variation) < 0) {
                *extra_iin |= IIN_PARAMETER_ERROR;
                return p;
            }
            memcpy(out + p, data + p, size_t(r.pos - p));
            p = r.pos;
            out[p - 1] = CTRL_NOT_SUPPORTED;  // the block's status byte is its last
            echo_count(out, at, h, 1);
            return p;
        } else {
            *extra_iin |= IIN_OBJECT_UNKNOWN;
            return 0;
        }
    }
    return p;
}

// Executes every CROB of a request that passed the validation walk, in order, and writes each one's
// status into its echo in out (at the request's own offsets).
void execute(const uint8_t* data, int32_t len, uint8_t* out) {
    reader r = reader_of(data, len);
    obj_header h{};
    while (rd_left(r) > 0 && obj_parse_header(r, &h) > 0) {
        for (uint32_t i = 0; i < h.count; i++) {
            uint32_t index = i == 0 ? h.prefix : obj_parse_prefix(r, h.qualifier);
            crob c;
            if (obj_parse_crob(r, &c) < 0) return;
            out[r.pos - 1] = obj_execute_crob(index, &c);
        }
    }
}

// Echo of an OPERATE without a matching selection: every CROB with the status, up to the first header
// of another group or the first object cut short.
int32_t refuse_operate(const uint8_t* data, int32_t len, uint8_t* out, uint8_t status) {
    reader r = reader_of(data, len);
    int32_t p = 0;
    while (rd_left(r) > 0) {
        obj_header h{};
        int32_t at = r.pos;
        if (obj_parse_header(r, &h) < 0 || h.group != 12) return p;
        uint32_t n = objects_under(h);
        for (uint32_t i = 0; i < n; i++) {
            if (i > 0) (void)obj_parse_prefix(r, h.qualifier);
            crob c;
            if (obj_parse_crob(r, &c) < 0) {
                if (i > 0) echo_count(out, at, h, i);
                return p;
            }
            memcpy(out + p, data + p, size_t(r.pos - p));
            p = r.pos;
            out[p - 1] = status;
        }
        echo_count(out, at, h, n);
    }
    return p;
}

// Frees the copy of the selection. Caller holds select_lock.
void drop_selection(obj_select_state s) {
    free(object_ctrl.select_request);
    object_ctrl.select_request = nullptr;
    object_ctrl.select_state = s;
}

}  // namespace

void obj_select_check(uint8_t function) {
    // A CONFIRM is no request after the SELECT: the master confirms an unsolicited response (the command
    // event of an earlier control is enough) whenever it comes, also between SELECT and OPERATE.
    if (function == FC_CONFIRM) return;
    std::lock_guard<qv_mutex> g(object_ctrl.select_lock);
    if (object_ctrl.select_state == SELECT_ARMED && object_ctrl.last_function == FC_SELECT &&
        function != FC_SELECT && function != FC_OPERATE) {
        drop_selection(SELECT_CANCELLED);
        syslog(LOG_NOTICE, "received different command (code 0x%02X) then SELECT or OPERATE after SELECT",
               function);
    }
    object_ctrl.last_function = function;
}

int32_t obj_select(const uint8_t* data, int32_t len, uint8_t* out, uint16_t* extra_iin, uint8_t seq,
                   int32_t now) {
    *extra_iin = 0;
    obj_control& k = object_ctrl;
    std::lock_guard<qv_mutex> g(k.select_lock);
    if (k.select_state == SELECT_ARMED && k.select_sequence == seq) {
        // The master repeats a SELECT whose response it missed: the same echo again, the deadline kept.
        if (uint32_t(len) != k.select_length || memcmp(data, k.select_request, size_t(len)) != 0) return -1;
        memcpy(out, data, size_t(len));
        return len;
    }
    drop_selection(SELECT_IDLE);
    if (len == 0) return 0;
    k.select_request = static_cast<uint8_t*>(malloc(size_t(len)));
    if (!k.select_request) {
        *extra_iin = IIN_DEVICE_TROUBLE;
        return 0;
    }
    bool refused = false;
    int32_t p = validate(data, len, out, extra_iin, CTRL_NOT_SUPPORTED, true, &refused);
    if (*extra_iin != 0) syslog(LOG_NOTICE, "bad SELECT request");
    // A CROB that OPERATE would refuse shows its status and arms nothing.
    if (*extra_iin != 0 || refused) {
        drop_selection(SELECT_IDLE);
        return p;
    }
    memcpy(k.select_request, data, size_t(len));
    k.select_length = uint32_t(len);
    k.select_sequence = seq;
    k.select_state = SELECT_ARMED;
    const module_settings* s = app_context.settings;
    k.select_deadline = app_deadline(now, s ? s->sbo_timeout : 0);
    return p;
}

int32_t obj_operate(const uint8_t* data, int32_t len, uint8_t* out, uint16_t* extra_iin) {
    *extra_iin = 0;
    bool selected = false, expired = false;
    {
        obj_control& k = object_ctrl;
        std::lock_guard<qv_mutex> g(k.select_lock);
        if (k.select_state == SELECT_ARMED && uint32_t(len) == k.select_length &&
            memcmp(data, k.select_request, size_t(len)) == 0) {
            k.select_state = SELECT_IDLE;  // the copy stays until the next SELECT replaces it
            selected = true;
        } else {
            expired = k.select_state == SELECT_EXPIRED;
        }
    }
    // Consumed under the lock, executed without it: the output's point lock is taken inside.
    if (selected) {
        memcpy(out, data, size_t(len));
        execute(data, len, out);
        return len;
    }
    syslog(LOG_NOTICE, "OPERATE without related SELECT");
    *extra_iin = IIN_OBJECT_UNKNOWN;
    return refuse_operate(data, len, out, expired ? CTRL_TIMEOUT : CTRL_NO_SELECT);
}

int32_t obj_direct_operate(const uint8_t* data, int32_t len, uint8_t* out, uint16_t* extra_iin) {
    *extra_iin = 0;
    bool refused = false;
    int32_t p = validate(data, len, out, extra_iin, CTRL_OUT_OF_RANGE, false, &refused);
    if (*extra_iin == 0) execute(data, len, out);
    return p;
}
