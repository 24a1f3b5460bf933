// qelvar-settings: shows the configuration the daemon will take from a settings file, and what in it
// looks wrong.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "tools/tools.h"

static const char usage[] =
    "usage: qelvar-settings [FILE]\n"
    "Reads FILE (default /opt/qelvar/etc/settings) as qelvard reads it and prints every key with the value\n"
    "the daemon will use and where it comes from, then one warning a line with its line number.\n"
    "  --version  the tool's version\n"
    "Exit status: 0 no warnings, 1 warnings, 2 the file cannot be read.\n";

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        fputs(usage, stdout);
        return tool_exit("qelvar-settings", 0);
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) return tool_version("qelvar-settings");
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "qelvar-settings: unexpected argument '%s'\n%s", argv[argc > 2 ? 2 : 1], usage);
        return 2;
    }
    const char* path = argc == 2 ? argv[1] : SETTINGS_PATH;

    // A FIFO or a device would block or never end; only a regular file is a settings file.
    struct stat st;
    FILE* f = nullptr;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        errno = EINVAL;
    else
        f = fopen(path, "re");
    if (!f) {
        fprintf(stderr, "qelvar-settings: cannot read %s: %s\n", path,
                errno == EINVAL ? "not a regular file" : strerror(errno));
        return 2;
    }
    settings_report r = settings_check(f);
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "qelvar-settings: cannot read %s\n", path);
        return 2;
    }

    for (const setting_value& v : r.values) {
        std::string value = v.value.empty() ? "\"\"" : v.value;
        std::string from =
            v.origin == setting_origin::file ? "file, line " + std::to_string(v.line) : "default";
        if (!v.note.empty()) from += " (" + v.note + ")";
        printf("%-30s %-16s %s\n", v.key.c_str(), value.c_str(), from.c_str());
    }
    for (const setting_warning& w : r.warnings) {
        if (w.line)
            printf("%s:%d: warning: %s\n", path, w.line, w.text.c_str());
        else
            printf("%s: warning: %s\n", path, w.text.c_str());
    }
    return tool_exit("qelvar-settings", r.warnings.empty() ? 0 : 1);
}
