#include "tools/tools.h"

#include <errno.h>
#include <string.h>

int tool_exit(const char* tool, int status) {
    // fflush reports what the buffer could not write; ferror what an earlier write already lost.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: cannot write the output: %s\n", tool, strerror(errno ? errno : EIO));
        return 1;
    }
    return status;
}

int tool_version(const char* tool) {
    printf("%s %s\n", tool, QELVAR_VERSION);
    return tool_exit(tool, 0);
}
