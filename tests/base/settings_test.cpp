/*
 * Follows settings from text to a checked record: a text goes into a temporary file, settings_read
 * fills a module_settings from it, settings_defaults replaces zeros and settings_check reports
 * what is refused. Tables of cases drive most of the tests, and fake presence functions stand in
 * for the hardware. These fakes share two globals, present and presence_calls; loading a text
 * through loaded clears the second but not the first. Further tests cover the single-key lookups,
 * the log level and address list parsers, and settings_open with a real path on disk.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base.h"
#include "tests/support/log.h"
#include "tests/support/support.h"

// Fake presence tables: each test decides which points have hardware and sees which tests ran, in order.
namespace {
// The values index both kind_names and the first dimension of present, so the three must keep the
// same order.
enum kind { BIN, BOUT, ANALOG, COUNTER };
const char* const kind_names[] = {"bin", "bout", "analog", "counter"};
// Five columns fit the largest kinds, analog and counter; bin uses four of them and bout two. The
// array keeps its values from one test to the next, so a test that depends on hardware sets it
// first.
bool present[4][5];
// Filled by the fakes in call order with names such as "bin0".
std::vector<std::string> presence_calls;

template <int K, int I>
int fake_presence() {
    presence_calls.push_back(kind_names[K] + std::to_string(I));
    return present[K][I];
}
// Slot i has to hold the fake for point i, or a test would switch one point and see another
// change.
const hw_presence_fn fake_bin[NUM_BIN] = {fake_presence<BIN, 0>, fake_presence<BIN, 1>, fake_presence<BIN, 2>,
                                          fake_presence<BIN, 3>};
const hw_presence_fn fake_bout[NUM_BOUT] = {fake_presence<BOUT, 0>, fake_presence<BOUT, 1>};
const hw_presence_fn fake_analog[NUM_ANALOG] = {fake_presence<ANALOG, 0>, fake_presence<ANALOG, 1>,
                                                fake_presence<ANALOG, 2>, fake_presence<ANALOG, 3>,
                                                fake_presence<ANALOG, 4>};
const hw_presence_fn fake_counter[NUM_COUNTER] = {fake_presence<COUNTER, 0>, fake_presence<COUNTER, 1>,
                                                  fake_presence<COUNTER, 2>, fake_presence<COUNTER, 3>,
                                                  fake_presence<COUNTER, 4>};
const hw_presence fake_tables = {fake_bin, fake_bout, fake_analog, fake_counter};

// The rewind is needed because writing leaves the position at the end, and the lookups read on
// from wherever the stream stands. The caller closes the stream, which also deletes the temporary
// file.
FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// A record read from a file text; frees its texts (the daemon never does).
struct loaded {
    // Holds the plain values from the text: no defaults are applied and no check is made unless
    // the test does so. Do not copy a loaded, since both copies would free the same texts.
    module_settings s{};
    explicit loaded(const std::string& text, bool with_file = true) {
        // Cleared before the read, so that a test sees the presence calls of this load alone.
        presence_calls.clear();
        FILE* f = with_file ? file_with(text) : nullptr;
        settings_read(f, &s, &fake_tables);
        // The stream is closed before the test looks at s, so the texts in the record must not
        // depend on it.
        if (f) fclose(f);
    }
    ~loaded() { settings_free_texts(&s); }
};

// The 64 bytes have to hold the longest key name with its entry number and the terminating null.
std::string key_name(const settings_key& k, unsigned entry) {
    char name[64];
    settings_key_name(k, entry, name);
    return name;
}

// An enable key is stored as a uint32_t like a plain number, but the reader reduces it to 0 or 1.
// What is neither number nor text is treated below as a bool field.
bool is_number(const settings_key& k) { return k.kind == SK_NUMBER || k.kind == SK_ENABLE; }
bool is_text(const settings_key& k) { return k.kind == SK_TEXT || k.kind == SK_CLASS; }

struct number_case {
    const char* name;
    std::string text;
    // A function instead of a value, so that one table can check either addr or port after the
    // load.
    uint32_t (*field)(const module_settings&);
    uint32_t expected;
};

uint32_t addr(const module_settings& s) { return s.addr; }
uint32_t port(const module_settings& s) { return s.port; }

// One character short of a full piece of 16383, so a case can put the key right at the boundary or
// one character across it.
const std::string x16382(16382, 'x');

// No defaults are applied here, so a port of 0 means that the key was not found or its value gave
// no number. A minus sign wraps in 32 bits (-2 gives 4294967294), text after the digits is dropped
// (12abc gives 12, 0x10 gives 0), and a number that is too large stays at 4294967295.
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
    // Selects which of the two fields is compared with expected.
    bool class_field;
};

// One quote at the start and the last quote are taken off, and quotes between them stay: "a"b"
// gives a"b. Blanks are kept, and a class stays text as written, so 02 is not turned into 2.
// Remote stations are numbered from 1 (RCONN1 is rconn[0]), points from 0 (BIN0 is bin[0]).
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
    // With hardware missing, an enable key of 1 would read back as 0 and look like a key that went
    // astray.
    for (auto& row : present)
        for (bool& p : row) p = true;
    std::vector<std::string> lines;
    // Each number and text key gets a value of its own, from 1000 up, so a value that lands in the
    // wrong field shows. Enable keys are written as 1 and do not advance the counter.
    uint32_t next = 1000;
    settings_for_each([&](const settings_key& k, unsigned e) {
        if (is_number(k))
            lines.push_back(key_name(k, e) + "=" + std::to_string(k.kind == SK_ENABLE ? 1 : next++) + "\n");
        else if (is_text(k))
            lines.push_back(key_name(k, e) + "=\"t" + std::to_string(next++) + "\"\n");
    });
    std::string text;
    // The lines go in backwards, so a lookup that only scanned forward in table order would miss
    // most keys.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;

    loaded l(text);
    // The second walk must count exactly as the first did: same order, and no step for enable
    // keys. Otherwise each later expectation would be off by one.
    next = 1000;
    settings_for_each([&](const settings_key& k, unsigned e) {
        const std::string key = key_name(k, e);
        if (is_number(k)) {
            EXPECT_EQ(*settings_number(&l.s, k, e), k.kind == SK_ENABLE ? 1u : next++) << key;
        } else if (is_text(k)) {
            EXPECT_EQ(std::string(*settings_text(&l.s, k, e)), "t" + std::to_string(next++)) << key;
        }
    });
    // Flags that are neither number nor text got no line above; a route with its keys in the file
    // has to count as present.
    for (const settings_route& r : l.s.route) EXPECT_TRUE(r.present);
}

// The table itself: every key once, every field inside the record and written by one key only.
TEST(Settings, TableGivesEachKeyAFieldOfItsOwn) {
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) in the record
    std::vector<std::string> names;
    settings_for_each([&](const settings_key& k, unsigned e) {
        const size_t size = is_number(k) ? sizeof(uint32_t) : is_text(k) ? sizeof(char*) : sizeof(bool);
        // Entry e of a group lies e strides after entry 0: with an offset of 40 and a stride of
        // 24, entry 2 would begin at 88.
        const size_t begin = k.offset + e * settings_groups[k.group].stride;
        EXPECT_LE(begin + size, sizeof(module_settings)) << key_name(k, e);
        spans.push_back({begin, begin + size});
        // Presence entries fill a field but are left out of the count of key names below.
        if (k.kind != SK_PRESENCE) names.push_back(key_name(k, e));
        // A key has a refusal text exactly when it has something to refuse, a maximum below
        // UINT32_MAX or a valid function. A limit without a text, or a text without a limit, fails
        // here.
        EXPECT_EQ(k.why == nullptr, k.max == UINT32_MAX && k.valid == nullptr) << key_name(k, e);
    });
    std::sort(spans.begin(), spans.end());
    // Once the spans are sorted by their start, comparing neighbours is enough to find an overlap.
    // Gaps between fields are allowed.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "overlap";
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a key twice";
    // 15 single keys, 3 class thresholds, 4 + 2 + 5 + 5 points (2, 3, 5, 3 keys each), 2 serial ports (5),
    // 5 remote stations (4), 10 routes (3), the default route (2), the log level, the master's addresses,
    // dial-out (3) and TLS (6).
    EXPECT_EQ(names.size(), 15u + 3 + 8 + 6 + 25 + 15 + 10 + 20 + 30 + 2 + 2 + 3 + 6);
}

// Without a file the record must still be usable: numbers are 0 and texts are empty strings, not
// null pointers. No enable key is non-zero, so no hardware is asked.
TEST(Settings, NoFileGivesZerosAndEmptyTexts) {
    loaded l("", false);
    settings_for_each([&](const settings_key& k, unsigned e) {
        if (is_number(k)) {
            EXPECT_EQ(*settings_number(&l.s, k, e), 0u) << key_name(k, e);
        }
        if (!is_text(k)) return;
        const char* v = *settings_text(&l.s, k, e);
        // Inside the lambda a failed ASSERT leaves only this call; the walk goes on with the next
        // key.
        ASSERT_NE(v, nullptr) << key_name(k, e);
        EXPECT_STREQ(v, "") << key_name(k, e);
    });
    EXPECT_TRUE(presence_calls.empty());
}

// Where the file gives 0 (or nothing), the port and, for a TCP master, the keep-alive timings and the
// dial-out's port and longest pause take their defaults; any other value is kept.
TEST(Settings, DefaultsStandInForZero) {
    struct row {
        const char* text;
        uint32_t port, time, intvl, probes, dial_port, backoff_max;
    };
    // PROTOCOL 0 and 2 both get the TCP defaults, while PROTOCOL 1, which is UDP, keeps its zeros
    // apart from the port. Each field is judged on its own: the second row keeps its time of 60
    // and probes of 3 but gets the default interval of 10.
    const row rows[] = {
        {"", 20000, 3600, 10, 5, 20000, 60},
        {"MOD_QELVAR_PORT=0\nMOD_QELVAR_KEEPALIVE_TIME=60\nMOD_QELVAR_KEEPALIVE_PROBES=3\n", 20000, 60, 10, 3,
         20000, 60},
        {"MOD_QELVAR_PORT=2000\nMOD_QELVAR_PROTOCOL=2\nMOD_QELVAR_DIAL_PORT=19999\n"
         "MOD_QELVAR_DIAL_BACKOFF_MAX=5\n",
         2000, 3600, 10, 5, 19999, 5},
        {"MOD_QELVAR_PROTOCOL=1\n", 20000, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        loaded l(r.text);
        // Reading leaves zeros in place; this separate step replaces them.
        settings_defaults(&l.s);
        EXPECT_EQ(l.s.port, r.port) << r.text;
        EXPECT_EQ(l.s.keepalive_time, r.time) << r.text;
        EXPECT_EQ(l.s.keepalive_intvl, r.intvl) << r.text;
        EXPECT_EQ(l.s.keepalive_probes, r.probes) << r.text;
        EXPECT_EQ(l.s.dial_port, r.dial_port) << r.text;
        EXPECT_EQ(l.s.dial_backoff_max, r.backoff_max) << r.text;
    }
}

// A point is enabled when its key is non-zero and its hardware is there; the presence test runs only
// for non-zero keys, in point order.
TEST(Settings, PointEnableNeedsPresence) {
    // Start from all hardware present, whatever an earlier test left behind, then take away two
    // points.
    for (auto& row : present)
        for (bool& p : row) p = true;
    present[BIN][0] = false;
    present[ANALOG][2] = false;
    // The counter comes first in the text to show that the line order does not decide the order of
    // the presence calls. The values -1 and 7 count as non-zero and are stored as 1; "no" reads as
    // 0.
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
    // bin0 and analog2 are in the list although they end up disabled: their keys are non-zero, so
    // they were asked and answered no. bin2 and bin3 are missing because their keys read as 0.
    EXPECT_EQ(presence_calls,
              (std::vector<std::string>{"bin0", "bin1", "bout1", "analog2", "analog4", "counter0"}));
}

// Each call reads on from where the last one stopped, so a repeated key gives its next definition
// and finally null. The returned text is not freed here, unlike the one from settings_get_string.
TEST(Settings, FindScansOnFromCurrentPosition) {
    FILE* f = file_with("MOD_QELVAR_X=1\nMOD_QELVAR_Y=2\nMOD_QELVAR_X=\"3\"\n");
    const char* v = settings_find(f, "MOD_QELVAR_X");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1");
    v = settings_find(f, "MOD_QELVAR_X");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "3");
    EXPECT_EQ(settings_find(f, "MOD_QELVAR_X"), nullptr);
    // The failed lookup before this ran to the end of the file, so the Y line lies behind the
    // position.
    EXPECT_EQ(settings_get_uint(f, "MOD_QELVAR_Y"), 0u);  // already passed: no rewind here
    fclose(f);

    EXPECT_EQ(settings_get_uint(nullptr, "MOD_QELVAR_X"), 0u);
    // Even without a file this is an allocated string that the caller frees, so callers need no
    // special case.
    char* s = settings_get_string(nullptr, "MOD_QELVAR_X");
    EXPECT_STREQ(s, "");
    free(s);
}

}  // namespace

namespace {

struct log_level_case {
    const char* name;
    const char* text;
    // The accepted level, or -1 when the text is refused.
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

// An empty text gives 7, the most verbose syslog level, so leaving the key out hides nothing.
TEST_P(SettingsLogLevel, OneDigitOrDefault) {
    EXPECT_EQ(settings_log_level(GetParam().text), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsLogLevel, testing::ValuesIn(log_level_cases), name_of());
// What the daemon cannot honour is refused with the key and its text as written; the limits themselves
// pass.
struct check_case {
    // The messages in log are compared in full and in order, so an extra or a missing one fails
    // the case too.
    const char* name;
    std::string text;
    std::vector<std::string> log;  // empty: accepted
};

// A SHA-256 as the openssl command prints it: 32 pairs of hex digits joined by colons.
const std::string kPin = [] {
    // One pair, then 31 times a colon and a pair: 64 hex digits in 95 characters. The mixed case
    // shows that both are accepted. The short pin drops the first three characters and so keeps 31
    // pairs.
    std::string p = "AB";
    for (int i = 1; i < 32; ++i) p += ":ab";
    return p;
}();

// 0xFFF0 is 65520, so the cases test 65519 as the last address accepted and 65520 as the first
// refused.
const std::string kBadAddr = " refused: link addresses 0xFFF0 and above are reserved or broadcast";
// Connection ids run one ahead of the remote stations: id 2 leads to RCONN1, and id 6 in the
// default route case to RCONN5.
const std::string kRoute1 = "MOD_QELVAR_ROUTE1_ADDRESS=20\nMOD_QELVAR_ROUTE1_CONNID=2\n";
const std::string kOwnTail =
    " this remote station is the outstation's own master endpoint, and frames routed there would loop";
// The port is 20000 because the cases using this text set none and get the default. It must stay
// below kOwnTail and above check_cases, since these strings are built in order of definition.
const std::string kOwnTcp = " refused: with port 20000 over TCP" + kOwnTail;

// Messages quote the value as written, so -1 is not shown as 4294967295. They come in the check's
// order, not the file's: with TLS=2 over UDP, PROTOCOL stands first in the text but its message is
// second. A loop is refused only if four things meet: a route to the station, an address of this
// machine, the master's port and its protocol.
const check_case check_cases[] = {
    {"defaults", "", {}},
    {"port_65535", "MOD_QELVAR_PORT=65535\n", {}},
    {"port_70000", "MOD_QELVAR_PORT=70000\n", {"MOD_QELVAR_PORT=70000 refused: a port is at most 65535"}},
    {"addr_0xFFEF", "MOD_QELVAR_ADDR=65519\nMOD_QELVAR_MASTER_ADDR=65519\n", {}},
    {"addr_minus_1", "MOD_QELVAR_ADDR=-1\n", {"MOD_QELVAR_ADDR=-1" + kBadAddr}},
    {"addr_0xFFF0", "MOD_QELVAR_ADDR=\"65520\"\n", {"MOD_QELVAR_ADDR=65520" + kBadAddr}},
    {"master_addr_broadcast", "MOD_QELVAR_MASTER_ADDR=65535\n", {"MOD_QELVAR_MASTER_ADDR=65535" + kBadAddr}},
    {"keepalive_limits",
     "MOD_QELVAR_KEEPALIVE_TIME=32767\nMOD_QELVAR_KEEPALIVE_INTVL=32767\nMOD_QELVAR_KEEPALIVE_PROBES=127\n",
     {}},
    {"keepalive_beyond",
     "MOD_QELVAR_KEEPALIVE_TIME=-1\nMOD_QELVAR_KEEPALIVE_INTVL=32768\nMOD_QELVAR_KEEPALIVE_PROBES=128\n",
     {"MOD_QELVAR_KEEPALIVE_TIME=-1 refused: at most 32767 seconds",
      "MOD_QELVAR_KEEPALIVE_INTVL=32768 refused: at most 32767 seconds",
      "MOD_QELVAR_KEEPALIVE_PROBES=128 refused: at most 127 probes"}},
    {"master_ipaddr_list", "MOD_QELVAR_MASTER_IPADDR=\"127.0.0.1, 10.0.0.2\"\n", {}},
    {"master_ipaddr_host_name",
     "MOD_QELVAR_MASTER_IPADDR=scada.example\n",
     {"MOD_QELVAR_MASTER_IPADDR=scada.example refused: at most 16 IPv4 addresses separated by commas"}},
    {"master_ipaddr_empty_item",
     "MOD_QELVAR_MASTER_IPADDR=10.0.0.1,\n",
     {"MOD_QELVAR_MASTER_IPADDR=10.0.0.1, refused: at most 16 IPv4 addresses separated by commas"}},
    {"log_level_x",
     "MOD_QELVAR_LOG_LEVEL=x\n",
     {"MOD_QELVAR_LOG_LEVEL=x refused: a syslog level is one digit 0..7"}},
    // A counter's step is compared in 32-bit arithmetic: 2^31 and above break it; 0 means no events.
    {"counter_limits", "MOD_QELVAR_COUNTER0_LIMIT=0\nMOD_QELVAR_COUNTER4_LIMIT=2147483647\n", {}},
    {"counter_limits_beyond",
     "MOD_QELVAR_COUNTER0_LIMIT=2147483648\nMOD_QELVAR_COUNTER1_LIMIT=-1\nMOD_QELVAR_COUNTER4_LIMIT="
     "3000000000\n",
     {"MOD_QELVAR_COUNTER0_LIMIT=2147483648 refused: a counter step is at most 2147483647",
      "MOD_QELVAR_COUNTER1_LIMIT=-1 refused: a counter step is at most 2147483647",
      "MOD_QELVAR_COUNTER4_LIMIT=3000000000 refused: a counter step is at most 2147483647"}},
    {"timeouts_of_an_hour",
     "MOD_QELVAR_CONFIRM_TIMEOUT=3600\nMOD_QELVAR_RESEND_DELAY=3600\nMOD_QELVAR_SBO_TIMEOUT=3600\n",
     {}},
    {"timeouts_beyond",
     "MOD_QELVAR_CONFIRM_TIMEOUT=-1\nMOD_QELVAR_RESEND_DELAY=3601\nMOD_QELVAR_SBO_TIMEOUT=-1\n",
     {"MOD_QELVAR_CONFIRM_TIMEOUT=-1 refused: at most 3600 seconds",
      "MOD_QELVAR_RESEND_DELAY=3601 refused: at most 3600 seconds",
      "MOD_QELVAR_SBO_TIMEOUT=-1 refused: at most 3600 seconds"}},
    // A route to the outstation's own master endpoint: its port and protocol on an address of this
    // machine.
    {"route_to_own_tcp_port",
     kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {"MOD_QELVAR_RCONN1_IPADDR=127.0.0.1" + kOwnTcp}},
    {"route_to_own_port_by_short_form",
     kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=127.1\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {"MOD_QELVAR_RCONN1_IPADDR=127.1" + kOwnTcp}},
    {"route_to_own_port_localhost",
     kRoute1 + "MOD_QELVAR_PORT=20001\nMOD_QELVAR_RCONN1_IPADDR=LocalHost\nMOD_QELVAR_RCONN1_PORT=20001\n",
     {"MOD_QELVAR_RCONN1_IPADDR=LocalHost refused: with port 20001 over TCP" + kOwnTail}},
    {"default_route_to_own_udp_port",
     "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_DEF_ROUTE_ENABLED=1\nMOD_QELVAR_DEF_ROUTE_CONNID=6\n"
     "MOD_QELVAR_RCONN5_TYPE=1\nMOD_QELVAR_RCONN5_IPADDR=0.0.0.0\nMOD_QELVAR_RCONN5_PORT=20000\n",
     {"MOD_QELVAR_RCONN5_IPADDR=0.0.0.0 refused: with port 20000 over UDP" + kOwnTail}},
    {"route_to_another_port",
     kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN1_PORT=20001\n",
     {}},
    {"route_to_udp_while_master_tcp",
     kRoute1 + "MOD_QELVAR_RCONN1_TYPE=1\nMOD_QELVAR_RCONN1_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {}},
    {"route_to_another_host",
     kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=192.0.2.1\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {}},
    {"host_name_not_looked_up",
     kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=me.example\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {}},
    {"no_route_to_it", "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN1_PORT=20000\n", {}},
    {"dial_limits",
     "MOD_QELVAR_DIAL_HOST=scada-1.example_net\nMOD_QELVAR_DIAL_PORT=65535\n"
     "MOD_QELVAR_DIAL_BACKOFF_MAX=3600\n",
     {}},
    {"dial_beyond",
     "MOD_QELVAR_DIAL_HOST=10.0.0.1\nMOD_QELVAR_DIAL_PORT=65536\nMOD_QELVAR_DIAL_BACKOFF_MAX=3601\n",
     {"MOD_QELVAR_DIAL_PORT=65536 refused: a port is at most 65535",
      "MOD_QELVAR_DIAL_BACKOFF_MAX=3601 refused: at most 3600 seconds"}},
    {"dial_host_not_a_name",
     "MOD_QELVAR_DIAL_HOST=scada example\n",
     {"MOD_QELVAR_DIAL_HOST=scada example refused: a host name or IPv4 address of letters, digits, '.', "
      "'-' and '_'"}},
    {"dial_over_udp",
     "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_DIAL_HOST=10.0.0.1\n",
     {"MOD_QELVAR_PROTOCOL=1 refused: the outstation dials its master over TCP only"}},
    {"tls_without_files",
     "MOD_QELVAR_TLS=1\n",
     {"MOD_QELVAR_TLS_CERT= refused: TLS needs the path of this file",
      "MOD_QELVAR_TLS_KEY= refused: TLS needs the path of this file",
      "MOD_QELVAR_TLS_CA= refused: TLS needs the path of this file"}},
    {"tls_over_udp_and_not_a_switch",
     "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_TLS=2\nMOD_QELVAR_TLS_CERT=c\nMOD_QELVAR_TLS_KEY=k\nMOD_QELVAR_TLS_"
     "CA=a\n",
     {"MOD_QELVAR_TLS=2 refused: 0 (off) or 1 (on)",
      "MOD_QELVAR_PROTOCOL=1 refused: TLS runs over TCP only"}},
    {"tls_pin_with_colons", "MOD_QELVAR_TLS_PEER_SHA256=" + kPin + "\n", {}},
    {"tls_pin_short",
     "MOD_QELVAR_TLS_PEER_SHA256=" + kPin.substr(3) + "\n",
     {"MOD_QELVAR_TLS_PEER_SHA256=" + kPin.substr(3) +
      " refused: a SHA-256 is 64 hex digits (colons between pairs allowed)"}},
};

// What the daemon refuses in a settings text, as it loads it (read, defaults, check): the check's messages,
// whose number is what the check returns.
std::vector<std::string> refusals_of(const std::string& text) {
    // The file stays open until after the check, which needs it for the text as written: the
    // record holds 4294967295 where the file says -1.
    FILE* f = file_with(text);
    module_settings s{};
    settings_read(f, &s, &fake_tables);
    // The defaults must be in before the check; otherwise a route to port 20000 would be compared
    // with a port of 0 and pass.
    settings_defaults(&s);
    std::vector<std::string> refused;
    // The lambda captures nothing, so it can serve as a plain callback; the vector reaches it
    // through ctx instead.
    auto collect = [](void* ctx, const char*, const char* message) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(message);
    };
    const int n = settings_check(f, &s, collect, &refused);
    // The caller can rely on the return value alone, with 0 meaning that nothing was refused.
    EXPECT_EQ(n, int(refused.size()));
    fclose(f);
    settings_free_texts(&s);
    return refused;
}

class SettingsCheck : public testing::TestWithParam<check_case> {};

TEST_P(SettingsCheck, RefusesWhatCannotBeHonoured) {
    EXPECT_EQ(refusals_of(GetParam().text), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsCheck, testing::ValuesIn(check_cases), name_of());

struct ipv4_case {
    const char* name;
    const char* text;
    int count;  // -1: refused
    // May be left empty where the count alone matters, as in the case of sixteen.
    std::vector<const char*> addresses;
};

// Blanks around an address are dropped, but one inside it refuses the list, as does an empty item.
// A text with nothing but blanks is an empty list with count 0, not an error. Sixteen addresses
// fill the array; the seventeenth refuses the whole list instead of being cut off.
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
    // This has to stop the test on a wrong count, because the loop below reads entries of out that
    // would not have been filled.
    ASSERT_EQ(settings_ipv4_list(c.text, out, MASTER_IPADDR_MAX), c.count);
    for (size_t i = 0; i < c.addresses.size(); ++i) {
        char text[16];
        // inet_ntop reads its input in network byte order, so this also fixes the byte order of
        // the parsed addresses.
        EXPECT_STREQ(inet_ntop(AF_INET, &out[i], text, sizeof text), c.addresses[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Ipv4List, testing::ValuesIn(ipv4_cases), name_of());

}  // namespace

namespace {

// The file as the daemon takes it: the first 64 KiB, past a byte-order mark.
class SettingsOpen : public testing::Test {
  protected:
    // Returns the path so that it can be used inside the call to settings_open. A second call in
    // the same test replaces the content, as "w" empties the file first.
    std::string write(const std::string& text) {
        FILE* f = fopen(path_.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path_;
    }
    // The value of MOD_QELVAR_ADDR through the opened file.
    uint32_t addr_of(const settings_file& sf) {
        // Lookups only scan forward, so start from the top. With no stream the lookup gives 0.
        if (sf.f) rewind(sf.f);
        return settings_get_uint(sf.f, "MOD_QELVAR_ADDR");
    }
    // Removes the FIFO as well when a test has made one at this path.
    void TearDown() override { unlink(path_.c_str()); }
    // The process id keeps test programs that run side by side from sharing a file.
    std::string path_ = testing::TempDir() + "settings-open-" + std::to_string(getpid());
};

TEST_F(SettingsOpen, SkipsAByteOrderMarkBeforeTheFirstKey) {
    // If the three bytes of the mark were left in, they would count as part of the first key's
    // name and the address would read as 0.
    settings_file sf = settings_open(write("\xEF\xBB\xBFMOD_QELVAR_ADDR=5\n").c_str());
    EXPECT_EQ(addr_of(sf), 5u);
    EXPECT_FALSE(sf.cut);
    settings_close(&sf);

    sf = settings_open(write("\xEF\xBB\xBF").c_str());  // nothing after it: an empty file
    // No stream, yet regular and without an error: this is how an empty file differs from a
    // missing one, which sets error.
    EXPECT_EQ(sf.f, nullptr);
    EXPECT_TRUE(sf.regular);
    EXPECT_EQ(sf.error, 0);
    settings_close(&sf);
}

TEST_F(SettingsOpen, ReadsTheFirst64KibibytesOnly) {
    // The 19 bytes left free take the line end, the 16 characters of "MOD_QELVAR_ADDR=" and the
    // two digits "12". The remaining "34" and its line end lie beyond the limit.
    std::string text(SETTINGS_MAX_BYTES - 19, '#');
    text += "\nMOD_QELVAR_ADDR=1234\n";  // the cut falls after "=12"
    settings_file sf = settings_open(write(text).c_str());
    EXPECT_TRUE(sf.cut);
    EXPECT_EQ(addr_of(sf), 12u);
    settings_close(&sf);

    // Drops the three bytes past the limit, so the same text now ends exactly on it.
    text.resize(SETTINGS_MAX_BYTES);
    sf = settings_open(write(text).c_str());
    EXPECT_FALSE(sf.cut) << "exactly 64 KiB is the whole file";
    settings_close(&sf);
}

TEST_F(SettingsOpen, TellsAMissingFileFromOneThatIsNoRegularFile) {
    settings_file sf = settings_open((path_ + ".none").c_str());
    EXPECT_EQ(sf.f, nullptr);
    // A missing file still counts as regular; error is what tells the caller that it is not there.
    EXPECT_TRUE(sf.regular);
    EXPECT_EQ(sf.error, ENOENT);
    settings_close(&sf);

    // Nothing has been written to path_ in this test, so the name is free for the FIFO.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    sf = settings_open(path_.c_str());  // no writer: a plain open would wait for good
    EXPECT_EQ(sf.f, nullptr);
    EXPECT_FALSE(sf.regular);
    settings_close(&sf);
}

// An address of one of this machine's interfaces counts as its own like the loopback addresses do.
TEST(SettingsCheckInterfaces, RouteToAnInterfaceAddressIsRefused) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // A copy of the address, because the list is released before the text is built.
    std::string own;
    for (const ifaddrs* i = list; i && own.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            if ((ntohl(a.s_addr) >> 24) != 127) own = inet_ntoa(a);
        }
    freeifaddrs(list);
    if (own.empty()) GTEST_SKIP() << "no interface address besides the loopback";
    // No MOD_QELVAR_PORT is given, so the master's port is the default 20000 and matches the
    // station's.
    std::string text = kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=" + own + "\nMOD_QELVAR_RCONN1_PORT=20000\n";
    EXPECT_EQ(refusals_of(text), std::vector<std::string>{"MOD_QELVAR_RCONN1_IPADDR=" + own + kOwnTcp});
}

}  // namespace
