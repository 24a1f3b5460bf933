#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tools/tools.h"

namespace {

enum class kind { number, text, event_class };

struct known_key {
    std::string name;
    kind k;
};

std::string key_of(const char* pattern, unsigned n) {
    char buf[64];
    snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

// The keys in the order settings_read reads them, then those read elsewhere at start-up.
const std::vector<known_key>& known() {
    static const std::vector<known_key> keys = [] {
        std::vector<known_key> v;
        auto num = [&](std::string k) { v.push_back({std::move(k), kind::number}); };
        auto text = [&](std::string k) { v.push_back({std::move(k), kind::text}); };
        auto cls = [&](std::string k) { v.push_back({std::move(k), kind::event_class}); };
        for (const char* k : {"ENABLED", "PROTOCOL", "PORT", "KEEPALIVE", "KEEPALIVE_TIME", "KEEPALIVE_INTVL",
                              "KEEPALIVE_PROBES", "ADDR", "MASTER_ADDR", "CONFIRM_TIMEOUT", "RESEND_DELAY",
                              "RESEND_LIMIT", "SBO_TIMEOUT", "TIME_SYNC", "HOLD_EVENTS"})
            num(std::string("MOD_QELVAR_") + k);
        for (unsigned c = 1; c <= 3; ++c) num(key_of("MOD_QELVAR_CLASS%u_EVENTS", c));
        for (unsigned i = 0; i < NUM_BIN; ++i) {
            num(key_of("MOD_QELVAR_BIN%u_ENABLED", i));
            cls(key_of("MOD_QELVAR_BIN%u_CLASS", i));
        }
        for (unsigned i = 0; i < NUM_BOUT; ++i) {
            num(key_of("MOD_QELVAR_BOUT%u_ENABLED", i));
            cls(key_of("MOD_QELVAR_BOUT%u_CLASS", i));
            num(key_of("MOD_QELVAR_BOUT%u_MODIFIABLE", i));
        }
        for (unsigned i = 0; i < NUM_ANALOG; ++i) {
            num(key_of("MOD_QELVAR_ANALOG%u_ENABLED", i));
            cls(key_of("MOD_QELVAR_ANALOG%u_CLASS", i));
            num(key_of("MOD_QELVAR_ANALOG%u_LOW", i));
            num(key_of("MOD_QELVAR_ANALOG%u_HIGH", i));
            num(key_of("MOD_QELVAR_ANALOG%u_DEADBAND", i));
        }
        for (unsigned i = 0; i < NUM_COUNTER; ++i) {
            num(key_of("MOD_QELVAR_COUNTER%u_ENABLED", i));
            cls(key_of("MOD_QELVAR_COUNTER%u_CLASS", i));
            num(key_of("MOD_QELVAR_COUNTER%u_LIMIT", i));
        }
        for (unsigned p = 1; p <= NUM_SERIAL; ++p) {
            num(key_of("MOD_QELVAR_PORT%u_BAUDRATE", p));
            num(key_of("MOD_QELVAR_PORT%u_DATABITS", p));
            text(key_of("MOD_QELVAR_PORT%u_PARITY", p));
            num(key_of("MOD_QELVAR_PORT%u_STOPBITS", p));
            num(key_of("MOD_QELVAR_PORT%u_SPLIT", p));
        }
        for (unsigned r = 1; r <= NUM_RCONN; ++r) {
            text(key_of("MOD_QELVAR_RCONN%u_DESC", r));
            num(key_of("MOD_QELVAR_RCONN%u_TYPE", r));
            text(key_of("MOD_QELVAR_RCONN%u_IPADDR", r));
            num(key_of("MOD_QELVAR_RCONN%u_PORT", r));
        }
        for (unsigned k = 1; k <= NUM_ROUTE; ++k) {
            text(key_of("MOD_QELVAR_ROUTE%u_DESC", k));
            num(key_of("MOD_QELVAR_ROUTE%u_ADDRESS", k));
            num(key_of("MOD_QELVAR_ROUTE%u_CONNID", k));
        }
        num("MOD_QELVAR_DEF_ROUTE_ENABLED");
        num("MOD_QELVAR_DEF_ROUTE_CONNID");
        text("MOD_QELVAR_MASTER_IPADDR");
        num("MOD_QELVAR_LOG_LEVEL");
        text("MOD_QELVAR_DIAL_HOST");
        num("MOD_QELVAR_DIAL_PORT");
        num("MOD_QELVAR_DIAL_BACKOFF_MAX");
        num("MOD_QELVAR_TLS");
        for (const char* k : {"CERT", "KEY", "CA", "PEER_NAME", "PEER_SHA256"})
            text(std::string("MOD_QELVAR_TLS_") + k);
        return v;
    }();
    return keys;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string nearest_key(const std::string& key) {
    std::string u = upper(key), best;
    size_t best_d = SIZE_MAX;
    for (const known_key& k : known()) {
        size_t d = edit_distance(u, k.name);
        if (d < best_d) best_d = d, best = k.name;
    }
    return best;
}

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// How the %u-style reader sees a number text: where its digits are, its sign, whether it saturates.
struct number_text {
    bool digits = false;
    bool negative = false;
    bool saturates = false;
    bool trailing = false;  // something other than blanks after the digits
};

number_text scan_number(const char* p) {
    number_text t;
    while (is_blank(*p)) ++p;
    t.negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        t.digits = true;
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX) t.saturates = true, v = UINT32_MAX;
    }
    while (is_blank(*p)) ++p;
    t.trailing = t.digits && *p != '\0';
    return t;
}

// Where each known key was first given, and the later lines that gave it again.
struct occurrence {
    int line = 0;
    std::string value;
};

class checker {
  public:
    explicit checker(FILE* f) : f_(f) {}

    settings_report run() {
        scan_lines();
        read_values();
        check_values();
        std::stable_sort(report_.warnings.begin(), report_.warnings.end(),
                         [](const setting_warning& a, const setting_warning& b) {
                             return (a.line ? a.line : INT32_MAX) < (b.line ? b.line : INT32_MAX);
                         });
        return std::move(report_);
    }

  private:
    void warn(int line, std::string text) { report_.warnings.push_back({line, std::move(text)}); }

    // Line by line as the reader cuts them, for what the reader itself cannot tell: line numbers,
    // repeated keys, keys it does not know and keys it cannot match because of blanks.
    void scan_lines() {
        std::vector<char> buf(SETTINGS_LINE_MAX);
        rewind(f_);
        int line = 1;
        while (fgets(buf.data(), int(buf.size()), f_)) {
            int this_line = line;
            if (strchr(buf.data(), '\n')) ++line;
            char* value = settings_split_line(buf.data());
            if (!value) continue;
            std::string key = buf.data();
            size_t a = key.find_first_not_of(" \t\v\f");
            size_t b = key.find_last_not_of(" \t\v\f");
            std::string trimmed = a == std::string::npos ? "" : key.substr(a, b - a + 1);
            if (strncasecmp(trimmed.c_str(), "MOD_QELVAR_", 11) != 0) continue;  // another module's key
            if (trimmed != key) {
                warn(this_line, "blank around '=' in " + trimmed +
                                    ": the daemon does not match the key, so "
                                    "it ignores this line");
                continue;
            }
            std::string name = upper(key);
            auto entry = std::find_if(known().begin(), known().end(),
                                     [&](const known_key& k) { return k.name == name; });
            if (entry == known().end()) {
                warn(this_line, "unknown key " + key + " (nearest known key: " + nearest_key(key) + ")");
                continue;
            }
            auto [it, first] = seen_.emplace(name, occurrence{this_line, value});
            if (!first) {
                warn(this_line, name + " given again (first on line " + std::to_string(it->second.line) +
                                    "): the daemon ignores this line");
                continue;
            }
            if (is_blank(*value))
                warn(this_line, "blank after '=' in " + name +
                                    ": a number still reads, but a text (class, address, parity) keeps it");
        }
    }

    // The values through the daemon's reader, with the defaults that apply at start-up.
    void read_values() {
        for (const known_key& k : known()) {
            setting_value v{k.name, "", setting_origin::defaulted, 0, ""};
            auto at = seen_.find(k.name);
            if (at != seen_.end()) v.origin = setting_origin::file, v.line = at->second.line;
            rewind(f_);
            if (k.k == kind::number) {
                uint32_t n = settings_get_uint(f_, k.name.c_str());
                numbers_[k.name] = read_[k.name] = n;
                v.value = std::to_string(n);
            } else {
                // settings_get_string is a copy of this text
                const char* t = settings_find(f_, k.name.c_str());
                v.value = t ? t : "";
            }
            report_.values.push_back(std::move(v));
        }
        bool udp = numbers_["MOD_QELVAR_PROTOCOL"] == 1;
        auto zero_means = [&](const char* key, uint32_t dflt, const char* when) {
            setting_value& v = value(key);
            if (numbers_[key] != 0) return;
            if (v.origin == setting_origin::file) v.note = "0 in the file means the default";
            v.origin = setting_origin::defaulted;
            v.value = std::to_string(dflt);
            if (*when) v.note += (v.note.empty() ? "" : ", ") + std::string(when);
            numbers_[key] = dflt;
        };
        zero_means("MOD_QELVAR_PORT", 20000, "");
        if (!udp) {
            zero_means("MOD_QELVAR_KEEPALIVE_TIME", 3600, "in TCP mode");
            zero_means("MOD_QELVAR_KEEPALIVE_INTVL", 10, "in TCP mode");
            zero_means("MOD_QELVAR_KEEPALIVE_PROBES", 5, "in TCP mode");
        }
        if (!value("MOD_QELVAR_DIAL_HOST").value.empty()) {
            zero_means("MOD_QELVAR_DIAL_PORT", 20000, "when dialling");
            zero_means("MOD_QELVAR_DIAL_BACKOFF_MAX", 60, "when dialling");
        }
        setting_value& level = value("MOD_QELVAR_LOG_LEVEL");
        if (level.origin == setting_origin::defaulted)
            level.value = "7", numbers_["MOD_QELVAR_LOG_LEVEL"] = 7;
        for (setting_value& v : report_.values) {
            if (v.key.size() > 8 && v.key.compare(v.key.size() - 8, 8, "_ENABLED") == 0 &&
                v.key.find("_ROUTE") == std::string::npos && v.key != "MOD_QELVAR_ENABLED" && v.value != "0")
                v.note = "served when the router has the source";
            if (v.key == "MOD_QELVAR_MASTER_IPADDR" && v.value.empty()) v.note = "any address";
        }
    }

    setting_value& value(const std::string& key) {
        return *std::find_if(report_.values.begin(), report_.values.end(),
                             [&](const setting_value& v) { return v.key == key; });
    }
    int line_of(const std::string& key) const {
        auto at = seen_.find(key);
        return at == seen_.end() ? 0 : at->second.line;
    }
    uint32_t num(const std::string& key) { return numbers_[key]; }

    void check_values() {
        for (const known_key& k : known()) {
            auto at = seen_.find(k.name);
            if (at == seen_.end()) continue;
            const std::string& text = at->second.value;
            int line = at->second.line;
            std::string shown = k.name + "=" + text;
            if (k.k == kind::event_class) {
                if (!text.empty() && !(text.size() == 1 && text[0] >= '0' && text[0] <= '3'))
                    warn(line, shown + ": a class is one digit 0..3, so this point is in no event class");
                continue;
            }
            if (k.k != kind::number) continue;
            number_text t = scan_number(text.c_str());
            uint32_t n = read_[k.name];  // as read, before a default stands in for 0
            if (!t.digits && !text.empty())
                warn(line, shown + ": no leading digits, so it reads as 0");
            else if (t.saturates)
                warn(line, shown + ": beyond 4294967295, so it reads as " + std::to_string(n));
            else if (t.negative && n != 0)
                warn(line, shown + ": negative, so it reads as " + std::to_string(n));
            else if (t.trailing)
                warn(line,
                     shown + ": the text after the number is ignored, so it reads as " + std::to_string(n));
            bool port = k.name == "MOD_QELVAR_PORT" || k.name == "MOD_QELVAR_DIAL_PORT" ||
                        (k.name.rfind("MOD_QELVAR_RCONN", 0) == 0 && k.name.size() > 5 &&
                         k.name.compare(k.name.size() - 5, 5, "_PORT") == 0);
            if (port && n > 65535) warn(line, shown + ": ports end at 65535");
            if (k.name.size() > 7 && k.name.compare(k.name.size() - 7, 7, "_CONNID") == 0 && n >= 7)
                warn(line, shown +
                               ": connection ids are 0..6 (0 and 1 the serial ports, 2..6 the remote "
                               "stations 1..5)");
        }
        for (unsigned i = 0; i < NUM_ANALOG; ++i) {
            std::string low = key_of("MOD_QELVAR_ANALOG%u_LOW", i),
                        high = key_of("MOD_QELVAR_ANALOG%u_HIGH", i);
            if (num(low) > num(high))
                warn(std::max(line_of(low), line_of(high)),
                     low + " (" + std::to_string(num(low)) + ") is above " + high + " (" +
                         std::to_string(num(high)) + "): every reading is outside the band");
        }
        uint32_t confirm = num("MOD_QELVAR_CONFIRM_TIMEOUT");
        if (confirm == 0)
            warn(line_of("MOD_QELVAR_CONFIRM_TIMEOUT"),
                 "MOD_QELVAR_CONFIRM_TIMEOUT is 0: a response with events stops waiting for its confirmation "
                 "at once, so its events are sent again");
        else if (confirm >= 5)
            warn(line_of("MOD_QELVAR_CONFIRM_TIMEOUT"),
                 "MOD_QELVAR_CONFIRM_TIMEOUT is " + std::to_string(confirm) +
                     " s: a READ held behind an unconfirmed unsolicited response waits that long; keep it "
                     "below the master's response time-out");
        uint32_t sbo = num("MOD_QELVAR_SBO_TIMEOUT");
        if (sbo < 2)
            warn(line_of("MOD_QELVAR_SBO_TIMEOUT"),
                 "MOD_QELVAR_SBO_TIMEOUT is " + std::to_string(sbo) +
                     ": a selection can expire before its OPERATE arrives; use at least 2");
        if (num("MOD_QELVAR_KEEPALIVE") != 0 && num("MOD_QELVAR_PROTOCOL") != 1 &&
            value("MOD_QELVAR_KEEPALIVE_TIME").origin == setting_origin::defaulted) {
            uint64_t out = uint64_t(num("MOD_QELVAR_KEEPALIVE_TIME")) +
                           uint64_t(num("MOD_QELVAR_KEEPALIVE_INTVL")) * num("MOD_QELVAR_KEEPALIVE_PROBES");
            warn(line_of("MOD_QELVAR_KEEPALIVE"),
                 "MOD_QELVAR_KEEPALIVE is on with the default keep-alive time: a half-open link keeps the "
                 "master out for about " +
                     std::to_string(out) +
                     " s; set MOD_QELVAR_KEEPALIVE_TIME, _INTVL and _PROBES (for example 60, 10, 3)");
        }
        uint32_t addr = num("MOD_QELVAR_ADDR"), master = num("MOD_QELVAR_MASTER_ADDR");
        if (addr == master)
            warn(std::max(line_of("MOD_QELVAR_ADDR"), line_of("MOD_QELVAR_MASTER_ADDR")),
                 "MOD_QELVAR_ADDR and MOD_QELVAR_MASTER_ADDR are both " + std::to_string(addr) +
                     ": the outstation and its master need different link addresses");
        for (const char* key : {"MOD_QELVAR_ADDR", "MOD_QELVAR_MASTER_ADDR"})
            if (num(key) > 65519)
                warn(line_of(key), std::string(key) + " is " + std::to_string(num(key)) +
                                       ": link addresses above 65519 are reserved or broadcast");
        const std::string& level = value("MOD_QELVAR_LOG_LEVEL").value;
        if (settings_log_level(level.c_str()) < 0)
            warn(line_of("MOD_QELVAR_LOG_LEVEL"), "MOD_QELVAR_LOG_LEVEL is \"" + level +
                                                      "\": syslog levels are 0..7, the daemon refuses to start");
        check_dial_and_tls();
    }

    // A master reached over a public network without TLS, and TLS files the daemon would refuse or that
    // stop working soon.
    void check_dial_and_tls() {
        const std::string& host = value("MOD_QELVAR_DIAL_HOST").value;
        const bool tls = num("MOD_QELVAR_TLS") == 1;
        if (!host.empty() && !tls && public_host(host))
            warn(line_of("MOD_QELVAR_DIAL_HOST"),
                 "MOD_QELVAR_DIAL_HOST=" + host +
                     " without MOD_QELVAR_TLS=1: on a public network anyone on the path can read the data, "
                     "drive the outputs and set the clock");
        if (!tls) return;
        for (const char* key : {"MOD_QELVAR_TLS_CERT", "MOD_QELVAR_TLS_KEY", "MOD_QELVAR_TLS_CA"}) {
            const std::string& path = value(key).value;
            if (!path.empty() && access(path.c_str(), R_OK) != 0)
                warn(line_of(key), std::string(key) + "=" + path + ": cannot be read (" + strerror(errno) +
                                       "), the daemon refuses to start");
        }
        const std::string& key = value("MOD_QELVAR_TLS_KEY").value;
        struct stat st;
        if (!key.empty() && stat(key.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH)))
            warn(line_of("MOD_QELVAR_TLS_KEY"),
                 "MOD_QELVAR_TLS_KEY=" + key +
                     ": open to every user, the daemon refuses to start (chmod o-rw)");
        for (const char* k : {"MOD_QELVAR_TLS_CERT", "MOD_QELVAR_TLS_CA"}) {
            const std::string& path = value(k).value;
            const int64_t days =
                path.empty() ? INT64_MAX : certificate_days_left(path.c_str(), time(nullptr));
            if (days < 0)
                warn(line_of(k), std::string(k) + "=" + path + ": a certificate in it has expired");
            else if (days < 30)
                warn(line_of(k), std::string(k) + "=" + path + ": a certificate in it expires in " +
                                     std::to_string(days) + " days");
        }
    }

    // A host name or an address outside the private, shared (carrier-grade NAT), loopback and link-local
    // ranges. A name is taken as public: the check does not look it up.
    static bool public_host(const std::string& host) {
        in_addr a;
        if (inet_aton(host.c_str(), &a) == 0) return host != "localhost";
        const uint32_t h = ntohl(a.s_addr);
        const struct {
            uint32_t net, mask;
        } local[] = {{0x0A000000, 0xFF000000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000},
                     {0x64400000, 0xFFC00000}, {0x7F000000, 0xFF000000}, {0xA9FE0000, 0xFFFF0000}};
        for (const auto& r : local)
            if ((h & r.mask) == r.net) return false;
        return true;
    }

    FILE* f_;
    settings_report report_;
    std::map<std::string, occurrence> seen_;
    std::map<std::string, uint32_t> numbers_;  // the values the daemon uses
    std::map<std::string, uint32_t> read_;     // the numbers as the reader gives them
};

}  // namespace

settings_report settings_check(FILE* f) { return checker(f).run(); }

#if QELVAR_TLS
#include <mbedtls/x509_crt.h>

int64_t certificate_days_left(const char* path, time_t now) {
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    int64_t least = INT64_MAX;
    if (mbedtls_x509_crt_parse_file(&chain, path) >= 0) {
        for (const mbedtls_x509_crt* c = &chain; c && c->raw.p; c = c->next) {
            tm t{};
            t.tm_year = c->valid_to.year - 1900;
            t.tm_mon = c->valid_to.mon - 1;
            t.tm_mday = c->valid_to.day;
            t.tm_hour = c->valid_to.hour;
            t.tm_min = c->valid_to.min;
            t.tm_sec = c->valid_to.sec;
            const int64_t left = int64_t(timegm(&t)) - int64_t(now);
            const int64_t days = left < 0 ? -1 - (-left - 1) / 86400 : left / 86400;
            if (days < least) least = days;
        }
    }
    mbedtls_x509_crt_free(&chain);
    return least;
}
#else
int64_t certificate_days_left(const char*, time_t) { return INT64_MAX; }
#endif
