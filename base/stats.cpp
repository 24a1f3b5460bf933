#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "base/base.h"

uint32_t* stats = nullptr;

// The labels are read by display programs; their spellings are part of the interface.
const char* const stats_labels[STATS_COUNT] = {
    "Rx Frames",
    "CRC Errors",
    "Rx Acks",
    "Rx Link Status",
    "Rx Reset Link",
    "Rx Test Link",
    "Rx User Data (Confirm)",
    "Rx User Data (No Confirm)",
    "Rx Request Link Status",
    "Rx FCB Incorrect",
    "Rx FCV Incorrect",
    "Tx Frames",
    "Tx Acks",
    "Tx Nacks",
    "Tx Link Status",
    "Tx User Data (No Confirm)",
    "Rx Rouge Seg",
    "Rx Segment",
    "Rx Bad Sequence number",
    "Rx Bad CRC",
    "Tx Confirm",
    "Rx Unknown function code",
    "Tx Response",
    "Tx Unsoliced",
};

const char* stats_group(int n) {
    if (n < 0 || n >= STATS_COUNT) return nullptr;
    if (n <= STAT_TX_USER_DATA) return "Datalink";
    if (n <= STAT_RX_BAD_CRC) return "Transport";
    return "Application";
}

int stats_attach() {
    stats = nullptr;
    key_t key = ftok(STATS_KEY_PATH, 1);
    if (key == -1) return 0;
    // No exclusive flag: a segment left by an earlier run is reused (and zeroed by stats_reset).
    int id = shmget(key, STATS_SIZE, IPC_CREAT | 0600);
    if (id == -1) return 0;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return 0;
    stats = static_cast<uint32_t*>(p);
    return 1;
}

void stats_reset() { memset(stats, 0, STATS_SIZE); }
