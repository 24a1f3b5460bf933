// qelvar-stats: prints the daemon's protocol counters from its statistics block.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tools/tools.h"

static const char usage[] =
    "usage: qelvar-stats [--binary PATH] [--json] [--watch N]\n"
    "Prints the 24 protocol counters of the running (or last) qelvard, read from its statistics block.\n"
    "  --binary PATH  the daemon's installed file, which keys the block (default /opt/qelvar/bin/qelvard)\n"
    "  --json         one JSON object per print\n"
    "  --watch N      print again every N seconds (1..86400) with the change per second; Ctrl-C ends\n"
    "Exit status: 0 printed, 1 no block to read, 2 bad command line.\n";

// The handler does nothing but set this flag, which is safe in a signal handler; the watch loop
// tests it between prints.
static volatile sig_atomic_t stop_requested = 0;
static void on_stop(int) { stop_requested = 1; }

// The monotonic clock does not jump when the system time is set, so the intervals behind the rates
// stay right.
static double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
    const char* binary = STATS_KEY_PATH;
    bool json = false;
    long watch = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--binary") && i + 1 < argc) {
            binary = argv[++i];
        } else if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (!strcmp(argv[i], "--watch") && i + 1 < argc) {
            char* end = nullptr;
            watch = strtol(argv[++i], &end, 10);
            // An empty argument converts to 0 and fails the lower bound; a number too large for
            // long becomes LONG_MAX and fails the upper one.
            if (*end || watch < 1 || watch > 86400) {
                fprintf(stderr, "qelvar-stats: --watch takes whole seconds from 1 to 86400\n%s", usage);
                return 2;
            }
        } else if (!strcmp(argv[i], "--help")) {
            fputs(usage, stdout);
            return 0;
        } else {
            fprintf(stderr, "qelvar-stats: unexpected argument '%s'\n%s", argv[i], usage);
            return 2;
        }
    }

    std::string why;
    const volatile uint32_t* block = stats_view_attach(binary, &why);
    if (!block) {
        fprintf(stderr, "qelvar-stats: %s\n", why.c_str());
        return 1;
    }
    // Both printers take the same arguments, so the choice is made once for the first print and
    // the loop.
    auto print = json ? stats_print_json : stats_print_text;
    uint32_t now[STATS_COUNT];
    stats_view_copy(block, now);
    print(stdout, now, nullptr, 0);
    if (!watch) return 0;

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    uint32_t before[STATS_COUNT];
    double then = now_seconds();
    while (!stop_requested) {
        // Output to a pipe or file is buffered, so without this flush a reader would not see the
        // last print during the pause.
        fflush(stdout);
        timespec pause = {watch, 0};
        // A signal ends the pause early (no SA_RESTART), and the loop ends with it.
        if (nanosleep(&pause, nullptr) != 0) continue;
        // The old numbers have to move to before ahead of the new copy; in the other order both
        // sets would be equal.
        memcpy(before, now, sizeof now);
        stats_view_copy(block, now);
        double at = now_seconds();
        if (!json) fputc('\n', stdout);
        // The measured interval is passed, not N, as a pause can last longer than asked.
        print(stdout, now, before, at - then);
        then = at;
    }
    return 0;
}
