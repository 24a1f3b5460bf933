#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

#include "application/application.h"
#include "base/base.h"
#include "comm/comm.h"
#include "datalink/datalink.h"
#include "device/device.h"
#include "object/object.h"
#include "router/router.h"
#include "transport/transport.h"

// Creates the FIFOs between the threads. An existing one is a failure too: a stale FIFO could still
// hold units of an earlier run. Mode 0600: the FIFOs are private channels of this process's threads.
static int module_init_pipes() {
    for (const char* path : fifo_paths) {
        if (mkfifo(path, 0600) != 0) {
            syslog(LOG_ERR, "%s - cannot %s fifo: %s", __func__, "create", errno_text());
            return -1;
        }
    }
    return 0;
}

// One layer's start: it opens its FIFOs and starts its threads, returning 0, or logs and returns 1.
struct layer_step {
    int (*init)(module_settings*);
    const char* failure;
};

// The layers from the bottom of the stack up, each started only after the one before it succeeded.
constexpr std::initializer_list<layer_step> layer_steps = {
    {comm_init, "comm init failed"},
    {datalink_init, "datalink init failed"},
    {[](module_settings*) { return transport_init(); }, "transport init failed"},
    {application_init, "application init failed"},
    {object_init, "object init failed"},
    {router_init, "router init failed"},
};

// Written with dprintf: the stdio streams stdout and stderr would be copied into the daemon's own
// dynamic symbol table, which holds only the names other programs use. Negative on a failed write.
static int usage(int fd) {
    return dprintf(
        fd,
        "usage: qelvard [--version | --help]\n"
        "DNP3 outstation of this router. The service manager starts it without arguments; it reads\n"
        "%s once at start-up, logs to syslog (identity qelvar, facility daemon)\n"
        "and runs until SIGTERM. Its service prepares /run/qelvar before each start.\n"
        "  --version  print the name and version\n"
        "  --help     print this text\n"
        "Tools beside it: qelvar-stats (the protocol counters), qelvar-settings (checks a settings file),\n"
        "qelvar-probe (a small master for checks). Operation: %s.\n",
        SETTINGS_PATH, QELVAR_README_PATH);
}

// --version and --help answer and end without touching anything; any other argument is an error, so a
// mistyped option never starts a second daemon. -1: no arguments, start the daemon. A full or closed
// standard output is no success.
static int command_line(int argc, char** argv) {
    if (argc == 1) return -1;
    if (argc == 2 && strcmp(argv[1], "--version") == 0) return dprintf(1, "qelvard %s\n", QELVAR_VERSION) < 0;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) return usage(1) < 0;
    usage(2);
    return 2;
}

int main(int argc, char** argv) {
    if (int status = command_line(argc, argv); status >= 0) return status;
    setsid();  // fails only when already a session leader, which is as good
    threads_prepare();
    // Started by hand on a terminal, the daemon also says there what it logs while it starts, so that a
    // missing /run/qelvar or a refused setting is seen without a syslog daemon. A service manager's
    // standard error is no terminal (it is the log already).
    const int echo = isatty(2) ? LOG_PERROR : 0;
    openlog("qelvar", LOG_PID | LOG_NDELAY | echo, LOG_DAEMON);
    syslog(LOG_NOTICE, "started");

    if (module_init_pipes() != 0) {
        syslog(LOG_ERR, "init pipes failed");
        return 1;
    }

    // Lives as long as the process: every layer keeps a pointer to it.
    static module_settings settings;
    if (settings_load(&settings, &device_presence) != 0) return 1;

    // Failures up to here are always logged; from now on only messages up to the level asked for.
    const int level = settings_log_level(settings.log_level);
    if (level < LOG_DEBUG) syslog(LOG_NOTICE, "log level %d: messages above it are dropped", level);
    log_set_level(level);

    if (!stats_attach()) {
        syslog(LOG_ERR, "cannot allocate stats");
        return 1;
    }
    stats_reset();
    // Before the master's port opens, so that no request finds the point store without its settings.
    obj_store_init(&settings);

    for (const layer_step& step : layer_steps) {
        if (step.init(&settings) != 0) {
            syslog(LOG_ERR, "%s", step.failure);
            return 1;
        }
    }
    // Serving: a terminal that stops reading must never hold up a thread's log call.
    if (echo) openlog("qelvar", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // What start-up alone used (the settings text and its line buffer, the C library's files) goes
    // back to the system instead of staying resident for the daemon's life.
    malloc_trim(0);

    for (;;) sleep(10);
}
