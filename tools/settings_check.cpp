#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "tools/tools.h"

namespace {

// A key of the file: its name, and the row and entry of the daemon's key table it stands for.
struct known_key {
    std::string name;
    const settings_key* row;
    unsigned entry;
};

// Every key of the daemon's table, in the order the daemon reads them.
const std::vector<known_key>& known() {
    static const std::vector<known_key> keys = [] {
        std::vector<known_key> v;
        settings_for_each([&](const settings_key& k, unsigned entry) {
            if (k.kind == SK_PRESENCE) return;  // a second row of a key that has its own
            char name[64];
            settings_key_name(k, entry, name);
            v.push_back({name, &k, entry});
        });
        return v;
    }();
    return keys;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
// table. After round i, row[j] is the distance from the first i characters of a to the first j of
// b. For "AB" and "B" the row goes from 0,1 to 1,1 and then 2,1, so the answer is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diag holds the previous round's row[j - 1], which the loop has already overwritten by
        // the time row[j] needs it.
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

// There is no limit on the distance, so some key is named however far off it is. On a tie the key
// that comes first in known() wins.
std::string nearest_key(const std::string& key) {
    std::string u = upper(key), best;
    size_t best_d = SIZE_MAX;
    for (const known_key& k : known()) {
        size_t d = edit_distance(u, k.name);
        if (d < best_d) best_d = d, best = k.name;
    }
    return best;
}

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 127 can have.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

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
        // Holding v at the maximum keeps the 64-bit sum from overflowing however many digits
        // follow. "4294967296" reaches 4294967296 at its last digit, one above the maximum, and is
        // marked.
        if (v > UINT32_MAX) t.saturates = true, v = UINT32_MAX;
    }
    while (is_blank(*p)) ++p;
    // Needs digits as well, so "abc" counts as a text without digits and not as one with something
    // behind them. In "20 s" the blank is skipped and the "s" sets the flag.
    t.trailing = t.digits && *p != '\0';
    return t;
}

// Where each known key was first given.
struct occurrence {
    int line = 0;
    std::string value;
};

class checker {
  public:
    checker(FILE* f, bool cut) : f_(f), cut_(cut) {}
    ~checker() { settings_free_texts(&raw_); }

    settings_report run() {
        // The order matters: read_values takes the origin and line of a key from seen_, which
        // scan_lines fills, and check_values needs the numbers that read_values stores.
        scan_lines();
        read_values();
        check_values();
        std::stable_sort(report_.warnings.begin(), report_.warnings.end(),
                         [](const setting_warning& a, const setting_warning& b) {
                             // Warnings without a line carry 0 and are sorted as if on the highest
                             // line, which puts them last. The stable sort keeps warnings on the
                             // same line in the order they were found.
                             return (a.line ? a.line : INT32_MAX) < (b.line ? b.line : INT32_MAX);
                         });
        return std::move(report_);
    }

  private:
    void warn(int line, std::string text) { report_.warnings.push_back({line, std::move(text)}); }

    // Line by line as the reader cuts them, for what the reader itself cannot tell: line numbers,
    // repeated keys, keys it does not know and keys it cannot match because of blanks.
    void scan_lines() {
        if (!f_) return;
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
        // The line the cut falls in, or the first one after it.
        if (cut_)
            warn(line, "the daemon reads only the first " + std::to_string(SETTINGS_MAX_BYTES) +
                           " bytes of the file: it stops here and never sees the lines after it");
    }

    // The record as the daemon fills it (its presence tests aside), its defaults, and its refusals.
    void read_values() {
        settings_read_as_written(f_, &raw_);
        used_ = raw_;  // the same texts: only numbers change
        settings_defaults(&used_);
        settings_check(f_, &used_, refused, this);

        for (const known_key& k : known()) {
            setting_value v{k.name, "", setting_origin::defaulted, 0, ""};
            auto at = seen_.find(k.name);
            if (at != seen_.end()) v.origin = setting_origin::file, v.line = at->second.line;
            const settings_key& row = *k.row;
            if (row.kind == SK_NUMBER || row.kind == SK_ENABLE) {
                const uint32_t read = settings_number_value(&raw_, row, k.entry);
                const uint32_t used = settings_number_value(&used_, row, k.entry);
                v.value = std::to_string(used);
                if (used != read) {
                    if (v.origin == setting_origin::file) v.note = "0 in the file means the default";
                    v.origin = setting_origin::defaulted;
                    if (row.tcp_only) v.note += (v.note.empty() ? "" : ", ") + std::string("in TCP mode");
                }
                if (row.kind == SK_ENABLE && used != 0) v.note = "served when the router has the source";
            } else {
                v.value = settings_text_value(&used_, row, k.entry);
            }
            if (k.name == "MOD_QELVAR_LOG_LEVEL" && settings_log_level(v.value.c_str()) >= 0)
                v.value = std::to_string(settings_log_level(v.value.c_str()));
            if (k.name == "MOD_QELVAR_MASTER_IPADDR" && v.value.empty()) v.note = "any address";
            report_.values.push_back(std::move(v));
        }
    }

    static void refused(void* ctx, const char* key, const char* message) {
        checker* c = static_cast<checker*>(ctx);
        c->report_.warnings.push_back({c->line_of(key), message, true});
        c->report_.refused = true;
        c->refused_.insert(key);
    }

    int line_of(const std::string& key) const {
        auto at = seen_.find(key);
        return at == seen_.end() ? 0 : at->second.line;
    }
    // A number the daemon uses, or (raw) as the file gives it.
    uint32_t num(const char* key, bool raw = false) const {
        for (const known_key& k : known())
            if (k.name == key) return settings_number_value(raw ? &raw_ : &used_, *k.row, k.entry);
        return 0;
    }
    // Advice about a value is left out where the daemon refuses it anyway.
    bool refused_key(const std::string& key) const { return refused_.count(key) != 0; }

    // Advice on what the daemon takes but probably does not do what was meant.
    void check_values() {
        for (const known_key& k : known()) {
            auto at = seen_.find(k.name);
            if (at == seen_.end()) continue;
            const std::string& text = at->second.value;
            int line = at->second.line;
            std::string shown = k.name + "=" + text;
            if (k.row->kind == SK_CLASS) {
                if (!text.empty() && !(text.size() == 1 && text[0] >= '0' && text[0] <= '3'))
                    warn(line, shown + ": a class is one digit 0..3, so this point is in no event class");
                continue;
            }
            if (k.row->kind != SK_NUMBER && k.row->kind != SK_ENABLE) continue;
            number_text t = scan_number(text.c_str());
            uint32_t n =
                settings_number_value(&raw_, *k.row, k.entry);  // as read, before a default stands in for 0
            if (!t.digits && !text.empty())
                warn(line, shown + ": no leading digits, so it reads as 0");
            else if (t.saturates)
                warn(line, shown + ": beyond 4294967295, so it reads as " + std::to_string(n));
            else if (t.negative && n != 0)
                warn(line, shown + ": negative, so it reads as " + std::to_string(n));
            else if (t.trailing)
                warn(line,
                     shown + ": the text after the number is ignored, so it reads as " + std::to_string(n));
            // The router drops the frames of such a station (it does not stop the daemon).
            if (k.row->group == SG_RCONN && ends_with(k.name, "_PORT") && n > 65535)
                warn(line, shown + ": ports end at 65535");
            if (ends_with(k.name, "_CONNID") && n >= 7)
                warn(line, shown +
                               ": connection ids are 0..6 (0 and 1 the serial ports, 2..6 the remote "
                               "stations 1..5)");
        }
        for (unsigned i = 0; i < NUM_ANALOG; ++i) {
            const std::string n = std::to_string(i);
            const std::string low = "MOD_QELVAR_ANALOG" + n + "_LOW",
                              high = "MOD_QELVAR_ANALOG" + n + "_HIGH";
            if (num(low.c_str()) > num(high.c_str()))
                warn(std::max(line_of(low), line_of(high)),
                     low + " (" + std::to_string(num(low.c_str())) + ") is above " + high + " (" +
                         std::to_string(num(high.c_str())) + "): every reading is outside the band");
        }
        // 0 selects the daemon's default of 5 s, which suits a master whose response time-out is longer.
        uint32_t confirm = num("MOD_QELVAR_CONFIRM_TIMEOUT");
        if (confirm >= 5 && !refused_key("MOD_QELVAR_CONFIRM_TIMEOUT"))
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
            num("MOD_QELVAR_KEEPALIVE_TIME", true) == 0) {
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
        // Every protocol value is a network link (any value but 1 is TCP); a dialling outstation
        // listens to no one.
        if (used_.master_ip_count == 0 && !settings_dials(&used_))
            warn(line_of("MOD_QELVAR_MASTER_IPADDR"),
                 "MOD_QELVAR_MASTER_IPADDR is empty: any host that reaches port " +
                     std::to_string(used_.port) +
                     " has the master's powers (reads, controls, the clock); list the master's addresses");
        check_dial_and_tls();
    }

    // A master reached over a public network without TLS, and TLS files the daemon cannot load or that
    // stop working soon.
    void check_dial_and_tls() {
        const std::string host = used_.dial_host;
        const bool tls = used_.tls == 1;
        if (!host.empty() && !tls && public_host(host))
            warn(line_of("MOD_QELVAR_DIAL_HOST"),
                 "MOD_QELVAR_DIAL_HOST=" + host +
                     " without MOD_QELVAR_TLS=1: on a public network anyone on the path can read the data, "
                     "drive the outputs and set the clock");
        if (!tls) return;
        const struct {
            const char* key;
            const char* path;
        } files[] = {{"MOD_QELVAR_TLS_CERT", used_.tls_cert},
                     {"MOD_QELVAR_TLS_KEY", used_.tls_key},
                     {"MOD_QELVAR_TLS_CA", used_.tls_ca}};
        for (const auto& file : files)
            if (file.path[0] && access(file.path, R_OK) != 0)
                warn(line_of(file.key), std::string(file.key) + "=" + file.path + ": cannot be read (" +
                                            strerror(errno) + "), the daemon refuses to start");
        for (const auto* file : {&files[0], &files[2]}) {  // the certificate and the CA
            const int64_t days = file->path[0] ? certificate_days_left(file->path, time(nullptr)) : INT64_MAX;
            const std::string shown = std::string(file->key) + "=" + file->path;
            if (days < 0)
                warn(line_of(file->key), shown + ": a certificate in it has expired");
            else if (days < 30)
                warn(line_of(file->key),
                     shown + ": a certificate in it expires in " + std::to_string(days) + " days");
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
    bool cut_;
    settings_report report_;
    std::map<std::string, occurrence> seen_;
    std::set<std::string> refused_;  // keys the daemon refuses
    module_settings raw_{};          // the numbers as the reader gives them
    module_settings used_{};         // the same with the defaults: what the daemon uses
};

}  // namespace

settings_report settings_check(FILE* f, bool cut) { return checker(f, cut).run(); }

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
