#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

#include "application/application.h"
#include "comm/comm.h"
#include "datalink/datalink.h"
#include "main/main.h"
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

int main() {
    setsid();  // fails only when already a session leader, which is as good
    threads_prepare();
    openlog("qelvar", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_NOTICE, "started");

    if (module_init_pipes() != 0) {
        syslog(LOG_ERR, "init pipes failed");
        return 1;
    }

    // Lives as long as the process: every layer keeps a pointer to it.
    static module_settings settings;
    settings_load(&settings);

    if (!stats_attach()) {
        syslog(LOG_ERR, "cannot allocate stats");
        return 1;
    }
    stats_reset();

    for (const layer_step& step : layer_steps) {
        if (step.init(&settings) != 0) {
            syslog(LOG_ERR, "%s", step.failure);
            return 1;
        }
    }

    for (;;) sleep(10);
}
