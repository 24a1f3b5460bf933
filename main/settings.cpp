#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "main/main.h"

// One line buffer for the whole load: the reader runs on the main thread before any other thread exists.
// A longer line arrives in pieces of at most 16383 characters, each looked at as a line of its own.
static char settings_line[SETTINGS_LINE_MAX];

// Splits the line in place: the key stays at the start of line and the returned value points into
// the same buffer. KEY="a b" followed by a line end gives KEY and a b. Nothing is trimmed, so a
// blank before the equals sign belongs to the key, and #KEY=1 has the key #KEY, which matches no
// lookup for KEY. A line without an equals sign gives null.
char* settings_split_line(char* line) {
    line[strcspn(line, "\r")] = '\0';
    line[strcspn(line, "\n")] = '\0';
    // Cutting at the last quote also drops whatever follows the closing one, such as a trailing
    // remark without quotes.
    if (char* quote = strrchr(line, '"')) *quote = '\0';
    char* eq = strchr(line, '=');
    if (!eq) return nullptr;
    *eq = '\0';
    char* value = eq + 1;
    return *value == '"' ? value + 1 : value;
}

// Searches from the stream's current position, not from the top, so callers rewind first. Keys
// match as a whole and without regard to case. The result points into settings_line, which the
// next call overwrites.
const char* settings_find(FILE* f, const char* key) {
    while (fgets(settings_line, sizeof settings_line, f)) {
        const char* value = settings_split_line(settings_line);
        if (value && strcasecmp(settings_line, key) == 0) return value;
    }
    return nullptr;
}

// %u-style conversion: leading white space, an optional sign (minus negates modulo 2^32), digits up to
// the first other character. The magnitude saturates at 4294967295 before the sign is applied.
static uint32_t parse_uint(const char* p) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + uint64_t(*p - '0');
        // Clamping after each digit keeps value within 32 bits, so the next multiplication by ten
        // cannot overflow the 64-bit variable however many digits follow: 4294967296 becomes
        // 4294967295 and stays there.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    uint32_t magnitude = uint32_t(value);
    return negative ? 0u - magnitude : magnitude;
}

// A null stream, a missing key and a text without leading digits all give 0, so a caller that must
// tell them apart needs has_key.
uint32_t settings_get_uint(FILE* f, const char* key) {
    if (!f) return 0;
    const char* value = settings_find(f, key);
    return value ? parse_uint(value) : 0;
}

char* settings_get_string(FILE* f, const char* key) {
    const char* value = f ? settings_find(f, key) : nullptr;
    // The copy is needed because value lies in the shared line buffer. A missing key yields an
    // empty string, never null, so users of the settings need no null test.
    char* copy = strdup(value ? value : "");
    // Every text must be a valid string; should the heap fail at start-up, an empty text stands in.
    static char empty[1];
    return copy ? copy : empty;
}

// Formats the key from its pattern and rewinds the file: every lookup starts at the top, so the first
// definition of a key wins.
static const char* start_lookup(FILE* f, char (&buf)[64], const char* pattern, va_list ap) {
    // A key longer than 63 characters would be cut here and then match nothing or the wrong entry;
    // keep the patterns short enough for buf.
    vsnprintf(buf, sizeof buf, pattern, ap);
    if (f) rewind(f);
    return buf;
}

// The buffer belongs to this frame because the returned key points into it and must last through
// the lookup. The format attribute lets the compiler check the arguments against the pattern.
[[gnu::format(printf, 2, 3)]] static uint32_t read_uint(FILE* f, const char* pattern, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, pattern);
    const char* key = start_lookup(f, buf, pattern, ap);
    va_end(ap);
    return settings_get_uint(f, key);
}

[[gnu::format(printf, 2, 3)]] static char* read_string(FILE* f, const char* pattern, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, pattern);
    const char* key = start_lookup(f, buf, pattern, ap);
    va_end(ap);
    return settings_get_string(f, key);
}

[[gnu::format(printf, 2, 3)]] static bool has_key(FILE* f, const char* pattern, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, pattern);
    const char* key = start_lookup(f, buf, pattern, ap);
    va_end(ap);
    return f && settings_find(f, key);
}

// A point is enabled only when its key asks for it and the router has the source behind it; the
// presence test runs only for a non-zero key.
static uint32_t point_enabled(uint32_t requested, hw_presence_fn present) {
    return requested != 0 && present() != 0 ? 1 : 0;
}

void settings_read(FILE* f, module_settings* s) {
    s->enabled = read_uint(f, "MOD_QELVAR_ENABLED");
    s->protocol = read_uint(f, "MOD_QELVAR_PROTOCOL");
    s->port = read_uint(f, "MOD_QELVAR_PORT");
    s->keepalive = read_uint(f, "MOD_QELVAR_KEEPALIVE");
    s->keepalive_time = read_uint(f, "MOD_QELVAR_KEEPALIVE_TIME");
    s->keepalive_intvl = read_uint(f, "MOD_QELVAR_KEEPALIVE_INTVL");
    s->keepalive_probes = read_uint(f, "MOD_QELVAR_KEEPALIVE_PROBES");
    s->addr = read_uint(f, "MOD_QELVAR_ADDR");
    s->master_addr = read_uint(f, "MOD_QELVAR_MASTER_ADDR");
    s->confirm_timeout = read_uint(f, "MOD_QELVAR_CONFIRM_TIMEOUT");
    s->resend_delay = read_uint(f, "MOD_QELVAR_RESEND_DELAY");
    s->resend_limit = read_uint(f, "MOD_QELVAR_RESEND_LIMIT");
    s->sbo_timeout = read_uint(f, "MOD_QELVAR_SBO_TIMEOUT");
    s->time_sync = read_uint(f, "MOD_QELVAR_TIME_SYNC");
    s->hold_events = read_uint(f, "MOD_QELVAR_HOLD_EVENTS");
    for (unsigned c = 1; c <= 3; ++c) s->class_events[c] = read_uint(f, "MOD_QELVAR_CLASS%u_EVENTS", c);

    for (unsigned i = 0; i < NUM_BIN; ++i) {
        settings_bin& b = s->bin[i];
        b.enabled = point_enabled(read_uint(f, "MOD_QELVAR_BIN%u_ENABLED", i), hw_has_bin_functions[i]);
        b.event_class = read_string(f, "MOD_QELVAR_BIN%u_CLASS", i);
    }
    for (unsigned i = 0; i < NUM_BOUT; ++i) {
        settings_bout& b = s->bout[i];
        b.enabled = point_enabled(read_uint(f, "MOD_QELVAR_BOUT%u_ENABLED", i), hw_has_bout_functions[i]);
        b.event_class = read_string(f, "MOD_QELVAR_BOUT%u_CLASS", i);
        b.modifiable = read_uint(f, "MOD_QELVAR_BOUT%u_MODIFIABLE", i);
    }
    for (unsigned i = 0; i < NUM_ANALOG; ++i) {
        settings_analog& a = s->analog[i];
        a.enabled = point_enabled(read_uint(f, "MOD_QELVAR_ANALOG%u_ENABLED", i), hw_has_analog_functions[i]);
        a.event_class = read_string(f, "MOD_QELVAR_ANALOG%u_CLASS", i);
        a.low = read_uint(f, "MOD_QELVAR_ANALOG%u_LOW", i);
        a.high = read_uint(f, "MOD_QELVAR_ANALOG%u_HIGH", i);
        a.deadband = read_uint(f, "MOD_QELVAR_ANALOG%u_DEADBAND", i);
    }
    for (unsigned i = 0; i < NUM_COUNTER; ++i) {
        settings_counter& c = s->counter[i];
        c.enabled =
            point_enabled(read_uint(f, "MOD_QELVAR_COUNTER%u_ENABLED", i), hw_has_counter_functions[i]);
        c.event_class = read_string(f, "MOD_QELVAR_COUNTER%u_CLASS", i);
        c.limit = read_uint(f, "MOD_QELVAR_COUNTER%u_LIMIT", i);
    }
    for (unsigned i = 0; i < NUM_SERIAL; ++i) {
        settings_serial_port& p = s->serial_ports[i];
        p.baudrate = read_uint(f, "MOD_QELVAR_PORT%u_BAUDRATE", i + 1);
        p.databits = read_uint(f, "MOD_QELVAR_PORT%u_DATABITS", i + 1);
        p.parity = read_string(f, "MOD_QELVAR_PORT%u_PARITY", i + 1);
        p.stopbits = read_uint(f, "MOD_QELVAR_PORT%u_STOPBITS", i + 1);
        p.split = read_uint(f, "MOD_QELVAR_PORT%u_SPLIT", i + 1);
    }
    for (unsigned i = 0; i < NUM_RCONN; ++i) {
        settings_rconn& r = s->rconn[i];
        r.desc = read_string(f, "MOD_QELVAR_RCONN%u_DESC", i + 1);
        r.type = read_uint(f, "MOD_QELVAR_RCONN%u_TYPE", i + 1);
        r.ipaddr = read_string(f, "MOD_QELVAR_RCONN%u_IPADDR", i + 1);
        r.port = read_uint(f, "MOD_QELVAR_RCONN%u_PORT", i + 1);
    }
    for (unsigned i = 0; i < NUM_ROUTE; ++i) {
        settings_route& r = s->route[i];
        r.desc = read_string(f, "MOD_QELVAR_ROUTE%u_DESC", i + 1);
        r.address = read_uint(f, "MOD_QELVAR_ROUTE%u_ADDRESS", i + 1);
        r.connid = read_uint(f, "MOD_QELVAR_ROUTE%u_CONNID", i + 1);
        r.present = has_key(f, "MOD_QELVAR_ROUTE%u_ADDRESS", i + 1);
    }
    s->def_route_enabled = read_uint(f, "MOD_QELVAR_DEF_ROUTE_ENABLED");
    s->def_route_connid = read_uint(f, "MOD_QELVAR_DEF_ROUTE_CONNID");
    s->log_level = read_string(f, "MOD_QELVAR_LOG_LEVEL");
}

// Empty text means 7, the debug level. "3" gives 3, while "8", "10" and "3 " give -1.
int settings_log_level(const char* text) {
    if (text[0] == '\0') return 7;
    return text[0] >= '0' && text[0] <= '7' && text[1] == '\0' ? text[0] - '0' : -1;
}

void settings_load(module_settings* s) {
    FILE* f = fopen(SETTINGS_PATH, "re");
    settings_read(f, s);
    if (f) fclose(f);
}
