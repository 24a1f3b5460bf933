// What bounds the router against its peers: notices that cannot flood the log, frame rates per target,
// and the memory of the frames that targets sent, by which a frame that went round a loop is known.
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include "router/router.h"

namespace {

constexpr int64_t RATE_INTERVAL_MS = 1000 / ROUTER_FRAMES_PER_S;
constexpr int64_t RATE_TOLERANCE_MS = (ROUTER_FRAME_BURST - 1) * RATE_INTERVAL_MS;
static_assert(1000 % ROUTER_FRAMES_PER_S == 0, "the rate's interval is whole milliseconds");

// FNV-1a: frames are compared by a 64-bit digest, so that a ring of them costs little.
uint64_t digest_of(const uint8_t* p, int32_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int32_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h ^ uint64_t(n);
}

}  // namespace

void router_notice_log(router_notice* n, int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(n->text, sizeof n->text, fmt, ap);
    va_end(ap);
    n->priority = priority;
    log_limited(&n->limit, priority, "%s", n->text);
}

int64_t router_notice_flush(router_notice* n, int64_t now_s) {
    return log_limit_flush(&n->limit, n->priority, n->text, now_s);
}

bool router_rate_take(router_rate* r, int64_t now_ms) {
    if (r->due_ms - now_ms > RATE_TOLERANCE_MS) return false;
    router_rate_charge(r, now_ms, 1);
    return true;
}

void router_rate_charge(router_rate* r, int64_t now_ms, int32_t n) {
    r->due_ms = (r->due_ms > now_ms ? r->due_ms : now_ms) + n * RATE_INTERVAL_MS;
}

int64_t router_rate_next(const router_rate* r) { return r->due_ms - RATE_TOLERANCE_MS; }

void router_recent_add(router_recent* r, int id, const uint8_t* p, int32_t n) {
    const uint64_t d = digest_of(p, n);
    std::lock_guard<qv_mutex> g(r->lock);
    r->digest[r->next] = d;
    r->target[r->next] = int8_t(id);
    r->next = (r->next + 1) % ROUTER_RECENT_FRAMES;
    if (r->count < ROUTER_RECENT_FRAMES) r->count++;
}

int router_recent_find(router_recent* r, const uint8_t* p, int32_t n) {
    const uint64_t d = digest_of(p, n);
    std::lock_guard<qv_mutex> g(r->lock);
    for (int32_t i = 0; i < r->count; i++)
        if (r->digest[i] == d) return r->target[i];
    return -1;
}
