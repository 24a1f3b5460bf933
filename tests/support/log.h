// Capture of the system log for the unit tests that link qelvar_testlog: the executable's own syslog
// takes the place of the C library's, so that a test sees every message of the code under test.
#pragma once

#include <string>
#include <vector>

struct log_line {
    int level;
    std::string text;
};

// Every syslog call since the last log_clear(), in order.
std::vector<log_line> log_records();
// The same as "<level> <text>".
std::vector<std::string> log_lines();
void log_clear();
bool log_has(int level, const std::string& text);
