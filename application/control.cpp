// Controls: SELECT, OPERATE and DIRECT OPERATE of control relay output blocks on the two binary outputs,
// and the select-before-operate record of app_context (transitions in application.h). Every walk is
// over the parsed request, and every echo copies the request's bytes at their own offsets.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "application/application.h"

// An echo of a whole request's object data always fits in a response.
static_assert(APP_REQUEST_MAX - 2 <= OBJ_DATA_MAX);

namespace {

// The echo of header h ends after n (1 or more) of its objects: its count, or the stop of its range, is
// rewritten so that the header describes exactly the objects echoed.
void echo_count(uint8_t* out, const app_header& h, uint32_t n) {
    int32_t pos = h.offset + 3;  // group, variation, qualifier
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

// Copies the request's bytes from `from` to the end of object o (its header and prefix with it) into
// the echo; returns the echo's new end.
int32_t echo_through(const app_request& q, uint8_t* out, int32_t from, const app_object& o) {
    int32_t end = o.offset + o.size;
    memcpy(out + from, q.data + from, size_t(end - from));
    return end;
}

// Validation walk of SELECT and DIRECT OPERATE: the echo is built object by object until the first
// invalid object, whose status byte is then set. A request cut short, or a control header without
// objects, is a parameter error answered without objects: nothing in it runs, so no object may be
// echoed as if it had. With check, each valid CROB is also echoed with the status that its execution
// would start from, and *refused tells whether any would be refused. Returns the echo length, or 0 when
// an object other than a control block comes.
int32_t validate(const app_request& q, uint8_t* out, uint16_t* extra_iin, bool check, bool* refused) {
    int32_t p = 0;  // end of the echo
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        if (h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT ||
            (h.group == 12 && h.objects == 0)) {
            *extra_iin |= IIN_PARAMETER_ERROR;
            return 0;
        }
        if (h.group == 12 && h.variation == 1) {
            for (uint16_t j = 0; j < h.objects; j++) {
                const app_object& o = q.objects[h.first + j];
                p = echo_through(q, out, p, o);
                if (!app_index_prefix(h.qualifier) || o.index >= uint32_t(NUM_BOUT)) {
                    out[p - 1] = CTRL_NOT_SUPPORTED;  // no such point
                    *extra_iin |= IIN_PARAMETER_ERROR;
                    echo_count(out, h, j + 1u);
                    return p;
                }
                if (!check) continue;
                crob c = app_crob(q, o);
                uint8_t status = obj_check_crob(o.index, &c);
                if (status == CTRL_SUCCESS) continue;
                out[p - 1] = status;
                *refused = true;
            }
        } else if (h.group == 41) {
            *extra_iin |= IIN_OBJECT_UNKNOWN;
            if (h.objects == 0) {
                *extra_iin |= IIN_PARAMETER_ERROR;
                return 0;
            }
            p = echo_through(q, out, p, q.objects[h.first]);
            out[p - 1] = CTRL_NOT_SUPPORTED;  // the block's status byte is its last
            echo_count(out, h, 1);
            return p;
        } else {
            *extra_iin |= IIN_OBJECT_UNKNOWN;
            return 0;
        }
    }
    return p;
}

// Executes every CROB of a request that passed the validation walk, in order, and writes each one's
// status into its echo in out.
void execute(const app_request& q, uint8_t* out) {
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        for (uint16_t j = 0; j < h.objects; j++) {
            const app_object& o = q.objects[h.first + j];
            crob c = app_crob(q, o);
            out[o.offset + o.size - 1] = obj_execute_crob(o.index, &c);
        }
    }
}

// Echo of an OPERATE without a matching selection: every CROB with the status, up to the first header
// of another group, the first object cut short, or the first object of a header without index prefix.
int32_t refuse_operate(const app_request& q, uint8_t* out, uint8_t status) {
    int32_t p = 0;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        if (h.verdict == APP_HEADER_TRUNCATED || h.group != 12 || h.objects == 0) return p;
        const uint32_t n = app_index_prefix(h.qualifier) ? h.objects : 1;
        for (uint32_t j = 0; j < n; j++) {
            p = echo_through(q, out, p, q.objects[h.first + j]);
            out[p - 1] = status;
        }
        echo_count(out, h, n);
        if (!app_index_prefix(h.qualifier) || h.verdict != APP_HEADER_OK) return p;
    }
    return p;
}

// Frees the copy of the selection.
void drop_selection(struct app_context* c, app_select_state s) {
    free(c->select_request);
    c->select_request = nullptr;
    c->select_state = s;
}

}  // namespace

void app_select_follow(struct app_context* c, uint8_t function) {
    // A CONFIRM is no request after the SELECT: the master confirms an unsolicited response (the command
    // event of an earlier control is enough) whenever it comes, also between SELECT and OPERATE.
    if (function == FC_CONFIRM) return;
    if (c->select_state == SELECT_ARMED && c->last_function == FC_SELECT && function != FC_SELECT &&
        function != FC_OPERATE) {
        drop_selection(c, SELECT_CANCELLED);
        syslog(LOG_NOTICE, "received different command (code 0x%02X) then SELECT or OPERATE after SELECT",
               function);
    }
    c->last_function = function;
}

void app_select_timeout(struct app_context* c, int32_t now) {
    if (c->select_state != SELECT_ARMED || now < c->select_deadline) return;
    drop_selection(c, SELECT_EXPIRED);
    syslog(LOG_NOTICE, "timeout of OPERATE after SELECT");
}

int32_t app_select(struct app_context* c, const app_request& q, uint8_t* out, uint16_t* extra_iin,
                   int32_t now) {
    *extra_iin = 0;
    const uint8_t seq = q.control & APP_SEQ;
    const int32_t len = q.length;
    if (c->select_state == SELECT_ARMED && c->select_sequence == seq) {
        // The master repeats a SELECT whose response it missed: the same echo again, the deadline kept.
        if (uint32_t(len) != c->select_length || memcmp(q.data, c->select_request, size_t(len)) != 0)
            return -1;
        memcpy(out, q.data, size_t(len));
        return len;
    }
    drop_selection(c, SELECT_IDLE);
    if (len == 0) return 0;
    c->select_request = static_cast<uint8_t*>(malloc(size_t(len)));
    if (!c->select_request) {
        *extra_iin = IIN_DEVICE_TROUBLE;
        return 0;
    }
    bool refused = false;
    int32_t p = validate(q, out, extra_iin, true, &refused);
    if (*extra_iin != 0) syslog(LOG_NOTICE, "bad SELECT request");
    // A CROB that OPERATE would refuse shows its status and arms nothing.
    if (*extra_iin != 0 || refused) {
        drop_selection(c, SELECT_IDLE);
        return p;
    }
    memcpy(c->select_request, q.data, size_t(len));
    c->select_length = uint32_t(len);
    c->select_sequence = seq;
    c->select_state = SELECT_ARMED;
    // A time-out of 0 keeps the selection to the end of the current second, as long as it always lasted.
    const uint32_t sbo = c->settings ? c->settings->sbo_timeout : 0;
    c->select_deadline = sbo == 0 ? now + 1 : app_deadline(now, sbo);
    return p;
}

int32_t app_operate(struct app_context* c, const app_request& q, uint8_t* out, uint16_t* extra_iin) {
    *extra_iin = 0;
    const int32_t len = q.length;
    const uint8_t seq = q.control & APP_SEQ;
    if (c->select_state == SELECT_ARMED && seq == ((c->select_sequence + 1) & APP_SEQ) &&
        uint32_t(len) == c->select_length && memcmp(q.data, c->select_request, size_t(len)) == 0) {
        c->select_state = SELECT_IDLE;  // the copy stays until the next SELECT replaces it
        memcpy(out, q.data, size_t(len));
        execute(q, out);
        return len;
    }
    syslog(LOG_NOTICE, "OPERATE without related SELECT");
    *extra_iin = IIN_OBJECT_UNKNOWN;
    return refuse_operate(q, out, c->select_state == SELECT_EXPIRED ? CTRL_TIMEOUT : CTRL_NO_SELECT);
}

int32_t app_direct_operate(const app_request& q, uint8_t* out, uint16_t* extra_iin) {
    *extra_iin = 0;
    bool refused = false;
    int32_t p = validate(q, out, extra_iin, false, &refused);
    if (*extra_iin == 0) execute(q, out);
    return p;
}
