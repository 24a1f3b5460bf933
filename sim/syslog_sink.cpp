// The /dev/log emulator. Each datagram "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" becomes one line
// "FACILITY.LEVEL IDENT PID TEXT" of STATE/syslog, in the order received ("-" for a missing field;
// a line feed in the text is written as "\n", a backslash as "\\").
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string_view>

#include "sim/sim.h"

namespace {

const char* const kLevels[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

std::string facility_name(int f) {
    static const char* const names[12] = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                          "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
    if (f < 12) return names[f];
    if (f >= 16 && f < 24) return "local" + std::to_string(f - 16);
    return std::to_string(f);
}

// "Mmm dd hh:mm:ss " as the C library writes it in front of the identity.
bool is_timestamp(std::string_view m) {
    return m.size() >= 16 && isalpha(static_cast<unsigned char>(m[0])) && m[3] == ' ' && m[6] == ' ' &&
           m[9] == ':' && m[12] == ':' && m[15] == ' ';
}

bool all_digits(std::string_view v) {
    if (v.empty()) return false;
    for (char ch : v)
        if (!isdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

std::string record(const char* p, size_t n) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\0')) --n;
    std::string_view m(p, n);
    int pri = LOG_USER | LOG_NOTICE;  // what a message without a priority is taken as
    if (m.starts_with('<')) {
        size_t close = m.find('>');
        if (close != std::string_view::npos && close <= 4 && all_digits(m.substr(1, close - 1))) {
            pri = atoi(std::string(m.substr(1, close - 1)).c_str());
            m.remove_prefix(close + 1);
        }
    }
    if (is_timestamp(m)) m.remove_prefix(16);
    // "IDENT[PID]: TEXT" or "IDENT: TEXT"
    std::string ident = "-", pid = "-";
    size_t colon = m.find(": ");
    std::string_view tag = colon == std::string_view::npos ? std::string_view() : m.substr(0, colon);
    if (!tag.empty() && tag.find(' ') == std::string_view::npos) {
        size_t open = tag.find('[');
        if (open != std::string_view::npos && tag.ends_with(']') &&
            all_digits(tag.substr(open + 1, tag.size() - open - 2))) {
            ident = tag.substr(0, open);
            pid = tag.substr(open + 1, tag.size() - open - 2);
        } else {
            ident = tag;
        }
        m.remove_prefix(colon + 2);
    }
    std::string line =
        facility_name(LOG_FAC(pri)) + "." + kLevels[LOG_PRI(pri)] + " " + ident + " " + pid + " ";
    for (char ch : m) {
        if (ch == '\n')
            line += "\\n";
        else if (ch == '\\')
            line += "\\\\";
        else
            line += ch;
    }
    return line + "\n";
}

}  // namespace

bool syslog_open(syslog_sink* s, int state_fd, std::string* why) {
    s->out = openat(state_fd, "syslog", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (s->out < 0) {
        *why = std::string("cannot create the syslog record: ") + strerror(errno);
        return false;
    }
    s->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (s->sock < 0 || bind(s->sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        chmod("/dev/log", 0666) != 0) {
        *why = std::string("cannot bind /dev/log: ") + strerror(errno);
        return false;
    }
    return true;
}

void syslog_drain(syslog_sink* s) {
    char buf[8192];
    for (;;) {
        ssize_t n = recv(s->sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        std::string line = record(buf, static_cast<size_t>(n));
        // One write per message on an O_APPEND file, so a reader never sees two messages interleaved.
        if (write(s->out, line.data(), line.size()) < 0) return;
    }
}
