// qelvar-settings: shows the configuration the daemon will take from a settings file, and what in it
// looks wrong.
#include <errno.h>
#include <string.h>

#include "tools/tools.h"

// Takes at most one path, opens that settings file, has settings_check judge it, and prints two
// blocks to stdout: the values, then the findings. The report holds its own strings, so the file
// is closed before printing starts. Usage and open errors go to stderr and return 2 without a
// report.
static const char usage[] =
    "usage: qelvar-settings [FILE]\n"
    "Reads FILE (default /opt/qelvar/etc/settings) as qelvard reads it and prints every key with the value\n"
    "the daemon will use and where it comes from, then one finding a line with its line number: an error\n"
    "for what stops the daemon at start-up (its own message), a warning for what is taken but looks wrong.\n"
    "  --version  the tool's version\n"
    "Exit status: 0 nothing found, 1 warnings only, 2 the file cannot be read, 3 the daemon will not "
    "start.\n";

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        fputs(usage, stdout);
        return tool_exit("qelvar-settings", 0);
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) return tool_version("qelvar-settings");
    // A lone argument starting with '-' is never taken as a path, so a file named -x has to be
    // given as ./-x.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "qelvar-settings: unexpected argument '%s'\n%s", argv[argc > 2 ? 2 : 1], usage);
        return 2;
    }
    const char* path = argc == 2 ? argv[1] : SETTINGS_PATH;

    // Opened as the daemon opens it: no wait on a FIFO, the same cut, a byte-order mark skipped.
    settings_file sf = settings_open(path);
    if (!sf.regular || sf.error) {
        fprintf(stderr, "qelvar-settings: cannot read %s: %s\n", path,
                sf.regular ? strerror(sf.error) : "not a regular file");
        settings_close(&sf);
        return 2;
    }
    settings_report r = settings_check(sf.f, sf.cut);
    settings_close(&sf);

    for (const setting_value& v : r.values) {
        std::string value = v.value.empty() ? "\"\"" : v.value;
        // The line counts only for origin file. A key written as 0 that takes its default has its
        // origin set back, so it prints as "default (0 in the file means the default)".
        std::string from =
            v.origin == setting_origin::file ? "file, line " + std::to_string(v.line) : "default";
        if (!v.note.empty()) from += " (" + v.note + ")";
        printf("%-30s %-16s %s\n", v.key.c_str(), value.c_str(), from.c_str());
    }
    for (const setting_warning& w : r.warnings) {
        const char* what = w.refused ? "error" : "warning";
        if (w.line)
            printf("%s:%d: %s: %s\n", path, w.line, what, w.text.c_str());
        else
            printf("%s: %s: %s\n", path, what, w.text.c_str());
    }
    return tool_exit("qelvar-settings", r.refused ? 3 : r.warnings.empty() ? 0 : 1);
}
