#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/base.h"

// One line buffer for the whole load: the reader runs on the main thread before any other thread exists.
// A longer line arrives in pieces of at most 16383 characters, each looked at as a line of its own. It is
// taken from the heap on first use and given back by settings_close, so that the pages a load touched
// serve later allocations instead of staying with the process.
static char* settings_line;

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
    if (!settings_line && !(settings_line = static_cast<char*>(malloc(SETTINGS_LINE_MAX)))) return nullptr;
    while (fgets(settings_line, SETTINGS_LINE_MAX, f)) {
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

namespace {

bool log_level_ok(const char* text) { return settings_log_level(text) >= 0; }

bool master_list_ok(const char* text) {
    uint32_t ips[MASTER_IPADDR_MAX];
    return settings_ipv4_list(text, ips, MASTER_IPADDR_MAX) >= 0;
}
static_assert(MASTER_IPADDR_MAX == 16, "the refusal below names the number");

// Empty (the outstation listens), or a name the resolver takes as it is: 1..253 letters, digits, '.',
// '-' and '_' (so also a dotted IPv4 address).
bool dial_host_ok(const char* text) {
    const size_t n = strlen(text);
    if (n > 253) return false;
    for (const char* p = text; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-' && *p != '_') return false;
    return true;
}

bool sha256_ok(const char* text) {
    uint8_t sum[32];
    return text[0] == '\0' || hex_decode(text, sum, 32) == 32;
}

constexpr const char* LINK_ADDRESS_WHY = "link addresses 0xFFF0 and above are reserved or broadcast";
constexpr const char* TIMEOUT_WHY = "at most 3600 seconds";
static_assert(SETTINGS_TIMEOUT_MAX_S == 3600, "TIMEOUT_WHY names the bound");
static_assert(DIAL_BACKOFF_MAX_S == 3600, "the refusal of MOD_QELVAR_DIAL_BACKOFF_MAX names the bound");

}  // namespace

static_assert(sizeof settings_groups / sizeof settings_groups[0] == SG_ROUTE + 1, "a shape for every group");
static_assert(sizeof(module_settings) <= UINT16_MAX, "field offsets fit the rows");

#define FIELD(f) uint16_t(offsetof(module_settings, f))

// In the order the reader reads them: the keys of one group's entry together, entry after entry.
const settings_key settings_keys[] = {
    {"MOD_QELVAR_ENABLED", SG_SINGLE, SK_NUMBER, FIELD(enabled)},
    {"MOD_QELVAR_PROTOCOL", SG_SINGLE, SK_NUMBER, FIELD(protocol)},
    {"MOD_QELVAR_PORT", SG_SINGLE, SK_NUMBER, FIELD(port), 20000, false, 65535, nullptr,
     "a port is at most 65535"},
    {"MOD_QELVAR_KEEPALIVE", SG_SINGLE, SK_NUMBER, FIELD(keepalive)},
    {"MOD_QELVAR_KEEPALIVE_TIME", SG_SINGLE, SK_NUMBER, FIELD(keepalive_time), 3600, true, KEEPALIVE_TIME_MAX,
     nullptr, "at most 32767 seconds"},
    {"MOD_QELVAR_KEEPALIVE_INTVL", SG_SINGLE, SK_NUMBER, FIELD(keepalive_intvl), 10, true, KEEPALIVE_TIME_MAX,
     nullptr, "at most 32767 seconds"},
    {"MOD_QELVAR_KEEPALIVE_PROBES", SG_SINGLE, SK_NUMBER, FIELD(keepalive_probes), 5, true,
     KEEPALIVE_PROBES_MAX, nullptr, "at most 127 probes"},
    {"MOD_QELVAR_ADDR", SG_SINGLE, SK_NUMBER, FIELD(addr), 0, false, 0xFFEF, nullptr, LINK_ADDRESS_WHY},
    {"MOD_QELVAR_MASTER_ADDR", SG_SINGLE, SK_NUMBER, FIELD(master_addr), 0, false, 0xFFEF, nullptr,
     LINK_ADDRESS_WHY},
    {"MOD_QELVAR_CONFIRM_TIMEOUT", SG_SINGLE, SK_NUMBER, FIELD(confirm_timeout), 0, false,
     SETTINGS_TIMEOUT_MAX_S, nullptr, TIMEOUT_WHY},
    {"MOD_QELVAR_RESEND_DELAY", SG_SINGLE, SK_NUMBER, FIELD(resend_delay), 0, false, SETTINGS_TIMEOUT_MAX_S,
     nullptr, TIMEOUT_WHY},
    {"MOD_QELVAR_RESEND_LIMIT", SG_SINGLE, SK_NUMBER, FIELD(resend_limit)},
    {"MOD_QELVAR_SBO_TIMEOUT", SG_SINGLE, SK_NUMBER, FIELD(sbo_timeout), 0, false, SETTINGS_TIMEOUT_MAX_S,
     nullptr, TIMEOUT_WHY},
    {"MOD_QELVAR_TIME_SYNC", SG_SINGLE, SK_NUMBER, FIELD(time_sync)},
    {"MOD_QELVAR_HOLD_EVENTS", SG_SINGLE, SK_NUMBER, FIELD(hold_events)},
    {"MOD_QELVAR_CLASS%u_EVENTS", SG_CLASS, SK_NUMBER, FIELD(class_events[1])},
    {"MOD_QELVAR_BIN%u_ENABLED", SG_BIN, SK_ENABLE, FIELD(bin[0].enabled)},
    {"MOD_QELVAR_BIN%u_CLASS", SG_BIN, SK_CLASS, FIELD(bin[0].event_class)},
    {"MOD_QELVAR_BOUT%u_ENABLED", SG_BOUT, SK_ENABLE, FIELD(bout[0].enabled)},
    {"MOD_QELVAR_BOUT%u_CLASS", SG_BOUT, SK_CLASS, FIELD(bout[0].event_class)},
    {"MOD_QELVAR_BOUT%u_MODIFIABLE", SG_BOUT, SK_NUMBER, FIELD(bout[0].modifiable)},
    {"MOD_QELVAR_ANALOG%u_ENABLED", SG_ANALOG, SK_ENABLE, FIELD(analog[0].enabled)},
    {"MOD_QELVAR_ANALOG%u_CLASS", SG_ANALOG, SK_CLASS, FIELD(analog[0].event_class)},
    {"MOD_QELVAR_ANALOG%u_LOW", SG_ANALOG, SK_NUMBER, FIELD(analog[0].low)},
    {"MOD_QELVAR_ANALOG%u_HIGH", SG_ANALOG, SK_NUMBER, FIELD(analog[0].high)},
    {"MOD_QELVAR_ANALOG%u_DEADBAND", SG_ANALOG, SK_NUMBER, FIELD(analog[0].deadband)},
    {"MOD_QELVAR_COUNTER%u_ENABLED", SG_COUNTER, SK_ENABLE, FIELD(counter[0].enabled)},
    {"MOD_QELVAR_COUNTER%u_CLASS", SG_COUNTER, SK_CLASS, FIELD(counter[0].event_class)},
    {"MOD_QELVAR_COUNTER%u_LIMIT", SG_COUNTER, SK_NUMBER, FIELD(counter[0].limit), 0, false,
     SETTINGS_COUNTER_LIMIT_MAX, nullptr, "a counter step is at most 2147483647"},
    {"MOD_QELVAR_PORT%u_BAUDRATE", SG_SERIAL, SK_NUMBER, FIELD(serial_ports[0].baudrate)},
    {"MOD_QELVAR_PORT%u_DATABITS", SG_SERIAL, SK_NUMBER, FIELD(serial_ports[0].databits)},
    {"MOD_QELVAR_PORT%u_PARITY", SG_SERIAL, SK_TEXT, FIELD(serial_ports[0].parity)},
    {"MOD_QELVAR_PORT%u_STOPBITS", SG_SERIAL, SK_NUMBER, FIELD(serial_ports[0].stopbits)},
    {"MOD_QELVAR_PORT%u_SPLIT", SG_SERIAL, SK_NUMBER, FIELD(serial_ports[0].split)},
    {"MOD_QELVAR_RCONN%u_DESC", SG_RCONN, SK_TEXT, FIELD(rconn[0].desc)},
    {"MOD_QELVAR_RCONN%u_TYPE", SG_RCONN, SK_NUMBER, FIELD(rconn[0].type)},
    {"MOD_QELVAR_RCONN%u_IPADDR", SG_RCONN, SK_TEXT, FIELD(rconn[0].ipaddr)},
    {"MOD_QELVAR_RCONN%u_PORT", SG_RCONN, SK_NUMBER, FIELD(rconn[0].port)},
    {"MOD_QELVAR_ROUTE%u_DESC", SG_ROUTE, SK_TEXT, FIELD(route[0].desc)},
    {"MOD_QELVAR_ROUTE%u_ADDRESS", SG_ROUTE, SK_NUMBER, FIELD(route[0].address)},
    {"MOD_QELVAR_ROUTE%u_CONNID", SG_ROUTE, SK_NUMBER, FIELD(route[0].connid)},
    {"MOD_QELVAR_ROUTE%u_ADDRESS", SG_ROUTE, SK_PRESENCE, FIELD(route[0].present)},
    {"MOD_QELVAR_DEF_ROUTE_ENABLED", SG_SINGLE, SK_NUMBER, FIELD(def_route_enabled)},
    {"MOD_QELVAR_DEF_ROUTE_CONNID", SG_SINGLE, SK_NUMBER, FIELD(def_route_connid)},
    {"MOD_QELVAR_LOG_LEVEL", SG_SINGLE, SK_TEXT, FIELD(log_level), 0, false, UINT32_MAX, log_level_ok,
     "a syslog level is one digit 0..7"},
    {"MOD_QELVAR_MASTER_IPADDR", SG_SINGLE, SK_TEXT, FIELD(master_ipaddr), 0, false, UINT32_MAX,
     master_list_ok, "at most 16 IPv4 addresses separated by commas"},
    {"MOD_QELVAR_DIAL_HOST", SG_SINGLE, SK_TEXT, FIELD(dial_host), 0, false, UINT32_MAX, dial_host_ok,
     "a host name or IPv4 address of letters, digits, '.', '-' and '_'"},
    {"MOD_QELVAR_DIAL_PORT", SG_SINGLE, SK_NUMBER, FIELD(dial_port), 20000, true, 65535, nullptr,
     "a port is at most 65535"},
    {"MOD_QELVAR_DIAL_BACKOFF_MAX", SG_SINGLE, SK_NUMBER, FIELD(dial_backoff_max), 60, true,
     DIAL_BACKOFF_MAX_S, nullptr, TIMEOUT_WHY},
    {"MOD_QELVAR_TLS", SG_SINGLE, SK_NUMBER, FIELD(tls), 0, false, 1, nullptr, "0 (off) or 1 (on)"},
    {"MOD_QELVAR_TLS_CERT", SG_SINGLE, SK_TEXT, FIELD(tls_cert)},
    {"MOD_QELVAR_TLS_KEY", SG_SINGLE, SK_TEXT, FIELD(tls_key)},
    {"MOD_QELVAR_TLS_CA", SG_SINGLE, SK_TEXT, FIELD(tls_ca)},
    {"MOD_QELVAR_TLS_PEER_NAME", SG_SINGLE, SK_TEXT, FIELD(tls_peer_name)},
    {"MOD_QELVAR_TLS_PEER_SHA256", SG_SINGLE, SK_TEXT, FIELD(tls_peer_sha256), 0, false, UINT32_MAX,
     sha256_ok, "a SHA-256 is 64 hex digits (colons between pairs allowed)"},
};
const int settings_key_count = int(sizeof settings_keys / sizeof settings_keys[0]);

#undef FIELD

void settings_key_name(const settings_key& k, unsigned entry, char (&out)[64]) {
    snprintf(out, sizeof out, k.pattern, entry + settings_groups[k.group].first);
}

static void* field_of(module_settings* s, const settings_key& k, unsigned entry) {
    return reinterpret_cast<char*>(s) + k.offset + entry * settings_groups[k.group].stride;
}

uint32_t* settings_number(module_settings* s, const settings_key& k, unsigned entry) {
    return static_cast<uint32_t*>(field_of(s, k, entry));
}

char** settings_text(module_settings* s, const settings_key& k, unsigned entry) {
    return static_cast<char**>(field_of(s, k, entry));
}

// The record is only read here; the field's address is found as for writing.
uint32_t settings_number_value(const module_settings* s, const settings_key& k, unsigned entry) {
    return *settings_number(const_cast<module_settings*>(s), k, entry);
}

const char* settings_text_value(const module_settings* s, const settings_key& k, unsigned entry) {
    return *settings_text(const_cast<module_settings*>(s), k, entry);
}

// The presence test of one point, from the caller's tables.
static hw_presence_fn presence_test(const hw_presence* present, settings_group g, unsigned i) {
    switch (g) {
        case SG_BIN:
            return present->bin[i];
        case SG_BOUT:
            return present->bout[i];
        case SG_ANALOG:
            return present->analog[i];
        case SG_COUNTER:
            return present->counter[i];
        case SG_SINGLE:
        case SG_CLASS:
        case SG_SERIAL:
        case SG_RCONN:
        case SG_ROUTE:
            break;
    }
    return nullptr;
}

// A point is enabled only when its key asks for it and the router has the source behind it; the
// presence test runs only for a non-zero key.
static uint32_t point_enabled(uint32_t requested, const hw_presence* tables, settings_group g, unsigned i) {
    if (requested == 0) return 0;
    hw_presence_fn present = presence_test(tables, g, i);
    return present && present() != 0 ? 1 : 0;
}

// Every lookup starts at the top, so the first definition of a key wins.
// With present null, a point's ENABLED field keeps the key's number.
static void read_key(FILE* f, module_settings* s, const settings_key& k, unsigned entry,
                     const hw_presence* present) {
    char key[64];
    settings_key_name(k, entry, key);
    if (f) rewind(f);
    switch (k.kind) {
        case SK_NUMBER:
            *settings_number(s, k, entry) = settings_get_uint(f, key);
            break;
        case SK_ENABLE: {
            const uint32_t requested = settings_get_uint(f, key);
            *settings_number(s, k, entry) =
                present ? point_enabled(requested, present, k.group, entry) : requested;
            break;
        }
        case SK_TEXT:
        case SK_CLASS:
            *settings_text(s, k, entry) = settings_get_string(f, key);
            break;
        case SK_PRESENCE:
            *static_cast<bool*>(field_of(s, k, entry)) = f && settings_find(f, key);
            break;
    }
}

static void read_all(FILE* f, module_settings* s, const hw_presence* present) {
    settings_for_each([&](const settings_key& k, unsigned entry) { read_key(f, s, k, entry, present); });
    s->master_ip_count = settings_ipv4_list(s->master_ipaddr, s->master_ips, MASTER_IPADDR_MAX);
}

void settings_read(FILE* f, module_settings* s, const hw_presence* present) { read_all(f, s, present); }

void settings_read_as_written(FILE* f, module_settings* s) { read_all(f, s, nullptr); }

void settings_defaults(module_settings* s) {
    settings_for_each([&](const settings_key& k, unsigned entry) {
        if (k.fallback == 0 || (k.tcp_only && s->protocol == 1)) return;
        uint32_t* v = settings_number(s, k, entry);
        if (*v == 0) *v = k.fallback;
    });
}

void settings_free_texts(module_settings* s) {
    settings_for_each([&](const settings_key& k, unsigned entry) {
        if (k.kind != SK_TEXT && k.kind != SK_CLASS) return;
        char** t = settings_text(s, k, entry);
        free(*t);
        *t = nullptr;
    });
}

bool settings_connid_in_use(const module_settings* s, uint32_t id) {
    for (const settings_route& r : s->route)
        if (r.present && r.connid == id) return true;
    return s->def_route_enabled && s->def_route_connid == id;
}

namespace {

// Where a refusal goes, and how many there were.
struct refusals {
    FILE* f;
    settings_refusal_fn fn;
    void* ctx;
    int count;
};

// Reports key as refused, with its text as the file has it, else the value read (number, or text).
void refuse(refusals* r, const char* key, uint32_t number, const char* text, const char* why) {
    const char* written = nullptr;
    if (r->f) {
        rewind(r->f);
        written = settings_find(r->f, key);
    }
    char shown[16];
    if (!written && !text) snprintf(shown, sizeof shown, "%u", number);
    // A line piece is shorter than SETTINGS_LINE_MAX, so the whole text fits.
    QV_PAGE_ALIGNED static char message[SETTINGS_LINE_MAX + 256];
    snprintf(message, sizeof message, "%s=%s refused: %s", key, written ? written : text ? text : shown, why);
    r->fn(r->ctx, key, message);
    ++r->count;
}

// Addresses of this machine without asking any name server: the loopback network, the wildcard address
// (a connection to it reaches this machine), "localhost", and the addresses of its interfaces now.
bool local_address(const char* host) {
    if (strcasecmp(host, "localhost") == 0) return true;
    in_addr a;
    // The same parse as the router's look-up, which takes any text inet_aton takes as an address.
    if (!inet_aton(host, &a)) return false;
    const uint32_t h = ntohl(a.s_addr);
    if (h == INADDR_ANY || (h >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    freeifaddrs(list);
    return found;
}

// A remote station that a route leads to and that is the outstation's own master endpoint: the same
// protocol (TCP with a TCP master, UDP with a UDP master), the master's port, an address of this router.
void refuse_own_endpoints(refusals* r, const module_settings* s) {
    const bool udp_master = s->protocol == 1;
    for (unsigned i = 0; i < NUM_RCONN; ++i) {
        const settings_rconn& c = s->rconn[i];
        const bool same_protocol = udp_master ? c.type == 1 : c.type == 0;
        if (!same_protocol || c.port != s->port || !settings_connid_in_use(s, i + 2)) continue;
        if (!local_address(c.ipaddr)) continue;
        char key[64], why[160];
        snprintf(key, sizeof key, "MOD_QELVAR_RCONN%u_IPADDR", i + 1);
        snprintf(why, sizeof why,
                 "with port %u over %s this remote station is the outstation's own master endpoint, and "
                 "frames routed there would loop",
                 c.port, udp_master ? "UDP" : "TCP");
        refuse(r, key, 0, c.ipaddr, why);
    }
}

// A dial-out and TLS need TCP, and TLS needs its three files, the key being a secret: a key file that
// every user of the router can read (or replace) is no longer one.
void refuse_dial_and_tls(refusals* r, const module_settings* s) {
    if (s->protocol == 1 && settings_dials(s))
        refuse(r, "MOD_QELVAR_PROTOCOL", s->protocol, nullptr,
               "the outstation dials its master over TCP only");
    if (s->protocol == 1 && s->tls)
        refuse(r, "MOD_QELVAR_PROTOCOL", s->protocol, nullptr, "TLS runs over TCP only");
    if (!s->tls) return;
    const struct {
        const char* key;
        const char* path;
    } files[] = {{"MOD_QELVAR_TLS_CERT", s->tls_cert},
                 {"MOD_QELVAR_TLS_KEY", s->tls_key},
                 {"MOD_QELVAR_TLS_CA", s->tls_ca}};
    for (const auto& file : files)
        if (file.path[0] == '\0') refuse(r, file.key, 0, file.path, "TLS needs the path of this file");
    struct stat st;
    if (s->tls_key[0] && stat(s->tls_key, &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH))) {
        char why[96];
        snprintf(why, sizeof why, "the key file is open to every user (mode %03o); chmod o-rw it",
                 unsigned(st.st_mode & 0777));
        refuse(r, "MOD_QELVAR_TLS_KEY", 0, s->tls_key, why);
    }
}

}  // namespace

int settings_check(FILE* f, const module_settings* s, settings_refusal_fn fn, void* ctx) {
    refusals r{f, fn, ctx, 0};
    settings_for_each([&](const settings_key& k, unsigned entry) {
        if (!k.why) return;
        char key[64];
        settings_key_name(k, entry, key);
        if (k.kind == SK_NUMBER || k.kind == SK_ENABLE) {
            const uint32_t v = settings_number_value(s, k, entry);
            if (v > k.max) refuse(&r, key, v, nullptr, k.why);
        } else if (k.kind == SK_TEXT || k.kind == SK_CLASS) {
            const char* t = settings_text_value(s, k, entry);
            if (k.valid && !k.valid(t)) refuse(&r, key, 0, t, k.why);
        }
    });
    refuse_dial_and_tls(&r, s);
    refuse_own_endpoints(&r, s);
    return r.count;
}

settings_file settings_open(const char* path) {
    settings_file sf;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sf.error = errno;
        return sf;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sf.regular = false;
        close(fd);
        return sf;
    }
    sf.cut = st.st_size > SETTINGS_MAX_BYTES;
    const size_t cap = sf.cut ? size_t(SETTINGS_MAX_BYTES) : size_t(st.st_size);
    char* buf = static_cast<char*>(malloc(cap + 1));
    size_t n = 0;
    while (buf && n < cap) {
        ssize_t got = read(fd, buf + n, cap - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) sf.error = errno;
        if (got <= 0) break;
        n += size_t(got);
    }
    close(fd);
    // A byte-order mark would otherwise be the first key's first three characters.
    const size_t skip = n >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    sf.f = buf && n > skip ? fmemopen(buf + skip, n - skip, "r") : nullptr;
    if (!sf.f) {
        free(buf);
    } else {
        // The text is in memory already: a stream buffer would only copy it (8 kB of heap touched).
        setvbuf(sf.f, nullptr, _IONBF, 0);
        sf.copy = buf;
    }
    return sf;
}

void settings_close(settings_file* sf) {
    if (sf->f) fclose(sf->f);
    free(sf->copy);
    free(settings_line);
    settings_line = nullptr;
    sf->f = nullptr;
    sf->copy = nullptr;
}

int settings_load(module_settings* s, const hw_presence* present) {
    settings_file sf = settings_open(SETTINGS_PATH);
    if (!sf.regular) {
        syslog(LOG_ERR, "settings file %s is not a regular file", SETTINGS_PATH);
        return 1;
    }
    if (sf.cut)
        syslog(LOG_WARNING, "settings file %s: only its first %d bytes are read", SETTINGS_PATH,
               SETTINGS_MAX_BYTES);
    settings_read(sf.f, s, present);
    settings_defaults(s);
    const int refused = settings_check(
        sf.f, s, [](void*, const char*, const char* message) { syslog(LOG_ERR, "%s", message); }, nullptr);
    settings_close(&sf);
    return refused ? 1 : 0;
}
