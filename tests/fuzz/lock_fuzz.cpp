// Lock files of the serial ports with any content, or a symbolic link or a directory in their place:
// a lock is taken only when the file names no live process (then it holds this process's id), a lock
// held by another process is left as it is, and a link or non-regular file is never removed.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "router/router.h"
#include "tests/fuzz/fuzz.h"

namespace {

char dir[64], lock_path[96];

bool read_file(char* out, size_t cap, size_t* len) {
    FILE* f = fopen(lock_path, "r");
    if (!f) return false;
    *len = fread(out, 1, cap, f);
    fclose(f);
    return true;
}

}  // namespace

// Byte 0 % 4: 0 and 1 a regular file with the rest as content, 2 a symbolic link to it, 3 a directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (dir[0] == '\0') {
        snprintf(dir, sizeof dir, "/tmp/qelvar-fuzz-lock.%d", int(getpid()));
        mkdir(dir, 0700);
        snprintf(lock_path, sizeof lock_path, "%s/LCK..ttyS0", dir);
    }
    char target[128];
    snprintf(target, sizeof target, "%s/target", dir);
    unlink(lock_path);
    rmdir(lock_path);
    const int kind = data[0] % 4;
    const uint8_t* text = data + 1;
    const size_t len = size - 1;
    if (kind == 3) {
        if (mkdir(lock_path, 0700) != 0) abort();
    } else {
        FILE* f = fopen(kind == 2 ? target : lock_path, "w");
        if (!f || fwrite(text, 1, len, f) != len || fclose(f) != 0) abort();
        if (kind == 2 && symlink(target, lock_path) != 0) abort();
    }

    const int r = serial_lock_try(lock_path);
    struct stat st;
    if (kind >= 2) {
        // Held by someone else, and still there.
        if (r != 0 || lstat(lock_path, &st) != 0 || (kind == 2) != S_ISLNK(st.st_mode)) abort();
        return 0;
    }
    char now[64];
    size_t now_len = 0;
    if (!read_file(now, sizeof now, &now_len)) abort();  // taken or held, a lock file is there
    char mine[16];
    const int mine_len = snprintf(mine, sizeof mine, "%10d\n", int(getpid()));
    const bool unchanged =
        now_len == (len < sizeof now ? len : sizeof now) && memcmp(now, text, now_len) == 0;
    const bool ours = now_len == size_t(mine_len) && memcmp(now, mine, now_len) == 0;
    if (r == 1 ? !(ours || unchanged) : !unchanged) abort();
    return 0;
}
