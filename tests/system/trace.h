// Waiting for the daemon's trace of a request. The trace is logged after the reply, so once it is
// recorded every message that the request's handling logged is recorded too.
#pragma once

#include <syslog.h>

#include <string>
#include <thread>

#include "tests/system/sim_fixture.h"

namespace simtest {

// Waits until a trace of a request with this function name ("WRITE", "DELAY MEASURE", ...) is recorded
// after the first `after` log lines (the count before the request was sent).
inline bool wait_traced(const router& r, size_t after, const std::string& function) {
    const std::string trace = "requested function " + function;
    auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        std::vector<log_line> lines = r.logs();
        for (size_t i = after; i < lines.size(); ++i)
            if (lines[i].level == LOG_DEBUG && lines[i].text == trace) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace simtest
