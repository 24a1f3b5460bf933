// qelvar-probe: a small DNP3 master for checking an outstation by hand: reads its points and events,
// latches an output, writes the time, and shows the daemon's counters.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "master/master.h"
#include "tools/tools.h"

#if QELVAR_TLS
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#endif

using namespace master;

namespace {

const char usage[] =
    "usage: qelvar-probe [HOST[:PORT]] [--udp] [--address N] [--master N] [--timeout S] [--binary PATH]\n"
    "                    [--tls --cert FILE --key FILE --ca FILE [--name NAME]] [--json] COMMAND\n"
    "Speaks DNP3 as a master to the outstation at HOST:PORT (default 127.0.0.1:20000, TCP).\n"
    "  --udp          UDP instead of TCP\n"
    "  --tls          TLS over TCP, with this master's certificate (--cert) and key (--key); the\n"
    "                 outstation's certificate must chain to the CA file (--ca) and, with --name, carry\n"
    "                 that name\n"
    "  --address N    the outstation's link address (default 10)\n"
    "  --master N     this master's link address (default 1)\n"
    "  --timeout S    seconds to wait for each answer (default 5)\n"
    "  --binary PATH  for counters: the daemon's installed file (default /opt/qelvar/bin/qelvard)\n"
    "  --json         one JSON object a line for each answer, for scripts\n"
    "  --version      the probe's version\n"
    "commands:\n"
    "  integrity      READ of classes 1, 2, 3 and 0: every point and event, decoded\n"
    "  events         READ of classes 1, 2 and 3: the buffered events\n"
    "                 (both confirm the events they get, which the outstation then removes)\n"
    "  latch N on|off SELECT, then OPERATE of binary output N; prints the echoed status\n"
    "  time           WRITE of this machine's clock as the outstation's time\n"
    "  counters       the protocol counters of the daemon on this router (its statistics block)\n"
    "Exit status: 0 the outstation answered as expected, 1 it did not (or no answer), 2 bad command line.\n";

struct options {
    std::string host = "127.0.0.1";
    uint16_t port = 20000;
    bool udp = false;
    uint16_t outstation = 10;
    uint16_t master = 1;
    int timeout_s = 5;
    std::string binary = STATS_KEY_PATH;
    bool json = false;
    bool tls = false;
    std::string cert, key, ca, name;
    std::vector<std::string> command;
};

// Accepts a whole decimal number in lo..hi and writes *out on success alone. strtol reports
// overflow through errno, which is why errno is cleared first; end == text means no digits were
// found, and a character left at end refuses text such as "20000x".
bool parse_number(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool is_command(const std::string& s) {
    return s == "integrity" || s == "events" || s == "latch" || s == "time" || s == "counters";
}

// Returns an empty text on success, else what is wrong with the command line.
std::string parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        long v = 0;
        auto value = [&](long lo, long hi) { return i + 1 < argc && parse_number(argv[++i], lo, hi, &v); };
        if (!o->command.empty() && a.rfind("--", 0) != 0) {
            o->command.push_back(a);
        } else if (a == "--udp") {
            o->udp = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--address") {
            if (!value(0, 65535)) return "--address takes a link address 0..65535";
            o->outstation = uint16_t(v);
        } else if (a == "--master") {
            if (!value(0, 65535)) return "--master takes a link address 0..65535";
            o->master = uint16_t(v);
        } else if (a == "--timeout") {
            if (!value(1, 3600)) return "--timeout takes whole seconds 1..3600";
            o->timeout_s = int(v);
        } else if (a == "--binary") {
            if (i + 1 >= argc) return "--binary takes a path";
            o->binary = argv[++i];
        } else if (a == "--tls") {
            o->tls = true;
        } else if (a == "--cert" || a == "--key" || a == "--ca" || a == "--name") {
            if (i + 1 >= argc) return a + " takes a value";
            std::string& field = a == "--cert"  ? o->cert
                                 : a == "--key" ? o->key
                                 : a == "--ca"  ? o->ca
                                                : o->name;
            field = argv[++i];
        } else if (is_command(a)) {
            o->command.push_back(a);
        } else if (a.rfind("-", 0) == 0) {
            return "unknown option '" + a + "'";
        } else {
            size_t colon = a.rfind(':');
            o->host = a.substr(0, colon);
            if (colon != std::string::npos) {
                if (!parse_number(a.c_str() + colon + 1, 1, 65535, &v)) return "bad port in " + a;
                o->port = uint16_t(v);
            }
            if (o->host.empty()) return "no host in " + a;
        }
    }
    if (o->tls && o->udp) return "--tls runs over TCP only";
    if (o->tls && (o->cert.empty() || o->key.empty() || o->ca.empty()))
        return "--tls needs --cert, --key and --ca";
    if (!o->tls && !(o->cert.empty() && o->key.empty() && o->ca.empty() && o->name.empty()))
        return "--cert, --key, --ca and --name go with --tls";
    if (o->command.empty()) return "no command";
    const std::string& c = o->command[0];
    size_t args = c == "latch" ? 3 : 1;
    if (o->command.size() != args) return "wrong number of arguments for " + c;
    if (c == "latch") {
        long v = 0;
        if (!parse_number(o->command[1].c_str(), 0, 65535, &v)) return "latch takes an output index";
        if (o->command[2] != "on" && o->command[2] != "off") return "latch takes on or off";
    }
    return "";
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Resolves to IPv4 only, as the hint asks for AF_INET; that is also why the result can be copied
// as a sockaddr_in. No service name is passed to getaddrinfo, so the port is filled in afterwards,
// in network byte order.
sockaddr_in resolve(const options& o) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = o.udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(o.host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) fail("cannot resolve " + o.host + ": " + gai_strerror(rc));
    sockaddr_in a;
    std::memcpy(&a, res->ai_addr, sizeof a);
    freeaddrinfo(res);
    a.sin_port = htons(o.port);
    return a;
}

// A socket connected to the outstation; TCP within the time-out.
int connect_to(const options& o) {
    sockaddr_in a = resolve(o);
    // Non-blocking, so that a TCP connect returns at once with EINPROGRESS and poll can limit the
    // wait to the time-out. A UDP connect just records the peer address and has nothing to wait
    // for.
    int fd = socket(AF_INET, (o.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    std::string where = o.host + ":" + std::to_string(o.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved before other calls can change it; from here on err holds the outcome, and
        // 0 means connected.
        int err = errno;
        if (err == EINPROGRESS) {
            // POLLOUT is also raised when the connection attempt fails, so a ready socket is not
            // yet a connected one. SO_ERROR then gives the real result: 0, or the reason for the
            // failure.
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof err;
            if (poll(&p, 1, o.timeout_s * 1000) != 1)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        if (err) {
            close(fd);
            fail("cannot connect to " + where + ": " + std::strerror(err));
        }
    }
    // The connection is made, so the socket goes back to blocking mode before the caller gets it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Splits milliseconds since 1970 into whole seconds and a remainder: 1500 gives second 1 and the
// fraction ".500". A value that cannot be turned into a calendar date is printed as the plain
// number.
std::string utc_text(uint64_t ms) {
    time_t s = time_t(ms / 1000);
    tm t;
    char buf[40];
    if (!gmtime_r(&s, &t) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t)) return std::to_string(ms);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03u UTC", buf, unsigned(ms % 1000));
    return out;
}

const char* const kIinNames[16] = {
    "ALL_STATIONS",    "CLASS_1_EVENTS",        "CLASS_2_EVENTS",    "CLASS_3_EVENTS",       "NEED_TIME",
    "LOCAL_CONTROL",   "DEVICE_TROUBLE",        "DEVICE_RESTART",    "NO_FUNC_CODE_SUPPORT", "OBJECT_UNKNOWN",
    "PARAMETER_ERROR", "EVENT_BUFFER_OVERFLOW", "ALREADY_EXECUTING", "CONFIG_CORRUPT",       "RESERVED_2.6",
    "RESERVED_2.7"};

std::string iin_text(uint16_t iin) {
    const char* const* names = kIinNames;
    char head[16];
    std::snprintf(head, sizeof head, "IIN %04X", iin);
    std::string s = head;
    for (int b = 0; b < 16; ++b)
        if (iin & (1u << b)) s += std::string(" ") + names[b];
    return s;
}

// The IIN bits that say the outstation refused part of the request.
constexpr uint16_t kRefused = iin::NO_FUNC_CODE_SUPPORT | iin::OBJECT_UNKNOWN | iin::PARAMETER_ERROR;

const char* object_name(uint8_t group) {
    switch (group) {
        case 1:
            return "binary input";
        case 2:
            return "binary input event";
        case 10:
            return "binary output";
        case 11:
            return "binary output event";
        case 12:
            return "control relay output block";
        case 13:
            return "binary output command event";
        case 20:
            return "counter";
        case 22:
            return "counter event";
        case 30:
            return "analog input";
        case 32:
            return "analog input event";
        case 50:
            return "time and date";
        case 51:
            return "common time of occurrence";
        case 52:
            return "time delay";
        default:
            return "object";
    }
}

// The names of the seven flag bits of a point of this group.
struct flag_names {
    const char* names[7];
};
flag_names flag_names_of(uint8_t group) {
    bool binary = group == 1 || group == 2 || group == 10 || group == 11;
    const char* bit5 = binary ? "CHATTER_FILTER" : (group == 20 || group == 22) ? "ROLLOVER" : "OVER_RANGE";
    return {{"ONLINE", "RESTART", "COMM_LOST", "REMOTE_FORCED", "LOCAL_FORCED", bit5,
             binary ? "RESERVED" : "REFERENCE_ERR"}};
}

std::string flags_text(uint8_t group, uint8_t flags) {
    const flag_names f = flag_names_of(group);
    const char* const* names = f.names;
    char head[16];
    std::snprintf(head, sizeof head, "flags %02X", flags);
    std::string s = head;
    for (int b = 0; b < 7; ++b)
        if (flags & (1u << b)) s += std::string(" ") + names[b];
    return s;
}

const char* status_name(uint8_t status) {
    switch (status) {
        case 0:
            return "SUCCESS";
        case 1:
            return "TIMEOUT";
        case 2:
            return "NO_SELECT";
        case 3:
            return "FORMAT_ERROR";
        case 4:
            return "NOT_SUPPORTED";
        case 5:
            return "ALREADY_ACTIVE";
        case 6:
            return "HARDWARE_ERROR";
        case 7:
            return "LOCAL";
        case 8:
            return "TOO_MANY_OBJS";
        case 9:
            return "NOT_AUTHORIZED";
        case 12:
            return "OUT_OF_RANGE";
        default:
            return "UNDEFINED";
    }
}

// The names of the bits set in bits, as a JSON array.
std::string json_names(uint32_t bits, int count, const char* const* names) {
    std::string s = "[";
    for (int b = 0; b < count; ++b)
        if (bits & (1u << b)) s += std::string(s.size() > 1 ? "," : "") + "\"" + names[b] + "\"";
    return s + "]";
}

std::string flag_names_json(uint8_t group, uint8_t flags) {
    const flag_names f = flag_names_of(group);
    return json_names(flags, 7, f.names);
}

bool is_event(const Object& o) {
    return o.group == 2 || o.group == 11 || o.group == 13 || o.group == 22 || o.group == 32;
}

std::string object_json(const Object& o) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"group\":%u,\"variation\":%u,\"index\":%u,\"name\":\"%s\"", o.group,
                  o.variation, o.index, object_name(o.group));
    std::string s = head;
    switch (o.group) {
        case 13:
            s += std::string(",\"value\":") + (o.value ? "true" : "false") +
                 ",\"status\":" + std::to_string(o.status) + ",\"status_name\":\"" + status_name(o.status) +
                 "\"";
            break;
        case 12:
            s += ",\"code\":" + std::to_string(o.crob.code) + ",\"status\":" + std::to_string(o.crob.status) +
                 ",\"status_name\":\"" + status_name(o.crob.status) + "\"";
            break;
        case 50:
        case 51:
            s += ",\"time_ms\":" + std::to_string(o.time) + ",\"time\":\"" + utc_text(o.time) + "\"";
            break;
        case 52:
            s += ",\"delay_ms\":" + std::to_string(o.value);
            break;
        default:
            s += ",\"value\":" + std::to_string(o.value) + ",\"flags\":" + std::to_string(o.flags) +
                 ",\"flag_names\":" + flag_names_json(o.group, o.flags);
    }
    if (is_event(o) && o.time) {
        if (o.group == 2 && o.variation == 3)
            s += ",\"after_common_time_ms\":" + std::to_string(o.time);
        else
            s += ",\"time_ms\":" + std::to_string(o.time) + ",\"time\":\"" + utc_text(o.time) + "\"";
    }
    return s + "}";
}

void print_object(const Object& o) {
    std::printf("g%uv%u %s %u: ", o.group, o.variation, object_name(o.group), o.index);
    switch (o.group) {
        case 13:
            std::printf("%s, status %u %s", o.value ? "latched on" : "latched off", o.status,
                        status_name(o.status));
            break;
        case 12:
            std::printf("code %02X, status %u %s", o.crob.code, o.crob.status, status_name(o.crob.status));
            break;
        case 50:
        case 51:
            std::printf("%s", utc_text(o.time).c_str());
            break;
        case 52:
            std::printf("%lld ms", static_cast<long long>(o.value));
            break;
        default:
            std::printf("%lld, %s", static_cast<long long>(o.value), flags_text(o.group, o.flags).c_str());
    }
    if (is_event(o) && o.time) {
        if (o.group == 2 && o.variation == 3)
            std::printf(", %llu ms after the common time", static_cast<unsigned long long>(o.time));
        else
            std::printf(", at %s", utc_text(o.time).c_str());
    }
    std::printf("\n");
}

// One exchange with its response printed (text, or one JSON line); false when the outstation refused
// part of it.
bool answered(const Response& r, const char* what, bool json) {
    if (json) {
        std::string s = std::string("{\"request\":\"") + what + "\",\"iin\":" + std::to_string(r.iin) +
                        ",\"iin_names\":" + json_names(r.iin, 16, kIinNames) + ",\"undecoded\":[";
        bool first = true;
        for (const ObjectHeader& h : r.headers)
            if (!h.decoded) {
                s += std::string(first ? "" : ",") + "{\"group\":" + std::to_string(h.group) +
                     ",\"variation\":" + std::to_string(h.variation) + "}";
                first = false;
            }
        s += "],\"objects\":[";
        for (size_t i = 0; i < r.objects.size(); ++i) s += (i ? "," : "") + object_json(r.objects[i]);
        std::printf("%s]}\n", s.c_str());
        return (r.iin & kRefused) == 0;
    }
    std::printf("%s: %s\n", what, iin_text(r.iin).c_str());
    for (const ObjectHeader& h : r.headers)
        if (!h.decoded) std::printf("g%uv%u: an object this probe does not decode\n", h.group, h.variation);
    for (const Object& o : r.objects) print_object(o);
    return (r.iin & kRefused) == 0;
}

#if QELVAR_TLS
// The TLS session to the outstation behind a socket pair: the master speaks plain DNP3 on one end, and a
// thread carries the bytes between the other end and the session until either side closes.
class tls_link {
  public:
    // Connects, completes the handshake within the time-out and prints the session. The master's end.
    int open(const options& o) {
        // The library writes with write(): an outstation that refuses and closes must give an error here,
        // not end the probe by SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_x509_crt_init(&own_);
        mbedtls_pk_init(&key_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        check(mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0), "random generator");
        check(mbedtls_x509_crt_parse_file(&ca_, o.ca.c_str()), o.ca);
        check(mbedtls_x509_crt_parse_file(&own_, o.cert.c_str()), o.cert);
        check(mbedtls_pk_parse_keyfile(&key_, o.key.c_str(), nullptr), o.key);
        check(mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "TLS");
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        check(mbedtls_ssl_conf_own_cert(&conf_, &own_, &key_), o.cert);
        check(mbedtls_ssl_setup(&ssl_, &conf_), "TLS");
        if (!o.name.empty()) check(mbedtls_ssl_set_hostname(&ssl_, o.name.c_str()), o.name);
        tcp_ = connect_to(o);
        timeval limit{o.timeout_s, 0};
        setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        mbedtls_ssl_set_bio(&ssl_, &tcp_, mbedtls_net_send, mbedtls_net_recv, nullptr);
        int rc = mbedtls_ssl_handshake(&ssl_);
        if (rc != 0) {
            const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
            char why[512];
            if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
                mbedtls_x509_crt_verify_info(why, sizeof why, "", flags);
            else
                mbedtls_strerror(rc, why, sizeof why);
            fail("TLS handshake refused: " + std::string(why));
        }
        char subject[256] = "";
        if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_))
            mbedtls_x509_dn_gets(subject, sizeof subject, &peer->subject);
        if (o.json)
            std::printf("{\"tls\":{\"version\":%s,\"ciphersuite\":%s,\"outstation\":%s}}\n",
                        json_text(mbedtls_ssl_get_version(&ssl_)).c_str(),
                        json_text(mbedtls_ssl_get_ciphersuite(&ssl_)).c_str(), json_text(subject).c_str());
        else
            std::printf("TLS: %s %s, outstation %s\n", mbedtls_ssl_get_version(&ssl_),
                        mbedtls_ssl_get_ciphersuite(&ssl_), subject);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair failed");
        near_ = pair[1];
        pump_ = std::thread([this] { carry(); });
        return pair[0];
    }
    ~tls_link() {
        if (pump_.joinable()) {
            ::shutdown(near_, SHUT_RDWR);
            pump_.join();
        }
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_x509_crt_free(&own_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        if (tcp_ >= 0) close(tcp_);
        if (near_ >= 0) close(near_);
    }

  private:
    // A JSON string of text; a certificate's subject may hold quotes, backslashes and control bytes.
    static std::string json_text(const char* text) {
        std::string s = "\"";
        for (const char* p = text; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                s += '\\';
                s += char(c);
            } else if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                s += esc;
            } else {
                s += char(c);
            }
        }
        return s + "\"";
    }
    static void check(int rc, const std::string& what) {
        if (rc == 0) return;
        char why[160];
        mbedtls_strerror(rc, why, sizeof why);
        fail(what + ": " + why);
    }
    void carry() {
        uint8_t buf[2048];
        for (;;) {
            pollfd p[2] = {{near_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (mbedtls_ssl_get_bytes_avail(&ssl_) == 0 && poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[0].revents) {
                ssize_t n = read(near_, buf, sizeof buf);
                if (n <= 0) return;
                for (ssize_t done = 0; done < n;) {
                    int k = mbedtls_ssl_write(&ssl_, buf + done, size_t(n - done));
                    if (k <= 0) return;
                    done += k;
                }
            }
            if (p[1].revents || mbedtls_ssl_get_bytes_avail(&ssl_) > 0) {
                int n = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
                if (n == MBEDTLS_ERR_SSL_TIMEOUT || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
                if (n <= 0 || write(near_, buf, size_t(n)) != n) {
                    ::shutdown(near_, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt ca_, own_;
    mbedtls_pk_context key_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    int tcp_ = -1;
    int near_ = -1;
    std::thread pump_;
};
#else
class tls_link {
  public:
    int open(const options&) { fail("this qelvar-probe is built without TLS"); }
};
#endif

// The connection to the outstation: plain, or through TLS.
int open_link(const options& o, tls_link& tls) { return o.tls ? tls.open(o) : connect_to(o); }

class session {
  public:
    explicit session(const options& o)
        : o_(o), m_(open_link(o, tls_), MasterConfig{.master = o.master, .outstation = o.outstation}) {}

    // Adds both link addresses to the error text before throwing it on, since a wrong address can
    // look just like an outstation that does not answer. main prints the message and exits with 1.
    Response exchange(const bytes& request) {
        try {
            return m_.exchange(request, std::chrono::seconds(o_.timeout_s));
        } catch (const std::runtime_error& e) {
            fail(std::string(e.what()) + " (outstation " + std::to_string(o_.outstation) + ", master " +
                 std::to_string(o_.master) + ": check --address and --master)");
        }
    }
    // Events are removed from the outstation once confirmed; without it they are offered again.
    void confirm(const Response& r) {
        // The confirmation goes out only when the response asks for one.
        if (r.con()) m_.confirm(r);
    }

  private:
    const options& o_;
    tls_link tls_;  // before the master, which speaks through it
    Master m_;
};

int poll_classes(const options& o, std::initializer_list<int> classes, const char* what) {
    session s(o);
    Response r = s.exchange(read_class(classes));
    s.confirm(r);
    bool ok = answered(r, what, o.json);
    if (r.objects.empty() && !o.json) std::printf("no objects\n");
    return ok ? 0 : 1;
}

int latch(const options& o) {
    Crob c{.index = uint32_t(std::stoul(o.command[1])), .code = o.command[2] == "on" ? LATCH_ON : LATCH_OFF};
    session s(o);
    auto echoed = [](const Response& r) {
        for (const Object& obj : r.objects)
            if (obj.group == 12) return int(obj.crob.status);
        return -1;
    };
    Response sel = s.exchange(control(SELECT, {c}));
    bool ok = answered(sel, "SELECT", o.json) && echoed(sel) == STATUS_SUCCESS;
    if (!ok) {
        if (!o.json) std::printf("the outstation refused the selection; nothing operated\n");
        return 1;
    }
    Response op = s.exchange(control(OPERATE, {c}));
    ok = answered(op, "OPERATE", o.json) && echoed(op) == STATUS_SUCCESS;
    return ok ? 0 : 1;
}

int write_time(const options& o) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
    session s(o);
    Response r = s.exchange(master::write_time(ms));
    if (o.json)
        std::printf("{\"wrote_ms\":%llu,\"wrote\":\"%s\"}\n", static_cast<unsigned long long>(ms),
                    utc_text(ms).c_str());
    else
        std::printf("wrote %s\n", utc_text(ms).c_str());
    bool ok = answered(r, "WRITE", o.json);
    if ((r.iin & iin::NEED_TIME) && !o.json)
        std::printf("the outstation still asks for the time (time sync off?)\n");
    return ok ? 0 : 1;
}

int counters(const options& o) {
    std::string why;
    int holders = 0;
    const volatile uint32_t* block = stats_view_attach(o.binary.c_str(), &why, &holders);
    if (!block) fail(why + " (counters are read on the router itself)");
    uint32_t now[STATS_COUNT];
    stats_view_copy(block, now);
    if (o.json)
        stats_print_json(stdout, now, nullptr, 0, holders > 0);
    else
        stats_print_text(stdout, now, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (argc == 2 && !std::strcmp(argv[1], "--help")) {
        std::fputs(usage, stdout);
        return tool_exit("qelvar-probe", 0);
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) return tool_version("qelvar-probe");
    std::string bad = parse(argc, argv, &o);
    if (!bad.empty()) {
        std::fprintf(stderr, "qelvar-probe: %s\n%s", bad.c_str(), usage);
        return 2;
    }
    try {
        const std::string& c = o.command[0];
        if (c == "integrity")
            return tool_exit("qelvar-probe", poll_classes(o, {1, 2, 3, 0}, "READ class 1, 2, 3, 0"));
        if (c == "events") return tool_exit("qelvar-probe", poll_classes(o, {1, 2, 3}, "READ class 1, 2, 3"));
        if (c == "latch") return tool_exit("qelvar-probe", latch(o));
        if (c == "time") return tool_exit("qelvar-probe", write_time(o));
        return tool_exit("qelvar-probe", counters(o));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qelvar-probe: %s\n", e.what());
        return 1;
    }
}
