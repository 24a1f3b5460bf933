// The router's status tool, looked up by key, and the GNSS position from the tool or the statistics file.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "device/device.h"

namespace {

constexpr int32_t VALUE_MAX = 128;  // a value of 128 characters or more reads as "N/A"
constexpr int32_t NAME_MAX_LEN = 32;
constexpr int64_t GNSS_FILE_LIMIT = 1024;

// Per-thread state, so that no lock is needed and a text handed to one thread is never overwritten by
// another. The tool's output is captured into a scratch buffer first, so that a failed run leaves the
// held section intact. Only the threads that read the status tool (start-up and the event worker) get
// one, on first use: as thread-local storage it would be laid out and cleared in every thread. The
// small fields come first and the buffers are not cleared, so that only the pages an output reaches are
// touched.
struct status_state {
    char cached_section[NAME_MAX_LEN];
    int32_t cached_at;
    bool latitude_held;  // the last position read was a latitude, whose result follows
    int latitude_rc;
    gnss_fix latitude_fix;
    char value[VALUE_MAX];
    char serial_number[32];
    char module_model[32];
    char output[RUN_OUTPUT_MAX];
    char scratch[RUN_OUTPUT_MAX];
};
thread_local status_state* state;

status_state* thread_state() {
    if (!state && (state = static_cast<status_state*>(malloc(sizeof(status_state))))) {
        // Every other field is written before it is read.
        state->cached_section[0] = '\0';
        state->cached_at = 0;
        state->latitude_held = false;
    }
    return state;
}

const char* copy_cut(char (&dst)[32], const char* src) {
    snprintf(dst, sizeof dst, "%s", src);
    return dst;
}

const char* const NOT_AVAILABLE = "N/A";

// True when text parses as a time in the given format (trailing characters allowed).
bool time_parses(const char* text, const char* format) {
    struct tm tm = {};
    return strptime(text, format, &tm) != nullptr;
}

}  // namespace

const char* status_section(const char* section, int32_t max_age) {
    status_state* st = thread_state();
    if (!st) return "";
    int64_t now = mono_seconds();
    if (strcmp(section, st->cached_section) == 0 && int64_t{st->cached_at} + max_age >= now)
        return st->output;

    run_capture_stdout(st->scratch, RUN_OUTPUT_MAX);
    if (run_program("/usr/bin/status", "-v", section, static_cast<char*>(nullptr)) != 0) return "";
    memcpy(st->output, st->scratch, strlen(st->scratch) + 1);
    snprintf(st->cached_section, sizeof st->cached_section, "%s", section);
    // The output's age counts from when the tool ended, so a slow tool does not expire its own output.
    st->cached_at = static_cast<int32_t>(mono_seconds());
    return st->output;
}

const char* status_find(const char* text, const char* key) {
    status_state* st = thread_state();
    if (!st) return NOT_AVAILABLE;
    char* value = st->value;
    size_t key_len = strlen(key);
    for (const char* line = text; *line != '\0';) {
        const char* end = strchr(line, '\n');
        if (end == nullptr) end = line + strlen(line);
        if (strncmp(line, key, key_len) == 0) {
            for (const char* p = line; p + 1 < end; p++) {
                if (p[0] != ':' || p[1] != ' ') continue;
                const char* v = p + 2;
                size_t len = static_cast<size_t>(end - v);
                if (len == 0 || len >= VALUE_MAX) return NOT_AVAILABLE;
                memcpy(value, v, len);
                value[len] = '\0';
                return value;
            }
            return NOT_AVAILABLE;
        }
        if (*end == '\0') break;
        line = end + 1;
    }
    return NOT_AVAILABLE;
}

const char* status_get(const char* section, const char* key) {
    return status_find(status_section(section, 1), key);
}

const char* status_serial_number() {
    status_state* st = thread_state();
    return st ? copy_cut(st->serial_number, status_get("sys", "Serial Number")) : NOT_AVAILABLE;
}
const char* status_module_model() {
    status_state* st = thread_state();
    return st ? copy_cut(st->module_model, status_get("module", "Model")) : NOT_AVAILABLE;
}

float parse_coordinate(const char* text, char letter) {
    char* end;
    float v = strtof(text, &end);
    if (end == text) return 0;
    return *end == letter ? -v : v;
}

int gnss_present() {
    const char* count = read_first_line("/run/sys/hardware/gnss/count");
    if (*count != '\0') {
        // Saturated, so that a huge count reads as present on 32- and 64-bit routers alike.
        const long long n = strtoll(count, nullptr, 10);
        return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    }
    return file_exists("/opt/gps") ? 1 : 0;
}

int gnss_parse_geoloc(const char* geoloc, gnss_fix* fix) {
    const char* lat = status_find(geoloc, "Latitude");
    if (strcmp(lat, "N/A") == 0) return -1;
    // Each status_find reuses the value buffer, so the latitude is converted before the next lookup.
    fix->latitude = parse_coordinate(lat, 'S');
    fix->longitude = parse_coordinate(status_find(geoloc, "Longitude"), 'W');
    return 0;
}

int gnss_parse_gnss(const char* gnss, gnss_fix* fix) {
    const char* t = status_find(gnss, "Current Time (UTC)");
    bool ok = time_parses(t, "%Y-%m-%d %H:%M:%S");
    if (!ok) syslog(LOG_DEBUG, "Current Time (UTC) in bad format (%s)", t);
    const char* type = status_find(gnss, "Fix Type");
    fix->fix_type = strcmp(type, "No") == 0   ? 1
                    : strcmp(type, "2D") == 0 ? 2
                    : strcmp(type, "3D") == 0 ? 3
                                              : 0;
    return ok ? 0 : -1;
}

int gnss_parse_stats(const char* text, gnss_fix* fix) {
    if (gnss_parse_geoloc(text, fix) != 0) return -1;
    // "dd.mm.yyyy,hh:mm:ss" from the first ten characters of the date and eight of the time. The date is
    // copied out first because the next status_find reuses the value buffer.
    char date[11];
    snprintf(date, sizeof date, "%s", status_find(text, "Date"));
    char stamp[20];
    snprintf(stamp, sizeof stamp, "%s,%.8s", date, status_find(text, "Current time (UTC)"));
    bool ok = time_parses(stamp, "%d.%m.%Y,%H:%M:%S");
    if (!ok) syslog(LOG_DEBUG, "Date and Current time (UTC) in bad format (%s)", stamp);
    fix->fix_type = status_find(text, "Fix status")[0] == '0' ? 1 : 2;
    return ok ? 0 : -1;
}

int gnss_read(gnss_fix* fix) {
    if (gnss_present() == 0) return -1;
    const char* geoloc = status_section("geoloc", 1);
    if (*geoloc != '\0') {
        if (gnss_parse_geoloc(geoloc, fix) != 0) return -1;
        return gnss_parse_gnss(status_section("gnss", 1), fix);
    }
    int r = gnss_read_file("/run/stats.gps", fix);
    if (r == -2) r = gnss_read_file("/var/tmp/stats.gps", fix);
    return r < 0 ? -1 : 0;
}

int gnss_read_position(int32_t a, gnss_fix* fix) {
    status_state* st = thread_state();
    if (st && a == 1 && st->latitude_held) {
        st->latitude_held = false;
        *fix = st->latitude_fix;
        return st->latitude_rc;
    }
    int rc = gnss_read(fix);
    if (st) {
        st->latitude_held = a == 0;
        st->latitude_rc = rc;
        st->latitude_fix = *fix;
    }
    return rc;
}

int gnss_read_file(const char* path, gnss_fix* fix) {
    char* text = read_whole_file(path, GNSS_FILE_LIMIT);
    int r = text != nullptr && *text != '\0' ? gnss_parse_stats(text, fix) : -2;
    free(text);
    return r;
}
