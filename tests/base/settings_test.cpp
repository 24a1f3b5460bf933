#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "tests/support/log.h"
#include "tests/support/support.h"

// Fake presence tables: each test decides which points have hardware and sees which tests ran, in order.
namespace {
enum kind { BIN, BOUT, ANALOG, COUNTER };
const char* const kind_names[] = {"bin", "bout", "analog", "counter"};
bool present[4][5];
std::vector<std::string> presence_calls;

template <int K, int I>
int fake_presence() {
    presence_calls.push_back(kind_names[K] + std::to_string(I));
    return present[K][I];
}
}  // namespace

hw_presence_fn hw_has_bin_functions[NUM_BIN] = {fake_presence<BIN, 0>, fake_presence<BIN, 1>,
                                                fake_presence<BIN, 2>, fake_presence<BIN, 3>};
hw_presence_fn hw_has_bout_functions[NUM_BOUT] = {fake_presence<BOUT, 0>, fake_presence<BOUT, 1>};
hw_presence_fn hw_has_analog_functions[NUM_ANALOG] = {fake_presence<ANALOG, 0>, fake_presence<ANALOG, 1>,
                                                      fake_presence<ANALOG, 2>, fake_presence<ANALOG, 3>,
                                                      fake_presence<ANALOG, 4>};
hw_presence_fn hw_has_counter_functions[NUM_COUNTER] = {fake_presence<COUNTER, 0>, fake_presence<COUNTER, 1>,
                                                        fake_presence<COUNTER, 2>, fake_presence<COUNTER, 3>,
                                                        fake_presence<COUNTER, 4>};

namespace {

FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// Calls f(key, field, is_point_enable) for every number field and t(key, field) for every text field,
// with the keys written out from the file's documented key list.
template <typename N, typename T>
void visit(module_settings& s, N f, T t) {
    auto key = [](const char* pattern, int n) {
        char buf[64];
        snprintf(buf, sizeof buf, pattern, n);
        return std::string(buf);
    };
    f("MOD_QELVAR_ENABLED", s.enabled, false);
    f("MOD_QELVAR_PROTOCOL", s.protocol, false);
    f("MOD_QELVAR_PORT", s.port, false);
    f("MOD_QELVAR_KEEPALIVE", s.keepalive, false);
    f("MOD_QELVAR_KEEPALIVE_TIME", s.keepalive_time, false);
    f("MOD_QELVAR_KEEPALIVE_INTVL", s.keepalive_intvl, false);
    f("MOD_QELVAR_KEEPALIVE_PROBES", s.keepalive_probes, false);
    f("MOD_QELVAR_ADDR", s.addr, false);
    f("MOD_QELVAR_MASTER_ADDR", s.master_addr, false);
    f("MOD_QELVAR_CONFIRM_TIMEOUT", s.confirm_timeout, false);
    f("MOD_QELVAR_RESEND_DELAY", s.resend_delay, false);
    f("MOD_QELVAR_RESEND_LIMIT", s.resend_limit, false);
    f("MOD_QELVAR_SBO_TIMEOUT", s.sbo_timeout, false);
    f("MOD_QELVAR_TIME_SYNC", s.time_sync, false);
    f("MOD_QELVAR_HOLD_EVENTS", s.hold_events, false);
    for (int c = 1; c <= 3; ++c) f(key("MOD_QELVAR_CLASS%d_EVENTS", c), s.class_events[c], false);
    for (int i = 0; i < NUM_BIN; ++i) {
        f(key("MOD_QELVAR_BIN%d_ENABLED", i), s.bin[i].enabled, true);
        t(key("MOD_QELVAR_BIN%d_CLASS", i), s.bin[i].event_class);
    }
    for (int i = 0; i < NUM_BOUT; ++i) {
        f(key("MOD_QELVAR_BOUT%d_ENABLED", i), s.bout[i].enabled, true);
        t(key("MOD_QELVAR_BOUT%d_CLASS", i), s.bout[i].event_class);
        f(key("MOD_QELVAR_BOUT%d_MODIFIABLE", i), s.bout[i].modifiable, false);
    }
    for (int i = 0; i < NUM_ANALOG; ++i) {
        f(key("MOD_QELVAR_ANALOG%d_ENABLED", i), s.analog[i].enabled, true);
        t(key("MOD_QELVAR_ANALOG%d_CLASS", i), s.analog[i].event_class);
        f(key("MOD_QELVAR_ANALOG%d_LOW", i), s.analog[i].low, false);
        f(key("MOD_QELVAR_ANALOG%d_HIGH", i), s.analog[i].high, false);
        f(key("MOD_QELVAR_ANALOG%d_DEADBAND", i), s.analog[i].deadband, false);
    }
    for (int i = 0; i < NUM_COUNTER; ++i) {
        f(key("MOD_QELVAR_COUNTER%d_ENABLED", i), s.counter[i].enabled, true);
        t(key("MOD_QELVAR_COUNTER%d_CLASS", i), s.counter[i].event_class);
        f(key("MOD_QELVAR_COUNTER%d_LIMIT", i), s.counter[i].limit, false);
    }
    for (int i = 0; i < NUM_SERIAL; ++i) {
        f(key("MOD_QELVAR_PORT%d_BAUDRATE", i + 1), s.serial_ports[i].baudrate, false);
        f(key("MOD_QELVAR_PORT%d_DATABITS", i + 1), s.serial_ports[i].databits, false);
        t(key("MOD_QELVAR_PORT%d_PARITY", i + 1), s.serial_ports[i].parity);
        f(key("MOD_QELVAR_PORT%d_STOPBITS", i + 1), s.serial_ports[i].stopbits, false);
        f(key("MOD_QELVAR_PORT%d_SPLIT", i + 1), s.serial_ports[i].split, false);
    }
    for (int i = 0; i < NUM_RCONN; ++i) {
        t(key("MOD_QELVAR_RCONN%d_DESC", i + 1), s.rconn[i].desc);
        f(key("MOD_QELVAR_RCONN%d_TYPE", i + 1), s.rconn[i].type, false);
        t(key("MOD_QELVAR_RCONN%d_IPADDR", i + 1), s.rconn[i].ipaddr);
        f(key("MOD_QELVAR_RCONN%d_PORT", i + 1), s.rconn[i].port, false);
    }
    for (int i = 0; i < NUM_ROUTE; ++i) {
        t(key("MOD_QELVAR_ROUTE%d_DESC", i + 1), s.route[i].desc);
        f(key("MOD_QELVAR_ROUTE%d_ADDRESS", i + 1), s.route[i].address, false);
        f(key("MOD_QELVAR_ROUTE%d_CONNID", i + 1), s.route[i].connid, false);
    }
    f("MOD_QELVAR_DEF_ROUTE_ENABLED", s.def_route_enabled, false);
    f("MOD_QELVAR_DEF_ROUTE_CONNID", s.def_route_connid, false);
    t("MOD_QELVAR_LOG_LEVEL", s.log_level);
    t("MOD_QELVAR_MASTER_IPADDR", s.master_ipaddr);
    t("MOD_QELVAR_DIAL_HOST", s.dial_host);
    f("MOD_QELVAR_DIAL_PORT", s.dial_port, false);
    f("MOD_QELVAR_DIAL_BACKOFF_MAX", s.dial_backoff_max, false);
    f("MOD_QELVAR_TLS", s.tls, false);
    t("MOD_QELVAR_TLS_CERT", s.tls_cert);
    t("MOD_QELVAR_TLS_KEY", s.tls_key);
    t("MOD_QELVAR_TLS_CA", s.tls_ca);
    t("MOD_QELVAR_TLS_PEER_NAME", s.tls_peer_name);
    t("MOD_QELVAR_TLS_PEER_SHA256", s.tls_peer_sha256);
}

// A record read from a file text; frees its texts (the daemon never does).
struct loaded {
    module_settings s{};
    explicit loaded(const std::string& text, bool with_file = true) {
        presence_calls.clear();
        FILE* f = with_file ? file_with(text) : nullptr;
        settings_read(f, &s);
        if (f) fclose(f);
    }
    ~loaded() {
        visit(
            s, [](const std::string&, uint32_t&, bool) {}, [](const std::string&, char*& p) { free(p); });
    }
};

struct number_case {
    const char* name;
    std::string text;
    uint32_t (*field)(const module_settings&);
    uint32_t expected;
};

uint32_t addr(const module_settings& s) { return s.addr; }
uint32_t port(const module_settings& s) { return s.port; }

const std::string x16382(16382, 'x');

const number_case number_cases[] = {
    {"quoted", "MOD_QELVAR_PORT=\"20001\"\n", port, 20001},
    {"empty_value", "MOD_QELVAR_PORT=\n", port, 0},
    {"longer_key_is_another_key", "MOD_QELVAR_PORT1_BAUDRATE=9600\n", port, 0},
    {"first_definition_wins", "MOD_QELVAR_ADDR=7\nMOD_QELVAR_ADDR=9\n", addr, 7},
    {"mixed_case_key", "mod_Qelvar_Addr=5\n", addr, 5},
    {"blank_before_equals", "MOD_QELVAR_ADDR =5\n", addr, 0},
    {"blank_before_key", " MOD_QELVAR_ADDR=5\n", addr, 0},
    {"other_lines_ignored", "# note\n\nOTHER_MODULE=1\nno equals\nMOD_QELVAR_ADDR=3\n", addr, 3},
    {"crlf", "MOD_QELVAR_ADDR=5\r\n", addr, 5},
    {"cr_cuts_before_equals", "MOD_QELVAR_ADDR\r=5\n", addr, 0},
    {"last_quote_cuts_before_equals", "MOD_QELVAR_ADDR\"=5\n", addr, 0},
    {"equals_in_value", "MOD_QELVAR_ADDR=5=6\n", addr, 5},
    {"minus_one", "MOD_QELVAR_ADDR=-1\n", addr, 4294967295u},
    {"minus_two", "MOD_QELVAR_ADDR=-2\n", addr, 4294967294u},
    {"hex_prefix", "MOD_QELVAR_ADDR=0x10\n", addr, 0},
    {"trailing_text", "MOD_QELVAR_ADDR=12abc\n", addr, 12},
    {"leading_white_and_plus", "MOD_QELVAR_ADDR= \t+42\n", addr, 42},
    {"no_digits", "MOD_QELVAR_ADDR=abc\n", addr, 0},
    {"sign_only", "MOD_QELVAR_ADDR=-\n", addr, 0},
    {"max", "MOD_QELVAR_ADDR=4294967295\n", addr, 4294967295u},
    {"just_beyond_max", "MOD_QELVAR_ADDR=4294967296\n", addr, 4294967295u},
    {"far_beyond_max", "MOD_QELVAR_ADDR=99999999999999999999999\n", addr, 4294967295u},
    // A line is read in pieces of 16383 characters: the second piece starts exactly at the key...
    {"piece_is_a_line", x16382 + "x" + "MOD_QELVAR_ADDR=5\n", addr, 5},
    // ...and one character less puts the key's first letter into the first piece.
    {"piece_boundary", x16382 + "MOD_QELVAR_ADDR=5\n", addr, 0},
};

class SettingsNumber : public testing::TestWithParam<number_case> {};

TEST_P(SettingsNumber, ReadsField) {
    loaded l(GetParam().text);
    EXPECT_EQ(GetParam().field(l.s), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Syntax, SettingsNumber, testing::ValuesIn(number_cases), name_of());

struct text_case {
    const char* name;
    std::string text;
    const char* expected;  // of rconn[0].ipaddr, or bin[0].event_class for the class rows
    bool class_field;
};

const text_case text_cases[] = {
    {"quoted", "MOD_QELVAR_RCONN1_IPADDR=\"10.0.0.1\"\n", "10.0.0.1", false},
    {"bare_keeps_spaces", "MOD_QELVAR_RCONN1_IPADDR= host a \n", " host a ", false},
    {"inner_quote_kept", "MOD_QELVAR_RCONN1_IPADDR=\"a\"b\"\n", "a\"b", false},
    {"trailing_quote_only", "MOD_QELVAR_RCONN1_IPADDR=abc\"\n", "abc", false},
    {"empty_quotes", "MOD_QELVAR_RCONN1_IPADDR=\"\"\n", "", false},
    {"empty_value", "MOD_QELVAR_RCONN1_IPADDR=\n", "", false},
    {"absent", "MOD_QELVAR_RCONN2_IPADDR=x\n", "", false},
    {"class_digit", "MOD_QELVAR_BIN0_CLASS=2\n", "2", true},
    {"class_leading_zero_kept", "MOD_QELVAR_BIN0_CLASS=02\n", "02", true},
    {"class_leading_blank_kept", "MOD_QELVAR_BIN0_CLASS= 2\n", " 2", true},
    {"class_absent", "MOD_QELVAR_BIN1_CLASS=2\n", "", true},
};

class SettingsText : public testing::TestWithParam<text_case> {};

TEST_P(SettingsText, ReadsField) {
    loaded l(GetParam().text);
    EXPECT_STREQ(GetParam().class_field ? l.s.bin[0].event_class : l.s.rconn[0].ipaddr, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Syntax, SettingsText, testing::ValuesIn(text_cases), name_of());

// Every key lands in its own field, whatever the order of the lines (each lookup starts at the top).
TEST(Settings, EveryKeyReachesItsField) {
    for (auto& row : present)
        for (bool& p : row) p = true;
    module_settings shape{};
    std::vector<std::string> lines;
    uint32_t next = 1000;
    visit(
        shape,
        [&](const std::string& k, uint32_t&, bool enable) {
            lines.push_back(k + "=" + std::to_string(enable ? 1 : next++) + "\n");
        },
        [&](const std::string& k, char*&) { lines.push_back(k + "=\"t" + std::to_string(next++) + "\"\n"); });
    std::string text;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;

    loaded l(text);
    next = 1000;
    visit(
        l.s, [&](const std::string& k, uint32_t& v, bool enable) { EXPECT_EQ(v, enable ? 1u : next++) << k; },
        [&](const std::string& k, char*& v) {
            EXPECT_EQ(std::string(v), "t" + std::to_string(next++)) << k;
        });
}

TEST(Settings, NoFileGivesZerosAndEmptyTexts) {
    loaded l("", false);
    visit(
        l.s, [](const std::string& k, uint32_t& v, bool) { EXPECT_EQ(v, 0u) << k; },
        [](const std::string& k, char*& v) {
            ASSERT_NE(v, nullptr) << k;
            EXPECT_STREQ(v, "") << k;
        });
    EXPECT_TRUE(presence_calls.empty());
}

// A point is enabled when its key is non-zero and its hardware is there; the presence test runs only
// for non-zero keys, in point order.
TEST(Settings, PointEnableNeedsPresence) {
    for (auto& row : present)
        for (bool& p : row) p = true;
    present[BIN][0] = false;
    present[ANALOG][2] = false;
    loaded l(
        "MOD_QELVAR_COUNTER0_ENABLED=-1\n"
        "MOD_QELVAR_BIN0_ENABLED=1\n"
        "MOD_QELVAR_BIN1_ENABLED=7\n"
        "MOD_QELVAR_BIN2_ENABLED=0\n"
        "MOD_QELVAR_BIN3_ENABLED=no\n"
        "MOD_QELVAR_ANALOG2_ENABLED=1\n"
        "MOD_QELVAR_ANALOG4_ENABLED=2\n"
        "MOD_QELVAR_BOUT1_ENABLED=1\n");
    EXPECT_EQ(l.s.bin[0].enabled, 0u);
    EXPECT_EQ(l.s.bin[1].enabled, 1u);
    EXPECT_EQ(l.s.bin[2].enabled, 0u);
    EXPECT_EQ(l.s.bin[3].enabled, 0u);
    EXPECT_EQ(l.s.bout[0].enabled, 0u);
    EXPECT_EQ(l.s.bout[1].enabled, 1u);
    EXPECT_EQ(l.s.analog[2].enabled, 0u);
    EXPECT_EQ(l.s.analog[4].enabled, 1u);
    EXPECT_EQ(l.s.counter[0].enabled, 1u);
    EXPECT_EQ(presence_calls,
              (std::vector<std::string>{"bin0", "bin1", "bout1", "analog2", "analog4", "counter0"}));
}

TEST(Settings, FindScansOnFromCurrentPosition) {
    FILE* f = file_with("MOD_QELVAR_X=1\nMOD_QELVAR_Y=2\nMOD_QELVAR_X=\"3\"\n");
    const char* v = settings_find(f, "MOD_QELVAR_X");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1");
    v = settings_find(f, "MOD_QELVAR_X");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "3");
    EXPECT_EQ(settings_find(f, "MOD_QELVAR_X"), nullptr);
    EXPECT_EQ(settings_get_uint(f, "MOD_QELVAR_Y"), 0u);  // already passed: no rewind here
    fclose(f);

    EXPECT_EQ(settings_get_uint(nullptr, "MOD_QELVAR_X"), 0u);
    char* s = settings_get_string(nullptr, "MOD_QELVAR_X");
    EXPECT_STREQ(s, "");
    free(s);
}

}  // namespace

namespace {

struct log_level_case {
    const char* name;
    const char* text;
    int level;
};

// Anything but one digit 0..7 is refused at start-up, so a typo cannot silence the log.
const log_level_case log_level_cases[] = {
    {"absent_or_empty", "", 7}, {"zero", "0", 0},          {"notice", "5", 5},
    {"debug", "7", 7},          {"eight", "8", -1},        {"leading_zero", "07", -1},
    {"blank_before", " 5", -1}, {"blank_after", "5 ", -1}, {"name", "debug", -1},
    {"negative", "-1", -1},
};

class SettingsLogLevel : public testing::TestWithParam<log_level_case> {};

TEST_P(SettingsLogLevel, OneDigitOrDefault) {
    EXPECT_EQ(settings_log_level(GetParam().text), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsLogLevel, testing::ValuesIn(log_level_cases), name_of());
// What the daemon cannot honour is refused with the key and its text as written; the limits themselves
// pass.
struct check_case {
    const char* name;
    std::string text;
    std::vector<std::string> log;  // empty: accepted
};

// A SHA-256 as the openssl command prints it: 32 pairs of hex digits joined by colons.
const std::string kPin = [] {
    std::string p = "AB";
    for (int i = 1; i < 32; ++i) p += ":ab";
    return p;
}();

const std::string kBadAddr = " refused: link addresses 0xFFF0 and above are reserved or broadcast";

const check_case check_cases[] = {
    {"defaults", "", {}},
    {"port_65535", "MOD_QELVAR_PORT=65535\n", {}},
    {"port_70000", "MOD_QELVAR_PORT=70000\n", {"3 MOD_QELVAR_PORT=70000 refused: a port is at most 65535"}},
    {"addr_0xFFEF", "MOD_QELVAR_ADDR=65519\nMOD_QELVAR_MASTER_ADDR=65519\n", {}},
    {"addr_minus_1", "MOD_QELVAR_ADDR=-1\n", {"3 MOD_QELVAR_ADDR=-1" + kBadAddr}},
    {"addr_0xFFF0", "MOD_QELVAR_ADDR=\"65520\"\n", {"3 MOD_QELVAR_ADDR=65520" + kBadAddr}},
    {"master_addr_broadcast",
     "MOD_QELVAR_MASTER_ADDR=65535\n",
     {"3 MOD_QELVAR_MASTER_ADDR=65535" + kBadAddr}},
    {"keepalive_limits",
     "MOD_QELVAR_KEEPALIVE_TIME=32767\nMOD_QELVAR_KEEPALIVE_INTVL=32767\nMOD_QELVAR_KEEPALIVE_PROBES=127\n",
     {}},
    {"keepalive_beyond",
     "MOD_QELVAR_KEEPALIVE_TIME=-1\nMOD_QELVAR_KEEPALIVE_INTVL=32768\nMOD_QELVAR_KEEPALIVE_PROBES=128\n",
     {"3 MOD_QELVAR_KEEPALIVE_TIME=-1 refused: at most 32767 seconds",
      "3 MOD_QELVAR_KEEPALIVE_INTVL=32768 refused: at most 32767 seconds",
      "3 MOD_QELVAR_KEEPALIVE_PROBES=128 refused: at most 127 probes"}},
    {"master_ipaddr_list", "MOD_QELVAR_MASTER_IPADDR=\"127.0.0.1, 10.0.0.2\"\n", {}},
    {"master_ipaddr_host_name",
     "MOD_QELVAR_MASTER_IPADDR=scada.example\n",
     {"3 MOD_QELVAR_MASTER_IPADDR=scada.example refused: at most 16 IPv4 addresses separated by commas"}},
    {"master_ipaddr_empty_item",
     "MOD_QELVAR_MASTER_IPADDR=10.0.0.1,\n",
     {"3 MOD_QELVAR_MASTER_IPADDR=10.0.0.1, refused: at most 16 IPv4 addresses separated by commas"}},
    {"dial_limits",
     "MOD_QELVAR_DIAL_HOST=scada-1.example_net\nMOD_QELVAR_DIAL_PORT=65535\n"
     "MOD_QELVAR_DIAL_BACKOFF_MAX=3600\n",
     {}},
    {"dial_beyond",
     "MOD_QELVAR_DIAL_HOST=10.0.0.1\nMOD_QELVAR_DIAL_PORT=65536\nMOD_QELVAR_DIAL_BACKOFF_MAX=3601\n",
     {"3 MOD_QELVAR_DIAL_PORT=65536 refused: a port is at most 65535",
      "3 MOD_QELVAR_DIAL_BACKOFF_MAX=3601 refused: at most 3600 seconds"}},
    {"dial_host_not_a_name",
     "MOD_QELVAR_DIAL_HOST=scada example\n",
     {"3 MOD_QELVAR_DIAL_HOST=scada example refused: a host name or IPv4 address of letters, digits, '.', "
      "'-' and '_'"}},
    {"dial_over_udp",
     "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_DIAL_HOST=10.0.0.1\n",
     {"3 MOD_QELVAR_PROTOCOL=1 refused: the outstation dials its master over TCP only"}},
    {"tls_without_files",
     "MOD_QELVAR_TLS=1\n",
     {"3 MOD_QELVAR_TLS_CERT= refused: TLS needs the path of this file",
      "3 MOD_QELVAR_TLS_KEY= refused: TLS needs the path of this file",
      "3 MOD_QELVAR_TLS_CA= refused: TLS needs the path of this file"}},
    {"tls_over_udp_and_not_a_switch",
     "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_TLS=2\nMOD_QELVAR_TLS_CERT=c\nMOD_QELVAR_TLS_KEY=k\nMOD_QELVAR_TLS_"
     "CA=a\n",
     {"3 MOD_QELVAR_TLS=2 refused: 0 (off) or 1 (on)",
      "3 MOD_QELVAR_PROTOCOL=1 refused: TLS runs over TCP only"}},
    {"tls_pin_with_colons", "MOD_QELVAR_TLS_PEER_SHA256=" + kPin + "\n", {}},
    {"tls_pin_short",
     "MOD_QELVAR_TLS_PEER_SHA256=" + kPin.substr(3) + "\n",
     {"3 MOD_QELVAR_TLS_PEER_SHA256=" + kPin.substr(3) +
      " refused: a SHA-256 is 64 hex digits (colons between pairs allowed)"}},
};

class SettingsCheck : public testing::TestWithParam<check_case> {};

TEST_P(SettingsCheck, RefusesWhatCannotBeHonoured) {
    FILE* f = file_with(GetParam().text);
    module_settings s{};
    settings_read(f, &s);
    log_clear();
    EXPECT_EQ(settings_check(f, &s), GetParam().log.empty() ? 0 : 1);
    EXPECT_EQ(log_lines(), GetParam().log);
    fclose(f);
    visit(
        s, [](const std::string&, uint32_t&, bool) {}, [](const std::string&, char*& p) { free(p); });
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsCheck, testing::ValuesIn(check_cases), name_of());

struct ipv4_case {
    const char* name;
    const char* text;
    int count;  // -1: refused
    std::vector<const char*> addresses;
};

const ipv4_case ipv4_cases[] = {
    {"empty", "", 0, {}},
    {"blank", "  ", 0, {}},
    {"one", "192.168.1.20", 1, {"192.168.1.20"}},
    {"two_with_blanks", " 127.0.0.1 ,10.0.0.2 ", 2, {"127.0.0.1", "10.0.0.2"}},
    {"sixteen",
     "1.0.0.1,1.0.0.2,1.0.0.3,1.0.0.4,1.0.0.5,1.0.0.6,1.0.0.7,1.0.0.8,1.0.0.9,1.0.0.10,1.0.0.11,"
     "1.0.0.12,1.0.0.13,1.0.0.14,1.0.0.15,1.0.0.16",
     16,
     {}},
    {"seventeen",
     "1.0.0.1,1.0.0.2,1.0.0.3,1.0.0.4,1.0.0.5,1.0.0.6,1.0.0.7,1.0.0.8,1.0.0.9,1.0.0.10,1.0.0.11,"
     "1.0.0.12,1.0.0.13,1.0.0.14,1.0.0.15,1.0.0.16,1.0.0.17",
     -1,
     {}},
    {"empty_item", "10.0.0.1,,10.0.0.2", -1, {}},
    {"five_parts", "1.2.3.4.5", -1, {}},
    {"octet_256", "10.0.0.256", -1, {}},
    {"blank_inside", "10.0. 0.1", -1, {}},
    {"ipv6", "::1", -1, {}},
    {"long_item", "0000000000000000000010.0.0.1", -1, {}},
};

class Ipv4List : public testing::TestWithParam<ipv4_case> {};

TEST_P(Ipv4List, ParsesDottedAddressesSeparatedByCommas) {
    uint32_t out[MASTER_IPADDR_MAX];
    const ipv4_case& c = GetParam();
    ASSERT_EQ(settings_ipv4_list(c.text, out, MASTER_IPADDR_MAX), c.count);
    for (size_t i = 0; i < c.addresses.size(); ++i) {
        char text[16];
        EXPECT_STREQ(inet_ntop(AF_INET, &out[i], text, sizeof text), c.addresses[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Ipv4List, testing::ValuesIn(ipv4_cases), name_of());

}  // namespace
