// qelvar-stats: prints the daemon's protocol counters from its statistics block.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tools/tools.h"

// Parses the options, then either removes a stale block or attaches to the block keyed by the
// daemon's path and prints a snapshot of its counters. With --watch it keeps the last two
// snapshots and the time between them, so each later print can show rates, until a signal or an
// output error ends the loop. Counters go to stdout and notices to stderr, which keeps JSON output
// parseable.
static const char usage[] =
    "usage: qelvar-stats [--binary PATH] [--json] [--watch N] [--last]\n"
    "       qelvar-stats [--binary PATH] --remove-stale\n"
    "Prints the 24 protocol counters of the running qelvard, read from its statistics block.\n"
    "  --binary PATH   the daemon's installed file, which keys the block (default /opt/qelvar/bin/qelvard)\n"
    "  --json          one JSON object per print; \"attached\" says whether the daemon holds the block\n"
    "  --watch N       print again every N seconds (1..86400) with the change per second; Ctrl-C ends\n"
    "  --last          a block that no daemon holds (the counters of an earlier run) is no failure\n"
    "  --remove-stale  remove the block if no daemon holds it (the package does so on removal)\n"
    "  --version       the tool's version\n"
    "Exit status: 0 printed (or removed, or no block to remove), 1 no block to read, no daemon attached\n"
    "(without --last), a block in use that --remove-stale left, or output lost; 2 bad command line.\n";

// Written by the signal handler and polled by the watch loop, hence the volatile sig_atomic_t
// type; the handler does nothing else.
static volatile sig_atomic_t stop_requested = 0;
static void on_stop(int) { stop_requested = 1; }

static double now_seconds() {
    // The monotonic clock is not set back when the wall clock is changed, so the difference of two
    // readings stays usable as a divisor for rates.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
    const char* binary = STATS_KEY_PATH;
    bool json = false, last = false, remove_stale = false;
    long watch = 0;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last fails this test and ends in the "unexpected
        // argument" branch.
        if (!strcmp(argv[i], "--binary") && i + 1 < argc) {
            binary = argv[++i];
        } else if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (!strcmp(argv[i], "--last")) {
            last = true;
        } else if (!strcmp(argv[i], "--remove-stale")) {
            remove_stale = true;
        } else if (!strcmp(argv[i], "--watch") && i + 1 < argc) {
            char* end = nullptr;
            watch = strtol(argv[++i], &end, 10);
            // "10s" is refused because end stops at 's', an empty text because it gives 0, and an
            // overflowing number because strtol clamps it beyond the range. So watch stays 0 only
            // when the option is absent.
            if (*end || watch < 1 || watch > 86400) {
                fprintf(stderr, "qelvar-stats: --watch takes whole seconds from 1 to 86400\n%s", usage);
                return 2;
            }
        } else if (!strcmp(argv[i], "--help")) {
            fputs(usage, stdout);
            return tool_exit("qelvar-stats", 0);
        } else if (!strcmp(argv[i], "--version")) {
            return tool_version("qelvar-stats");
        } else {
            fprintf(stderr, "qelvar-stats: unexpected argument '%s'\n%s", argv[i], usage);
            return 2;
        }
    }

    std::string why;
    if (remove_stale) {
        int r = stats_view_remove_stale(binary, &why);
        if (!why.empty()) fprintf(stderr, "qelvar-stats: %s\n", why.c_str());
        // Any message counts as failure, even when the result is not negative.
        return r < 0 || !why.empty() ? 1 : 0;
    }
    int holders = 0;
    const volatile uint32_t* block = stats_view_attach(binary, &why, &holders);
    if (!block) {
        fprintf(stderr, "qelvar-stats: %s\n", why.c_str());
        return 1;
    }
    const bool attached = holders > 0;
    if (!attached)
        fprintf(
            stderr,
            "qelvar-stats: no daemon is attached to the block: these are the counters of an earlier run\n");
    auto print = [&](const uint32_t* now, const uint32_t* before, double seconds) {
        if (json)
            stats_print_json(stdout, now, before, seconds, attached);
        else
            stats_print_text(stdout, now, before, seconds);
    };
    uint32_t now[STATS_COUNT];
    // Printing works on this private copy, since the daemon may change the block at any moment;
    // the same numbers later become the base for the next difference.
    stats_view_copy(block, now);
    print(now, nullptr, 0);
    // Settled before watching starts, so ending the watch with Ctrl-C does not change it.
    const int status = attached || last ? 0 : 1;
    if (!watch) return tool_exit("qelvar-stats", status);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    uint32_t before[STATS_COUNT];
    double then = now_seconds();
    while (!stop_requested) {
        // Output to a pipe or file is fully buffered, so without the flush a reader would wait
        // many rounds for the first print.
        fflush(stdout);
        timespec pause = {watch, 0};
        // A signal ends the pause early (no SA_RESTART), and the loop ends with it.
        if (nanosleep(&pause, nullptr) != 0) continue;
        // The old snapshot must be saved before the next copy overwrites it.
        memcpy(before, now, sizeof now);
        stats_view_copy(block, now);
        // Rates use the time really elapsed, not N: a rise of 102 over 10.2 s is 10 per second,
        // even with --watch 10.
        double at = now_seconds();
        if (!json) fputc('\n', stdout);
        print(now, before, at - then);
        then = at;
        if (ferror(stdout)) break;
    }
    return tool_exit("qelvar-stats", status);
}
