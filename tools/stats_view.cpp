#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "tools/tools.h"

// The id of the block of binary, found and never created, or -1 with the reason in *why.
static int stats_view_find(const char* binary, std::string* why) {
    key_t key = ftok(binary, 1);
    if (key == -1) {
        *why = std::string("cannot derive the key of the statistics block from ") + binary + ": " +
               strerror(errno) + " (the key follows the daemon's installed file; see --binary)";
        return -1;
    }
    // Size 0 and no flags: find the block, never create it.
    int id = shmget(key, 0, 0);
    if (id == -1) {
        if (errno == ENOENT)
            *why = std::string("no statistics block for ") + binary +
                   ": the daemon has not run since the system started, or it runs from another file (see "
                   "--binary)";
        else if (errno == EACCES)
            *why = std::string("the statistics block of ") + binary +
                   " is readable only by the daemon's user (root)";
        else
            *why = std::string("cannot find the statistics block of ") + binary + ": " + strerror(errno);
    }
    return id;
}

const volatile uint32_t* stats_view_attach(const char* binary, std::string* why, int* holders) {
    int id = stats_view_find(binary, why);
    if (id == -1) return nullptr;
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        *why = std::string("cannot query the statistics block: ") + strerror(errno);
        return nullptr;
    }
    if (ds.shm_segsz < size_t(STATS_SIZE)) {
        *why = "the shared memory segment under the daemon's key holds " + std::to_string(ds.shm_segsz) +
               " bytes, not the " + std::to_string(STATS_SIZE) + " of a statistics block";
        return nullptr;
    }
    *holders = int(ds.shm_nattch);
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
        *why = errno == EACCES ? std::string("the statistics block of ") + binary +
                                     " is readable only by the daemon's user (root)"
                               : std::string("cannot attach the statistics block: ") + strerror(errno);
        return nullptr;
    }
    return static_cast<const volatile uint32_t*>(p);
}

int stats_view_remove_stale(const char* binary, std::string* why) {
    int id = stats_view_find(binary, why);
    if (id == -1) {
        if (errno != ENOENT) return -1;
        why->clear();
        return 0;
    }
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        *why = std::string("cannot query the statistics block: ") + strerror(errno);
        return -1;
    }
    if (ds.shm_nattch > 0) {
        *why = "the statistics block is in use (the daemon runs)";
        return 0;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        *why = std::string("cannot remove the statistics block: ") + strerror(errno);
        return -1;
    }
    return 1;
}

void stats_view_copy(const volatile uint32_t* block, uint32_t out[STATS_COUNT]) {
    // Counters may move during the loop, so the copy can mix values from slightly different
    // moments.
    for (int n = 0; n < STATS_COUNT; ++n) out[n] = block[n];
}

// Change per second of counter n; a lower value than before means the block was zeroed by a new start.
static double rate(const uint32_t now[STATS_COUNT], const uint32_t* before, int n, double seconds) {
    // With before 100 and now 130 over 2 seconds the rate is 15.00; with now 40 the delta is 40
    // and the rate 20.00.
    uint32_t delta = now[n] >= before[n] ? now[n] - before[n] : now[n];
    return delta / seconds;
}

void stats_print_text(FILE* out, const uint32_t now[STATS_COUNT], const uint32_t* before, double seconds) {
    for (int n = 0; n < STATS_COUNT; ++n) {
        fprintf(out, "%-12s %-26s %10u", stats_group(n), stats_labels[n], now[n]);
        if (before && seconds > 0) fprintf(out, " %10.2f/s", rate(now, before, n, seconds));
        fputc('\n', out);
    }
}

void stats_print_json(FILE* out, const uint32_t now[STATS_COUNT], const uint32_t* before, double seconds,
                      bool attached) {
    // The labels hold no character that JSON would need escaped.
    fputs("{\"counters\":{", out);
    for (int n = 0; n < STATS_COUNT; ++n) fprintf(out, "%s\"%s\":%u", n ? "," : "", stats_labels[n], now[n]);
    fputc('}', out);
    if (before && seconds > 0) {
        fputs(",\"per_second\":{", out);
        for (int n = 0; n < STATS_COUNT; ++n)
            fprintf(out, "%s\"%s\":%.2f", n ? "," : "", stats_labels[n], rate(now, before, n, seconds));
        fputc('}', out);
    }
    fprintf(out, ",\"attached\":%s}\n", attached ? "true" : "false");
}
