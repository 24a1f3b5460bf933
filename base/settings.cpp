#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/base.h"

// One line buffer for the whole load: the reader runs on the main thread before any other thread exists.
// A longer line arrives in pieces of at most 16383 characters, each looked at as a line of its own.
static char settings_line[SETTINGS_LINE_MAX];

char* settings_split_line(char* line) {
    line[strcspn(line, "\r")] = '\0';
    line[strcspn(line, "\n")] = '\0';
    if (char* quote = strrchr(line, '"')) *quote = '\0';
    char* eq = strchr(line, '=');
    if (!eq) return nullptr;
    *eq = '\0';
    char* value = eq + 1;
    return *value == '"' ? value + 1 : value;
}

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
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    uint32_t magnitude = uint32_t(value);
    return negative ? 0u - magnitude : magnitude;
}

uint32_t settings_get_uint(FILE* f, const char* key) {
    if (!f) return 0;
    const char* value = settings_find(f, key);
    return value ? parse_uint(value) : 0;
}

char* settings_get_string(FILE* f, const char* key) {
    const char* value = f ? settings_find(f, key) : nullptr;
    char* copy = strdup(value ? value : "");
    // Every text must be a valid string; should the heap fail at start-up, an empty text stands in.
    static char empty[1];
    return copy ? copy : empty;
}

// Formats the key from its pattern and rewinds the file: every lookup starts at the top, so the first
// definition of a key wins.
static const char* start_lookup(FILE* f, char (&buf)[64], const char* pattern, va_list ap) {
    vsnprintf(buf, sizeof buf, pattern, ap);
    if (f) rewind(f);
    return buf;
}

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
    s->master_ipaddr = read_string(f, "MOD_QELVAR_MASTER_IPADDR");
    s->master_ip_count = settings_ipv4_list(s->master_ipaddr, s->master_ips, MASTER_IPADDR_MAX);
    s->dial_host = read_string(f, "MOD_QELVAR_DIAL_HOST");
    s->dial_port = read_uint(f, "MOD_QELVAR_DIAL_PORT");
    s->dial_backoff_max = read_uint(f, "MOD_QELVAR_DIAL_BACKOFF_MAX");
    s->tls = read_uint(f, "MOD_QELVAR_TLS");
    s->tls_cert = read_string(f, "MOD_QELVAR_TLS_CERT");
    s->tls_key = read_string(f, "MOD_QELVAR_TLS_KEY");
    s->tls_ca = read_string(f, "MOD_QELVAR_TLS_CA");
    s->tls_peer_name = read_string(f, "MOD_QELVAR_TLS_PEER_NAME");
    s->tls_peer_sha256 = read_string(f, "MOD_QELVAR_TLS_PEER_SHA256");
}

int settings_log_level(const char* text) {
    if (text[0] == '\0') return 7;
    return text[0] >= '0' && text[0] <= '7' && text[1] == '\0' ? text[0] - '0' : -1;
}

int settings_ipv4_list(const char* text, uint32_t* out, int max) {
    int count = 0;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return 0;
    for (;;) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char* first = p;
        const char* last = end;
        while (first < last && isspace(static_cast<unsigned char>(*first))) ++first;
        while (last > first && isspace(static_cast<unsigned char>(last[-1]))) --last;
        char item[INET_ADDRSTRLEN];
        if (count == max || last - first >= INET_ADDRSTRLEN) return -1;
        memcpy(item, first, size_t(last - first));
        item[last - first] = '\0';
        in_addr a;
        if (inet_pton(AF_INET, item, &a) != 1) return -1;
        out[count++] = a.s_addr;
        if (*end == '\0') return count;
        p = end + 1;
    }
}

// Logs a refused setting with its text as the file has it (or its number when the file is not at hand).
static void refuse(FILE* f, const char* key, uint32_t value, const char* why) {
    const char* text = nullptr;
    if (f) {
        rewind(f);
        text = settings_find(f, key);
    }
    if (text)
        syslog(LOG_ERR, "%s=%s refused: %s", key, text, why);
    else
        syslog(LOG_ERR, "%s=%u refused: %s", key, value, why);
}

int settings_check(FILE* f, const module_settings* s) {
    struct limit {
        const char* key;
        uint32_t value;
        uint32_t max;
        const char* why;
    };
    const limit limits[] = {
        {"MOD_QELVAR_PORT", s->port, 65535, "a port is at most 65535"},
        {"MOD_QELVAR_ADDR", s->addr, 0xFFEF, "link addresses 0xFFF0 and above are reserved or broadcast"},
        {"MOD_QELVAR_MASTER_ADDR", s->master_addr, 0xFFEF,
         "link addresses 0xFFF0 and above are reserved or broadcast"},
        {"MOD_QELVAR_KEEPALIVE_TIME", s->keepalive_time, KEEPALIVE_TIME_MAX, "at most 32767 seconds"},
        {"MOD_QELVAR_KEEPALIVE_INTVL", s->keepalive_intvl, KEEPALIVE_TIME_MAX, "at most 32767 seconds"},
        {"MOD_QELVAR_KEEPALIVE_PROBES", s->keepalive_probes, KEEPALIVE_PROBES_MAX, "at most 127 probes"},
    };
    int refused = 0;
    for (const limit& l : limits)
        if (l.value > l.max) {
            refuse(f, l.key, l.value, l.why);
            refused = 1;
        }
    if (settings_log_level(s->log_level) < 0) {
        syslog(LOG_ERR, "%s=%s refused: a syslog level is one digit 0..7", "MOD_QELVAR_LOG_LEVEL", s->log_level);
        refused = 1;
    }
    if (s->master_ip_count < 0) {
        syslog(LOG_ERR, "%s=%s refused: at most %d IPv4 addresses separated by commas",
               "MOD_QELVAR_MASTER_IPADDR", s->master_ipaddr, MASTER_IPADDR_MAX);
        refused = 1;
    }
    if (settings_dials(s) && !settings_host_ok(s->dial_host)) {
        syslog(LOG_ERR, "%s=%s refused: a host name or IPv4 address of letters, digits, '.', '-' and '_'",
               "MOD_QELVAR_DIAL_HOST", s->dial_host);
        refused = 1;
    }
    if (settings_dials(s) && s->protocol == 1) {
        refuse(f, "MOD_QELVAR_PROTOCOL", s->protocol, "the outstation dials its master over TCP only");
        refused = 1;
    }
    if (s->dial_port > 65535) {
        refuse(f, "MOD_QELVAR_DIAL_PORT", s->dial_port, "a port is at most 65535");
        refused = 1;
    }
    if (s->dial_backoff_max > DIAL_BACKOFF_MAX_S) {
        refuse(f, "MOD_QELVAR_DIAL_BACKOFF_MAX", s->dial_backoff_max, "at most 3600 seconds");
        refused = 1;
    }
    if (s->tls > 1) {
        refuse(f, "MOD_QELVAR_TLS", s->tls, "0 (off) or 1 (on)");
        refused = 1;
    }
    if (s->tls && s->protocol == 1) {
        refuse(f, "MOD_QELVAR_PROTOCOL", s->protocol, "TLS runs over TCP only");
        refused = 1;
    }
    const struct {
        const char* key;
        const char* text;
    } tls_files[] = {{"MOD_QELVAR_TLS_CERT", s->tls_cert},
                     {"MOD_QELVAR_TLS_KEY", s->tls_key},
                     {"MOD_QELVAR_TLS_CA", s->tls_ca}};
    for (const auto& t : tls_files)
        if (s->tls && (!t.text || !t.text[0])) {
            syslog(LOG_ERR, "%s= refused: TLS needs the path of this file", t.key);
            refused = 1;
        }
    uint8_t sum[32];
    if (s->tls_peer_sha256 && s->tls_peer_sha256[0] && hex_decode(s->tls_peer_sha256, sum, 32) != 32) {
        syslog(LOG_ERR, "%s=%s refused: a SHA-256 is 64 hex digits (colons between pairs allowed)",
               "MOD_QELVAR_TLS_PEER_SHA256", s->tls_peer_sha256);
        refused = 1;
    }
    return refused;
}

bool settings_host_ok(const char* host) {
    const size_t n = strlen(host);
    if (n == 0 || n > 253) return false;
    for (const char* p = host; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-' && *p != '_') return false;
    return true;
}

// Opens the settings without waiting (a FIFO at the path would block a plain open) and takes its first
// SETTINGS_MAX_BYTES as a stream. Null when there is no readable file; *refused when the path is no
// regular file. *copy is the heap buffer behind the stream, freed by the caller.
static FILE* open_settings(bool* refused, char** copy) {
    *refused = false;
    *copy = nullptr;
    int fd = open(SETTINGS_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "settings file %s is not a regular file", SETTINGS_PATH);
        close(fd);
        *refused = true;
        return nullptr;
    }
    if (st.st_size > SETTINGS_MAX_BYTES)
        syslog(LOG_WARNING, "settings file %s: only its first %d bytes are read", SETTINGS_PATH,
               SETTINGS_MAX_BYTES);
    const size_t cap = st.st_size < SETTINGS_MAX_BYTES ? size_t(st.st_size) : size_t(SETTINGS_MAX_BYTES);
    char* buf = static_cast<char*>(malloc(cap + 1));
    size_t n = 0;
    while (buf && n < cap) {
        ssize_t got = read(fd, buf + n, cap - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += size_t(got);
    }
    close(fd);
    FILE* f = buf && n > 0 ? fmemopen(buf, n, "r") : nullptr;
    if (!f)
        free(buf);
    else
        *copy = buf;
    return f;
}

int settings_load(module_settings* s) {
    bool refused;
    char* copy;
    FILE* f = open_settings(&refused, &copy);
    if (refused) return 1;
    settings_read(f, s);
    const int rc = settings_check(f, s);
    if (f) fclose(f);
    free(copy);
    return rc;
}
