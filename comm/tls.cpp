// TLS on the master connection: the certificates loaded at start-up, the handshakes of new connections
// (accepted or dialled), and the reads and writes of the master's connection through its session. A
// connection is handed to the receive thread only once its handshake is complete and the master's
// certificate is verified, so a host without a valid certificate never touches the master's connection.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "comm/comm.h"

#if QELVAR_TLS

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {

// A master connection under TLS: in its handshake, or established (the master's, or the one waiting to
// replace it). The receive thread takes and steps slots; the send thread finds the master's slot by its
// descriptor (under the connection lock, as every use of an established session) and may release it.
// So fd is published last when a slot is taken and cleared before established when it is released, and
// the receive thread reads established before fd: a slot released meanwhile never looks pending.
// The table is zeroed data, and comm_tls_init frees the slots only when TLS is on: a daemon without TLS
// leaves its pages untouched.
struct tls_slot {
    std::atomic<int> fd;  // -1: free
    uint32_t addr;
    char peer[16];  // the address as text, for the log
    std::atomic<bool> established;
    int64_t started_ms;
    int sock;  // fd, for the session's reads and writes
    mbedtls_ssl_context ssl;
};
constexpr int TLS_SLOTS = COMM_TLS_HANDSHAKES + 2;

struct tls_state {
    bool on;
    bool server;  // the outstation listens; else it dials and is the client
    const module_settings* s;
    uint8_t pin[32];  // MOD_QELVAR_TLS_PEER_SHA256 as bytes
    bool pinned;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    qv_mutex rng_lock;  // the handshakes and the send thread's records may both draw
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
    tls_slot slots[TLS_SLOTS];
    log_limit refused;  // handshakes that failed: the first at once, then once a minute with the count
    log_limit slow;     // handshakes not finished in time, apart: a flood of them hides no refusal
    log_limit crowded;  // handshakes dropped for newer ones
};

QV_PAGE_ALIGNED constinit tls_state tls = {};

// mbed TLS is loaded when the settings ask for TLS, so that a daemon without it carries none of the
// library's relocated and static data (about 50 kB).
#define MBED_CALLS(X)                \
    X(ctr_drbg_init)                 \
    X(ctr_drbg_random)               \
    X(ctr_drbg_seed)                 \
    X(entropy_func)                  \
    X(entropy_init)                  \
    X(pk_check_pair)                 \
    X(pk_init)                       \
    X(pk_parse_keyfile)              \
    X(sha256_ret)                    \
    X(ssl_close_notify)              \
    X(ssl_conf_authmode)             \
    X(ssl_conf_ca_chain)             \
    X(ssl_conf_ciphersuites)         \
    X(ssl_conf_legacy_renegotiation) \
    X(ssl_conf_min_version)          \
    X(ssl_conf_own_cert)             \
    X(ssl_conf_renegotiation)        \
    X(ssl_conf_rng)                  \
    X(ssl_conf_session_tickets)      \
    X(ssl_conf_verify)               \
    X(ssl_config_defaults)           \
    X(ssl_config_init)               \
    X(ssl_free)                      \
    X(ssl_get_bytes_avail)           \
    X(ssl_get_ciphersuite)           \
    X(ssl_get_verify_result)         \
    X(ssl_handshake)                 \
    X(ssl_init)                      \
    X(ssl_read)                      \
    X(ssl_set_bio)                   \
    X(ssl_setup)                     \
    X(ssl_write)                     \
    X(strerror)                      \
    X(x509_crt_init)                 \
    X(x509_crt_parse_file)           \
    X(x509_crt_verify_info)

struct mbed_calls {
#define MBED_POINTER(name) decltype(&mbedtls_##name) name;
    MBED_CALLS(MBED_POINTER)
#undef MBED_POINTER
};
constinit mbed_calls mbed = {};

// Opens the library (x509 and crypto come with it as its dependencies) and takes every function.
bool load_mbed() {
    void* lib = dlopen(QELVAR_MBEDTLS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        syslog(LOG_ERR, "cannot load the TLS library: %s", dlerror());
        return false;
    }
#define MBED_TAKE(name)                                                                    \
    mbed.name = reinterpret_cast<decltype(mbed.name)>(dlsym(lib, "mbedtls_" #name));       \
    if (!mbed.name) {                                                                      \
        syslog(LOG_ERR, "cannot load the TLS library: %s lacks %s", QELVAR_MBEDTLS_SONAME, \
               "mbedtls_" #name);                                                          \
        return false;                                                                      \
    }
    MBED_CALLS(MBED_TAKE)
#undef MBED_TAKE
    return true;
}

// The faults verify_peer adds to the library's own.
constexpr uint32_t BADCERT_NAME = MBEDTLS_X509_BADCERT_CN_MISMATCH;
constexpr uint32_t BADCERT_PIN = MBEDTLS_X509_BADCERT_OTHER;

// ECDHE key exchange with AES-GCM only: forward secrecy and an AEAD cipher, no RSA key exchange, no CBC.
const int SUITES[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    0,
};

int draw_random(void*, unsigned char* out, size_t n) {
    std::lock_guard<qv_mutex> g(tls.rng_lock);
    return mbed.ctr_drbg_random(&tls.drbg, out, n);
}

// The socket is non-blocking during the handshake (a peer that takes nothing cannot hold the thread)
// and blocking with the send time limit once it is the master's, as a plain connection is.
int bio_send(void* ctx, const unsigned char* p, size_t n) {
    const ssize_t k = send(*static_cast<int*>(ctx), p, n, MSG_NOSIGNAL);
    if (k >= 0) return int(k);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* p, size_t n) {
    const ssize_t k = recv(*static_cast<int*>(ctx), p, n, MSG_DONTWAIT);
    if (k > 0) return int(k);
    if (k == 0) return MBEDTLS_ERR_NET_CONN_RESET;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool name_is(const mbedtls_x509_buf& b, const char* name) {
    return b.len == strlen(name) && strncasecmp(reinterpret_cast<const char*>(b.p), name, b.len) == 0;
}

// The master's certificate carries the wanted name as a DNS name, or (without DNS names) as its CN.
bool carries_name(const mbedtls_x509_crt* crt, const char* name) {
    bool dns = false;
    for (const mbedtls_x509_sequence* s = &crt->subject_alt_names; s && s->buf.p; s = s->next) {
        if (s->buf.tag != (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME)) continue;
        dns = true;
        if (name_is(s->buf, name)) return true;
    }
    if (dns) return false;
    for (const mbedtls_x509_name* n = &crt->subject; n; n = n->next)
        if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0 && name_is(n->val, name))
            return true;
    return false;
}

// The master's own certificate (depth 0) must also carry the wanted name and fingerprint; a mismatch
// fails the handshake like any other certificate fault.
int verify_peer(void*, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    if (depth != 0) return 0;
    const char* name = tls.s->tls_peer_name;
    if (name && name[0] && !carries_name(crt, name)) *flags |= BADCERT_NAME;
    if (tls.pinned) {
        uint8_t sum[32];
        if (mbed.sha256_ret(crt->raw.p, crt->raw.len, sum, 0) != 0 || memcmp(sum, tls.pin, sizeof sum) != 0)
            *flags |= BADCERT_PIN;
    }
    return 0;
}

tls_slot* slot_of(int fd) {
    if (!tls.on || fd < 0) return nullptr;
    for (tls_slot& t : tls.slots)
        if (t.fd == fd) return &t;
    return nullptr;
}

void release(tls_slot* t) {
    mbed.ssl_free(&t->ssl);
    t->fd = -1;
    t->established = false;
}

// Why a handshake failed: the certificate's faults when it was the certificate, else the library's text.
// The faults that verify_peer adds get texts of their own.
void refuse(tls_slot* t, int rc) {
    char why[320] = "";
    const uint32_t flags = mbed.ssl_get_verify_result(&t->ssl);
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != uint32_t(-1)) {
        int n = 0;
        const uint32_t others = flags & ~(BADCERT_NAME | BADCERT_PIN);
        if (others) n = mbed.x509_crt_verify_info(why, sizeof why, "", others);  // one line per fault
        if (n < 0) n = 0;
        if (flags & BADCERT_NAME)
            n += snprintf(why + n, sizeof why - size_t(n), "the certificate does not carry the name %s\n",
                          tls.s->tls_peer_name);
        if (flags & BADCERT_PIN && size_t(n) < sizeof why)
            snprintf(why + n, sizeof why - size_t(n), "the certificate's SHA-256 is not the one pinned\n");
        for (char* c = why; *c; ++c)
            if (*c == '\n') *c = c[1] ? ';' : '\0';
    } else {
        mbed.strerror(rc, why, sizeof why);
    }
    log_limited(&tls.refused, LOG_NOTICE, "TLS handshake with %s refused: %s", t->peer, why);
}

// A full table makes room: first among the handshakes of the address that holds the most, the oldest.
// A flood from one address so pushes out only its own handshakes, not the master's.
tls_slot* make_room() {
    tls_slot* victim = nullptr;
    int victim_count = 0;
    int pending = 0;
    for (tls_slot& t : tls.slots) {
        if (t.established || t.fd < 0) continue;
        pending++;
        int same = 0;
        for (const tls_slot& u : tls.slots)
            if (!u.established && u.fd >= 0 && u.addr == t.addr) same++;
        if (!victim || same > victim_count || (same == victim_count && t.started_ms < victim->started_ms)) {
            victim = &t;
            victim_count = same;
        }
    }
    if (pending < COMM_TLS_HANDSHAKES) {
        for (tls_slot& t : tls.slots)
            if (t.fd < 0) return &t;
    }
    log_limited(&tls.crowded, LOG_NOTICE, "TLS handshake with %s dropped: %d handshakes at once",
                victim->peer, COMM_TLS_HANDSHAKES);
    socket_close(victim->fd);
    release(victim);
    return victim;
}

int load_failed(const char* key, const char* path, int rc) {
    char why[128];
    mbed.strerror(rc, why, sizeof why);
    syslog(LOG_ERR, "%s=%s refused: %s", key, path, why);
    return 1;
}

}  // namespace

int comm_tls_init(const module_settings* s) {
    if (!s->tls) return 0;
    tls.s = s;
    if (!load_mbed()) return 1;
    for (tls_slot& t : tls.slots) t.fd = -1;
    tls.on = true;
    tls.server = !settings_dials(s);
    tls.pinned = s->tls_peer_sha256[0] != '\0';
    if (tls.pinned) (void)hex_decode(s->tls_peer_sha256, tls.pin, 32);  // checked with the settings

    mbed.entropy_init(&tls.entropy);
    mbed.ctr_drbg_init(&tls.drbg);
    mbed.x509_crt_init(&tls.ca);
    mbed.x509_crt_init(&tls.own);
    mbed.pk_init(&tls.key);
    mbed.ssl_config_init(&tls.conf);
    int rc = mbed.ctr_drbg_seed(&tls.drbg, mbed.entropy_func, &tls.entropy, nullptr, 0);
    if (rc != 0) {
        syslog(LOG_ERR, "cannot seed the random generator of TLS: -0x%04x", unsigned(-rc));
        return 1;
    }
    if ((rc = mbed.x509_crt_parse_file(&tls.ca, s->tls_ca)) != 0)
        return load_failed("MOD_QELVAR_TLS_CA", s->tls_ca, rc);
    if ((rc = mbed.x509_crt_parse_file(&tls.own, s->tls_cert)) != 0)
        return load_failed("MOD_QELVAR_TLS_CERT", s->tls_cert, rc);
    if ((rc = mbed.pk_parse_keyfile(&tls.key, s->tls_key, nullptr)) != 0)
        return load_failed("MOD_QELVAR_TLS_KEY", s->tls_key, rc);
    if ((rc = mbed.pk_check_pair(&tls.own.pk, &tls.key)) != 0)
        return load_failed("MOD_QELVAR_TLS_KEY", s->tls_key, rc);

    mbedtls_ssl_config* c = &tls.conf;
    rc = mbed.ssl_config_defaults(c, tls.server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                  MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return load_failed("MOD_QELVAR_TLS", "1", rc);
    mbed.ssl_conf_min_version(c, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbed.ssl_conf_ciphersuites(c, SUITES);
    mbed.ssl_conf_renegotiation(c, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    mbed.ssl_conf_legacy_renegotiation(c, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
    mbed.ssl_conf_session_tickets(c, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    mbed.ssl_conf_authmode(c, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbed.ssl_conf_ca_chain(c, &tls.ca, nullptr);
    mbed.ssl_conf_verify(c, verify_peer, nullptr);
    mbed.ssl_conf_rng(c, draw_random, nullptr);
    if ((rc = mbed.ssl_conf_own_cert(c, &tls.own, &tls.key)) != 0)
        return load_failed("MOD_QELVAR_TLS_CERT", s->tls_cert, rc);
    return 0;
}

bool comm_tls_on() { return tls.on; }

void comm_tls_begin(int fd, uint32_t addr, const char* peer, int64_t now_ms) {
    tls_slot* t = make_room();
    mbed.ssl_init(&t->ssl);
    const int rc = mbed.ssl_setup(&t->ssl, &tls.conf);
    if (rc != 0) {
        char why[128];
        mbed.strerror(rc, why, sizeof why);
        syslog(LOG_ERR, "TLS handshake with %s impossible: %s", peer, why);
        mbed.ssl_free(&t->ssl);
        socket_close(fd);
        return;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    t->sock = fd;
    t->addr = addr;
    snprintf(t->peer, sizeof t->peer, "%s", peer);
    t->established = false;
    t->started_ms = now_ms;
    mbed.ssl_set_bio(&t->ssl, &t->sock, bio_send, bio_recv, nullptr);
    t->fd = fd;
}

int comm_tls_handshakes() {
    if (!tls.on) return 0;
    int n = 0;
    for (const tls_slot& t : tls.slots) n += !t.established && t.fd >= 0;
    return n;
}

int64_t comm_tls_deadline() {
    int64_t deadline = WAIT_FOREVER;
    if (!tls.on) return deadline;
    for (const tls_slot& t : tls.slots)
        if (!t.established && t.fd >= 0)
            deadline = deadline_min(deadline, t.started_ms + int64_t(COMM_TLS_HANDSHAKE_S) * 1000);
    return deadline;
}

void comm_tls_watch(fd_set* set, int* top) {
    if (!tls.on) return;
    for (const tls_slot& t : tls.slots) {
        if (t.established || t.fd < 0) continue;
        FD_SET(t.fd, set);
        if (t.fd > *top) *top = t.fd;
    }
}

int comm_tls_step(int64_t now_ms, uint32_t* addr) {
    if (!tls.on) return -1;
    for (tls_slot& t : tls.slots) {
        if (t.established || t.fd < 0) continue;
        const int rc = mbed.ssl_handshake(&t.ssl);
        if (rc == 0) {
            t.established = true;
            (void)fcntl(t.fd, F_SETFL, fcntl(t.fd, F_GETFL) & ~O_NONBLOCK);
            syslog(LOG_INFO, "TLS session with %s: %s", t.peer, mbed.ssl_get_ciphersuite(&t.ssl));
            *addr = t.addr;
            return t.fd;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (now_ms - t.started_ms < int64_t(COMM_TLS_HANDSHAKE_S) * 1000) continue;
            log_limited(&tls.slow, LOG_NOTICE, "TLS handshake with %s refused: not finished within %d s",
                        t.peer, COMM_TLS_HANDSHAKE_S);
        } else {
            refuse(&t, rc);
        }
        socket_close(t.fd);
        release(&t);
    }
    return -1;
}

ssize_t comm_io_recv(int fd, uint8_t* buf, size_t cap) {
    tls_slot* t = slot_of(fd);
    if (!t) return recv(fd, buf, cap, MSG_DONTWAIT);
    const int rc = mbed.ssl_read(&t->ssl, buf, cap);
    if (rc > 0) return rc;
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_NET_CONN_RESET) return 0;
    errno = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? EAGAIN : EPROTO;
    return -1;
}

ssize_t comm_io_send(int fd, const uint8_t* p, size_t n) {
    tls_slot* t = slot_of(fd);
    if (!t) return send(fd, p, n, MSG_NOSIGNAL);
    size_t done = 0;
    while (done < n) {
        const int rc = mbed.ssl_write(&t->ssl, p + done, n - done);
        if (rc <= 0) {
            // A record cut off in the middle leaves the session unusable: the connection is dropped.
            errno = rc == MBEDTLS_ERR_SSL_WANT_WRITE ? EAGAIN : EPIPE;
            return done > 0 ? ssize_t(done) : -1;
        }
        done += size_t(rc);
    }
    return ssize_t(done);
}

bool comm_io_buffered(int fd) {
    tls_slot* t = slot_of(fd);
    return t && mbed.ssl_get_bytes_avail(&t->ssl) > 0;
}

void comm_io_close(int fd) {
    if (tls_slot* t = slot_of(fd)) {
        // The master learns that the end is intended; a peer that takes nothing does not hold the close.
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        (void)mbed.ssl_close_notify(&t->ssl);
        release(t);
    }
    socket_close(fd);
}

#else  // built without TLS: the master connection is plain TCP

int comm_tls_init(const module_settings* s) {
    if (!s->tls) return 0;
    syslog(LOG_ERR, "%s=%u refused: this qelvard is built without TLS", "MOD_QELVAR_TLS", s->tls);
    return 1;
}
bool comm_tls_on() { return false; }
void comm_tls_begin(int fd, uint32_t, const char*, int64_t) { socket_close(fd); }
int comm_tls_handshakes() { return 0; }
int64_t comm_tls_deadline() { return WAIT_FOREVER; }
void comm_tls_watch(fd_set*, int*) {}
int comm_tls_step(int64_t, uint32_t*) { return -1; }
ssize_t comm_io_recv(int fd, uint8_t* buf, size_t cap) { return recv(fd, buf, cap, MSG_DONTWAIT); }
ssize_t comm_io_send(int fd, const uint8_t* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }
bool comm_io_buffered(int) { return false; }
void comm_io_close(int fd) { socket_close(fd); }

#endif
