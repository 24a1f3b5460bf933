// TLS on the master connection, against Python's ssl module as the master's end (tls_relay.py carries
// the test master's frames), with certificates made for each run by the openssl command.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace stacktest;
using namespace master;
using simtest::router;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts the daemon in a simulated router with freshly made certificates and checks who gets
// through the TLS handshake, in both the listening and the dialling role. The certificates are
// made once, at the first use, and shared by the tests of the process. boot holds the daemon back
// until its files are in place. A Relay then takes the master's end of TLS and writes the
// handshake's result to its log, which outcome reads; the test master next talks plain DNP3
// through the relay's other port. The daemon's own log gives the second view of the same
// handshake.
constexpr uint16_t kRelayPort = 20100;  // the relay's plain side, for the test master
constexpr uint16_t kDialPort = 20099;   // the TLS master that the outstation dials
const std::string kTlsDir = "/opt/qelvar/etc/tls";

// Counter 4 (the uptime) with LIMIT 1 makes a class 1 event every second; output 0 can be driven.
const char* const kPoints =
    "MOD_QELVAR_COUNTER4_ENABLED=1\nMOD_QELVAR_COUNTER4_CLASS=1\nMOD_QELVAR_COUNTER4_LIMIT=1\n"
    "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT0_MODIFIABLE=1\n";

std::string tls_settings(const std::string& extra = "") {
    // extra goes last and is made of whole KEY=value lines. The three paths name the files that
    // boot copies into kTlsDir, so a name changed here has to change there too.
    return settings(proto::tcp, std::string(kPoints) + "MOD_QELVAR_TLS=1\nMOD_QELVAR_TLS_CERT=" + kTlsDir +
                                    "/outstation.pem\nMOD_QELVAR_TLS_KEY=" + kTlsDir +
                                    "/outstation.key\nMOD_QELVAR_TLS_CA=" + kTlsDir + "/ca.pem\n" + extra);
}

std::string dial_tls_settings(const std::string& extra = "") {
    // The newline after the port keeps the first key of extra from running into the number.
    return tls_settings("MOD_QELVAR_DIAL_HOST=127.0.0.1\nMOD_QELVAR_DIAL_PORT=" + std::to_string(kDialPort) +
                        "\n" + extra);
}

// A file that does not exist yet reads as an empty string, so a caller can poll a log before its
// writer has created it.
std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The braces make the redirection cover a whole && chain and not just its last command. The result
// is 0 only if the chain succeeded. A cd or umask inside cmd changes the child shell alone, not
// the test process.
int sh(const std::string& cmd) { return system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The certificates of one run: a CA, the outstation's and the master's certificates under it (the
// master's with the DNS name master.example), a master's certificate under another CA, and one expired.
class Pki {
  public:
    static Pki& get() {
        // Built at the first call and destroyed when the process exits, which removes the
        // directory. A failed build is not tried again: ok stays false and boot stops each test
        // that asks.
        static Pki p;
        return p;
    }
    std::string dir;
    std::string master_sha256;  // of master.pem, as the openssl command prints it (with colons)
    bool ok = false;

    ~Pki() {
        // dir is set only after mkdtemp has succeeded; when it is empty there is nothing to
        // remove.
        if (!dir.empty()) (void)sh("rm -rf " + dir);
    }

  private:
    Pki() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qelvar-pki-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        // The umask makes the private keys readable by their owner only. The chain starts with cd,
        // so if that fails no file is written elsewhere.
        const std::string d = "cd " + dir + " && umask 077 && ";
        auto key = [&](const std::string& n) {
            return "openssl ecparam -name prime256v1 -genkey -noout -out " + n + ".key";
        };
        // Makes a key and a certificate signed with that same key; n serves as both the file name
        // and the common name.
        auto ca = [&](const std::string& n) {
            return key(n) + " && openssl req -x509 -new -key " + n + ".key -subj /CN=" + n +
                   " -days 30 -out " + n + ".pem";
        };
        // n names the certificate's files and k the key, so that several certificates can share
        // one key. The DNS name is put in the request, and -copy_extensions carries it into the
        // certificate; without that option the signing step would drop it. For cn "master" the DNS
        // name is master.example, otherwise it is cn itself.
        auto cert = [&](const std::string& n, const std::string& k, const std::string& cn,
                        const std::string& issuer, int days) {
            return "openssl req -new -key " + k + ".key -subj /CN=" + cn +
                   " -addext subjectAltName=DNS:" + (cn == "master" ? "master.example" : cn) + " -out " + n +
                   ".csr && openssl x509 -req -in " + n + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                   ".key -CAcreateserial -copy_extensions copy -days " + std::to_string(days) + " -out " + n +
                   ".pem";
        };
        // The CAs and the keys come before the certificates that need them, and the first failure
        // ends the chain, so one comparison covers all of it. "stranger" and "expired" are issued
        // for master.key, which is why they differ from "master" only in their issuer or dates.
        // The -1 days put the end of validity one day in the past.
        ok = sh(d + ca("ca") + " && " + ca("otherca") + " && " + key("outstation") + " && " + key("master") +
                " && " + cert("outstation", "outstation", "outstation", "ca", 30) + " && " +
                cert("master", "master", "master", "ca", 30) + " && " +
                cert("stranger", "master", "master", "otherca", 30) + " && " +
                cert("expired", "master", "master", "ca", -1)) == 0;
        std::string fp =
            "openssl x509 -in " + dir + "/master.pem -noout -fingerprint -sha256 > " + dir + "/fp";
        ok = ok && system(fp.c_str()) == 0;
        std::string text = read_text(dir + "/fp");
        const size_t eq = text.find('=');
        // A SHA-256 is 32 bytes: 64 hex digits and 31 colons between them make the 95 characters
        // taken after the equals sign, which leaves out the newline.
        if (eq != std::string::npos) master_sha256 = text.substr(eq + 1, 95);
    }
};

// Starts the daemon with settings, the outstation's certificate, key (mode key_mode) and CA in place;
// before runs in the router just before the daemon starts.
void boot(router& r, const std::string& text, mode_t key_mode = 0600,
          const std::function<void()>& before = {}) {
    // The ASSERT macros return from boot only, not from the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    Pki& p = Pki::get();
    ASSERT_TRUE(p.ok) << "the openssl command could not make the certificates";
    simtest::start_options o{.settings = text};
    // Without the hold the daemon would start before its certificate, key and CA exist.
    o.hold = true;
    SIM_START(r, o);
    const std::string dir = r.path_inside(kTlsDir);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
    for (const char* f : {"outstation.pem", "outstation.key", "ca.pem"})
        ASSERT_EQ(sh("cp " + p.dir + "/" + f + " " + dir + "/" + f), 0) << f;
    // Sets the mode outright, whatever cp and the umask gave the copy, because the daemon judges
    // the key file by its mode.
    ASSERT_EQ(chmod((dir + "/outstation.key").c_str(), key_mode), 0);
    // An empty std::function tests false, so the default runs nothing. The dial-out tests start
    // their relay here, when the router already runs but the daemon does not.
    if (before) before();
    ASSERT_TRUE(r.release());
}

// The Python end of the TLS connection, inside the router: "connect" to the listening outstation, or
// "serve" the dialling one. cert names the master's certificate (empty: none).
struct Relay {
    // Held by reference, so the router has to outlive the relay. The tests declare the router
    // first, and reverse destruction then ends the relay before it.
    router& r;
    // Stays -1 until the process is spawned.
    pid_t pid = -1;
    std::string log;

    // key defaults to "master" because the certificates "master", "stranger" and "expired" all
    // belong to that one key.
    Relay(router& rr, const char* mode, const std::string& cert, const std::string& key = "master")
        : r(rr), log(r.state_dir() + "/relay.log") {
        const std::string d = Pki::get().dir;
        const bool serve = strcmp(mode, "serve") == 0;
        const std::string tls = serve ? "127.0.0.1:" + std::to_string(kDialPort) : "127.0.0.1:20000";
        const std::string plain = "127.0.0.1:" + std::to_string(kRelayPort);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         QELVAR_SOURCE_DIR "/tests/system/tls_relay.py",
                                         mode,
                                         "--tls",
                                         tls,
                                         "--plain",
                                         plain,
                                         "--ca",
                                         d + "/ca.pem"};
        // With an empty cert neither option is passed, which gives the case of a master that
        // presents no certificate.
        if (!cert.empty())
            argv.insert(argv.end(), {"--cert", d + "/" + cert + ".pem", "--key", d + "/" + key + ".key"});
        // In connect mode the port must be open before the relay dials it. In serve mode the
        // daemon has not started yet, so waiting here would only run out the time. A constructor
        // cannot use the fatal ASSERT macros, hence ADD_FAILURE.
        if (!serve && !wait_bound(r, proto::tcp)) ADD_FAILURE() << "the outstation does not listen";
        pid = r.spawn_inside(argv, "relay.log");
    }
    ~Relay() {
        // The check matters: kill with -1 would signal every process this user may signal, and
        // with 0 the test's own process group.
        if (pid > 0) {
            kill(pid, SIGKILL);
            router::wait_child(pid);
        }
    }
    // The relay's line that begins with "handshake", once it has written one.
    std::string outcome(milliseconds wait = simtest::kWait) {
        const steady::time_point end = steady::now() + wait;
        for (;;) {
            std::string text = read_text(log);
            const size_t at = text.find("handshake");
            // The newline has to be there too, or a line still being written could be returned cut
            // short.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return text.substr(at, text.find('\n', at) - at);
            // The deadline is checked after a read, so the log is read at least once. The text
            // returned does not begin with "handshake", so the callers' prefix checks fail and
            // print the relay's log.
            if (steady::now() >= end) return "no outcome; relay log: " + text;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    // Gives nullptr when the relay's plain port cannot be reached. The tests take the outcome
    // first, so that a failed handshake is reported as such and not as a failed connection here.
    std::unique_ptr<Master> master() {
        int fd = r.connect_tcp(kRelayPort);
        if (fd < 0) return nullptr;
        return std::make_unique<Master>(fd, MasterConfig{.master = kMaster, .outstation = kOutstation});
    }
};

// A master served over TLS: settled, polled, its output driven, its events reported unsolicited.
void expect_served(router& r, Master& m) {
    settle(r, m);
    Response poll = m.exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(poll.function, RESPONSE);
    EXPECT_FALSE(poll.objects.empty()) << to_hex(poll.raw);
    Response op = m.exchange(control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_ON}}), simtest::kWait);
    // Fatal, because the next line reads objects[0].
    ASSERT_EQ(op.objects.size(), 1u) << to_hex(op.raw);
    EXPECT_EQ(op.objects[0].status, STATUS_SUCCESS);
    // Counter 4 makes a class 1 event every second, so once class 1 is enabled an unsolicited
    // response with objects must follow without any further stimulus.
    Response enabled = m.exchange(enable_unsolicited({1}), simtest::kWait);
    EXPECT_EQ(enabled.function, RESPONSE);
    Response u = m.wait_unsolicited(simtest::kWait);
    EXPECT_FALSE(u.objects.empty()) << to_hex(u.raw);
    m.confirm(u);
}

TEST(Tls, MasterWithItsCertificateIsPolledOperatesAndGetsUnsolicitedResponses) {
    router r;
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings()));
    Relay relay(r, "connect", "master");
    // rfind with position 0 looks for a match at the very start only, so comparing with 0 is a
    // prefix test. The same form is used throughout.
    ASSERT_EQ(relay.outcome().rfind("handshake ok TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384", 0), 0u)
        << relay.outcome() << "\n"
        << r.log_text();
    ASSERT_TRUE(r.wait_log("TCP connection from 127.0.0.1 established", LOG_NOTICE)) << r.log_text();
    std::unique_ptr<Master> m = relay.master();
    ASSERT_TRUE(m);
    expect_served(r, *m);
    // Reads the simulated pin itself, so the operation has to reach the output and not merely be
    // answered with success.
    EXPECT_EQ(r.gpio("out0"), 1);
}

// qelvar-probe --tls, as an integrator runs it against the router.
TEST(Tls, ProbeOverTlsPollsTheOutstation) {
    router r;
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings()));
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    const std::string d = Pki::get().dir;
    pid_t pid =
        r.spawn_inside({QELVAR_PROBE_PATH, "--tls", "--cert", d + "/master.pem", "--key", d + "/master.key",
                        "--ca", d + "/ca.pem", "--name", "outstation", "integrity"},
                       "probe.log");
    ASSERT_GT(pid, 0);
    simtest::exit_status e = router::wait_child(pid);
    const std::string out = read_text(r.state_dir() + "/probe.log");
    EXPECT_TRUE(e.exited && e.code == 0) << out << r.log_text();
    // The probe and the relay print different names for one cipher suite; the relay's is
    // ECDHE-ECDSA-AES256-GCM-SHA384.
    EXPECT_NE(out.find("TLS: TLSv1.2 TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384, outstation CN=outstation"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("g20v1 counter 4: "), std::string::npos) << out;

    pid = r.spawn_inside({QELVAR_PROBE_PATH, "--tls", "--cert", d + "/master.pem", "--key", d + "/master.key",
                          "--ca", d + "/ca.pem", "--json", "integrity"},
                         "json.log");
    e = router::wait_child(pid);
    const std::string json = read_text(r.state_dir() + "/json.log");
    EXPECT_TRUE(e.exited && e.code == 0) << json;
    // The TLS details are a JSON object on a line of their own, ahead of the one for the request.
    EXPECT_EQ(
        json.rfind("{\"tls\":{\"version\":\"TLSv1.2\",\"ciphersuite\":\"TLS-ECDHE-ECDSA-WITH-AES-256-GCM-"
                   "SHA384\",\"outstation\":\"CN=outstation\"}}\n{\"request\":",
                   0),
        0u)
        << json;

    // This certificate fits the key but comes from the other CA, so only its issuer can be the
    // cause of the refusal.
    pid = r.spawn_inside({QELVAR_PROBE_PATH, "--tls", "--cert", d + "/stranger.pem", "--key",
                          d + "/master.key", "--ca", d + "/ca.pem", "integrity"},
                         "refused.log");
    e = router::wait_child(pid);
    const std::string refused = read_text(r.state_dir() + "/refused.log");
    EXPECT_TRUE(e.exited && e.code == 1) << refused;
    EXPECT_NE(refused.find("qelvar-probe: TLS handshake refused: "), std::string::npos) << refused;
}

// Each certificate fault is refused in the handshake with its reason, logged once for the connection;
// the matching name and fingerprint are accepted.
struct refusal_case {
    // Becomes part of the test's name, so it has to be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* cert;   // the master's certificate; "" for none
    std::string extra;  // settings
    std::string log;    // the refusal's reason; empty: the master is served
};

class TlsRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(TlsRefusal, CertificateFaultsAreRefusedInTheHandshake) {
    const refusal_case& c = GetParam();
    router r;
    std::string extra = c.extra;
    // The table is filled before main runs, when no certificate has been made, so it holds the
    // marker "pin" and the real fingerprint is put in here.
    if (extra == "pin") extra = "MOD_QELVAR_TLS_PEER_SHA256=" + Pki::get().master_sha256 + "\n";
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings(extra)));
    Relay relay(r, "connect", c.cert);
    const std::string outcome = relay.outcome();
    if (c.log.empty()) {
        EXPECT_EQ(outcome.rfind("handshake ok", 0), 0u) << outcome << "\n" << r.log_text();
        std::unique_ptr<Master> m = relay.master();
        ASSERT_TRUE(m);
        Response poll = m->exchange(read_class({0}), simtest::kWait);
        EXPECT_EQ(poll.function, RESPONSE);
        return;
    }
    EXPECT_EQ(outcome.rfind("handshake failed", 0), 0u) << outcome;
    const std::string refused = "TLS handshake with 127.0.0.1 refused: " + c.log;
    // Waiting for the refusal first gives the two counts below their meaning: taken earlier, a
    // count of 0 might only mean that the daemon had not got that far.
    ASSERT_TRUE(r.wait_log(refused, LOG_NOTICE)) << r.log_text();
    EXPECT_EQ(r.log_count("TLS handshake with 127.0.0.1 refused"), 1u) << r.log_text();
    EXPECT_EQ(r.log_count("TCP connection from"), 0u) << r.log_text();
}

// The last two cases leave the reason empty and expect service. MASTER.example must match the
// certificate's master.example, so case does not count. The wrong pin is 64 bare digits and the
// right one carries colons; both have to be valid settings, since the daemon must start with
// either.
const refusal_case refusal_cases[] = {
    {"no_certificate", "", "", "SSL - No client certification received from the client"},
    {"other_ca", "stranger", "", "The certificate is not correctly signed by the trusted CA"},
    {"expired", "expired", "", "The certificate validity has expired"},
    {"other_name", "master", "MOD_QELVAR_TLS_PEER_NAME=scada.example\n",
     "the certificate does not carry the name scada.example"},
    {"other_fingerprint", "master", "MOD_QELVAR_TLS_PEER_SHA256=" + std::string(64, '0') + "\n",
     "the certificate's SHA-256 is not the one pinned"},
    {"name_carried", "master", "MOD_QELVAR_TLS_PEER_NAME=MASTER.example\n", ""},
    {"fingerprint_pinned", "master", "pin", ""},
};

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<refusal_case>& i) {
                             return std::string(i.param.name);
                         });

// A master speaking plain DNP3 to a TLS port gets nothing and loses the connection.
TEST(Tls, PlainMasterGetsNoAnswer) {
    router r;
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings()));
    // Connects straight to the outstation's port, without a relay, so the DNP3 bytes arrive where
    // a TLS handshake is expected.
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->request(read_class({0}));
    std::optional<Received> got = m->receive(simtest::kWait);
    ASSERT_TRUE(got);
    // The first thing received has to be the close; a response before it would fail the test.
    EXPECT_EQ(got->kind, Received::Kind::closed) << describe(*got);
    EXPECT_TRUE(r.wait_log("TLS handshake with 127.0.0.1 refused: ", LOG_NOTICE)) << r.log_text();
}

// Connections that open and say nothing, faster than handshakes end, and complete handshakes refused one
// after the other, all from one host, push out only each other: the master's handshake completes within
// a few seconds, and the silent ones still left are dropped at the handshake time limit.
TEST(Tls, FloodOfHandshakesKeepsTheMasterOutForNoMoreThanSeconds) {
    router r;
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings()));
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::vector<int> flood;
    std::atomic<bool> stop{false};
    auto open_one = [&] {
        int s = r.socket_inside(AF_INET, SOCK_STREAM);
        if (s < 0) return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
        sockaddr_in to = outstation_address();
        if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(s);
            return -1;
        }
        return s;
    };
    for (int i = 0; i < 12; i++) flood.push_back(open_one());  // three times the handshakes at once
    const std::string d = Pki::get().dir;
    // Beside the silent sockets, this process completes handshakes with a certificate from the
    // other CA, so each one costs the daemon a verification.
    const pid_t refused =
        r.spawn_inside({"/usr/bin/python3", QELVAR_SOURCE_DIR "/tests/system/tls_relay.py", "flood", "--tls",
                        "127.0.0.1:20000", "--source", "127.0.0.2", "--ca", d + "/ca.pem", "--cert",
                        d + "/stranger.pem", "--key", d + "/master.key"},
                       "flood.log");
    ASSERT_GT(refused, 0);
    // The clock starts only after a refusal is logged, so the master is timed against a flood that
    // is really under way.
    ASSERT_TRUE(r.wait_log("TLS handshake with 127.0.0.2 refused: The certificate is not correctly signed",
                           LOG_NOTICE))
        << read_text(r.state_dir() + "/flood.log") << r.log_text();
    std::vector<int> more;
    // Opens at most about 50 connections a second. Until join only this thread touches more, so
    // the vector needs no lock; stop is atomic because both threads use it.
    std::thread flooder([&] {
        while (!stop) {
            more.push_back(open_one());
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const steady::time_point start = steady::now();
    // The time taken includes starting Python and waiting for the port, not just the handshake.
    Relay relay(r, "connect", "master");
    const std::string outcome = relay.outcome();
    const milliseconds took = std::chrono::duration_cast<milliseconds>(steady::now() - start);
    // The thread is joined before the next ASSERT: a fatal failure returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    stop = true;
    flooder.join();
    kill(refused, SIGKILL);
    router::wait_child(refused);
    EXPECT_EQ(outcome.rfind("handshake ok", 0), 0u) << outcome << "\n" << r.log_text();
    EXPECT_LE(took.count(), 3000);
    std::unique_ptr<Master> m = relay.master();
    ASSERT_TRUE(m);
    Response poll = m->exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(poll.function, RESPONSE);
    EXPECT_TRUE(r.wait_log("TLS handshake with 127.0.0.2 dropped: 4 handshakes at once", LOG_NOTICE))
        << r.log_text();
    // A silent connection is dropped only after 10 s, so this wait is set to 15 s. The sockets
    // stay open until then, as closing them sooner would end their handshakes for another reason.
    EXPECT_TRUE(r.wait_log("TLS handshake with 127.0.0.2 refused: not finished within 10 s", LOG_NOTICE,
                           milliseconds(15000)))
        << r.log_text();
    for (int s : flood) close(s);
    for (int s : more) close(s);
    EXPECT_EQ(r.log_count("TCP connection from 127.0.0.2"), 0u);
}

TEST(Tls, KeyFileOpenToEveryUserStopsTheStart) {
    router r;
    // Mode 0644 lets every user read the key. boot itself still succeeds, because it only releases
    // the daemon; the refusal shows in the exit status and the log.
    ASSERT_NO_FATAL_FAILURE(boot(r, tls_settings(), 0644));
    simtest::exit_status e = r.wait_exit();
    EXPECT_TRUE(e.exited && e.code == 1) << r.log_text();
    EXPECT_TRUE(r.wait_log(
        "MOD_QELVAR_TLS_KEY=" + kTlsDir +
            "/outstation.key refused: the key file is open to every user (mode 644); chmod o-rw it",
        LOG_ERR))
        << r.log_text();
}

// Dial-out to a TLS master: the outstation is the client, and verifies the master's certificate.
TEST(Tls, DialledMasterIsServedOverTls) {
    router r;
    std::unique_ptr<Relay> relay;  // listening before the outstation dials
    ASSERT_NO_FATAL_FAILURE(boot(r, dial_tls_settings("MOD_QELVAR_TLS_PEER_NAME=master.example\n"), 0600,
                                 [&] { relay = std::make_unique<Relay>(r, "serve", "master"); }));
    ASSERT_EQ(relay->outcome().rfind("handshake ok TLSv1.2", 0), 0u) << relay->outcome() << "\n"
                                                                     << r.log_text();
    ASSERT_TRUE(r.wait_log("TCP connection to 127.0.0.1 established", LOG_NOTICE)) << r.log_text();
    std::unique_ptr<Master> m = relay->master();
    ASSERT_TRUE(m);
    expect_served(r, *m);
}

// A dialled master whose certificate the outstation cannot verify is refused, and dialled again after
// the pause.
TEST(Tls, DialledMasterUnderAnotherCaIsRefusedAndDialledAgain) {
    router r;
    std::unique_ptr<Relay> relay;
    ASSERT_NO_FATAL_FAILURE(
        boot(r, dial_tls_settings(), 0600, [&] { relay = std::make_unique<Relay>(r, "serve", "stranger"); }));
    ASSERT_TRUE(r.wait_log(
        "TLS handshake with 127.0.0.1 refused: The certificate is not correctly signed by the trusted CA",
        LOG_NOTICE))
        << r.log_text();
    // The second attempt shows that a refused handshake does not end the dialling; the count below
    // shows that no attempt so far was taken as a connection.
    EXPECT_TRUE(r.wait_log("(attempt 2)", LOG_DEBUG)) << r.log_text();
    EXPECT_EQ(r.log_count("TCP connection to 127.0.0.1 established"), 0u) << r.log_text();
}

}  // namespace
