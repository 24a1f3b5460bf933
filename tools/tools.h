// Operator tools: the statistics block read by programs beside the daemon, and the check of a settings
// file with the daemon's own reader and refusals. The programs qelvar-stats, qelvar-settings and qelvar-probe
// are thin command lines over these.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/base.h"

// ---- Statistics block (stats_view.cpp) ----

// Attaches read-only to the daemon's block, keyed as the daemon keys it: ftok(binary, 1), binary being
// the daemon's installed path (STATS_KEY_PATH) unless another is given. Returns the first counter, or
// null with a sentence for the operator in *why (no such file, no block, no permission, too small).
// *holders: how many processes had the block attached before this one (the daemon holds it while it
// runs; 0 means the counters are those of an earlier run).
const volatile uint32_t* stats_view_attach(const char* binary, std::string* why, int* holders);
// Removes the block of binary when no process holds it (a stopped daemon's). 1 removed, 0 none to
// remove (*why empty) or still held (*why says so), -1 failed (*why says why).
int stats_view_remove_stale(const char* binary, std::string* why);
// Copies the 24 counters; each is read whole (aligned 32-bit loads), none is locked.
void stats_view_copy(const volatile uint32_t* block, uint32_t out[STATS_COUNT]);

// Prints the counters, one per line: group, label, value. With before and seconds > 0 each line also
// shows the change per second since before (a counter below its earlier value counts from 0: the daemon
// restarted and zeroed the block).
void stats_print_text(FILE* out, const uint32_t now[STATS_COUNT], const uint32_t* before, double seconds);
// The same as one JSON object on one line: {"counters":{LABEL:VALUE,...}} and, with before, a
// "per_second" object keyed alike; then "attached": whether the daemon holds the block.
void stats_print_json(FILE* out, const uint32_t now[STATS_COUNT], const uint32_t* before, double seconds,
                      bool attached);

// ---- Command lines (tools.cpp) ----

// The end of a tool's run: flushes standard output and turns a failed write (a full disk, a closed
// pipe, /dev/full) into exit status 1 with a message, so that a script never takes a cut output for a
// whole one. Returns status, or 1 when writing failed.
int tool_exit(const char* tool, int status);
// Prints "TOOL VERSION" for --version.
int tool_version(const char* tool);

// ---- Settings check (settings_check.cpp) ----

enum class setting_origin { file, defaulted };

// One key as the daemon will use it.
struct setting_value {
    std::string key;
    std::string value;  // number in decimal, or the text (empty texts shown as "")
    setting_origin origin;
    int line;          // line of the file that gave it, 0 for a default
    std::string note;  // why a default stands in for a value in the file, or what the value means
};

struct setting_warning {
    int line;  // 0: about the file as a whole (a key it lacks)
    std::string text;
    bool refused = false;  // the daemon refuses this and does not start; text is its message
};

struct settings_report {
    std::vector<setting_value> values;      // every known key, in the daemon's order
    std::vector<setting_warning> warnings;  // in line order; those about missing keys last
    bool refused = false;                   // some warning is a refusal: the daemon will not start
};

// Checks a settings file as settings_open gives it (f null: a file with nothing in it; cut: the file
// went on beyond what the daemon reads) with the daemon's reader, defaults and refusals.
settings_report settings_check(FILE* f, bool cut);
// Whole days from now until the first of the certificates in a PEM file expires (negative once one has);
// INT64_MAX when the file holds none that can be read, or the tools are built without TLS.
int64_t certificate_days_left(const char* path, time_t now);
