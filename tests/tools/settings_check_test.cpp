// The settings check: the warnings a settings text gives, with their lines, and the effective values.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tools.h"

namespace {

// The text through a file opened as the program opens it.
settings_report check(const std::string& text) {
    // The process id keeps test processes that run at the same time from sharing one file. Within
    // a process each call writes the file anew and removes it before it returns, so the name can
    // be reused.
    const std::string path = testing::TempDir() + "settings-check-" + std::to_string(getpid());
    FILE* out = fopen(path.c_str(), "w");
    // Written by size and not as a C string, so the bytes reach the file as the case gives them,
    // such as the byte order mark or the "\r\n" of LineNumbersCountEveryLine.
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    // Stream and cut flag go to settings_check just as settings_open gives them, so the CutAt64KiB
    // case covers the opening of the file as well as the check of its text.
    settings_file sf = settings_open(path.c_str());
    settings_report r = settings_check(sf.f, sf.cut);
    // The report is used by the callers after the file is closed and removed, so it must hold its
    // own texts and not refer to the stream.
    settings_close(&sf);
    unlink(path.c_str());
    return r;
}

// Lines 1..4: a configuration without warnings; the cases add lines from 5 on or replace it. The table
// adds the master's address at the end of each text unless a case says otherwise.
const std::string kGood =
    "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_TIMEOUT=5\n";

// Not part of kGood, because cases about the master's address set that key themselves, and a
// second line with it would count as given again. It follows the text so that the case's own lines
// keep their numbers.
const std::string kAllowList = "MOD_QELVAR_MASTER_IPADDR=10.0.0.1\n";

// One wanted warning. The fragment is searched for anywhere in the warning's text, so a case may
// name just the part it is about.
struct expected {
    // Counted from 1. 0 stands for a warning that belongs to no line, as for a key that the file
    // lacks.
    int line;
    const char* fragment;
    bool refused = false;  // an error: the daemon does not start
};

// One settings text with its warnings. The name becomes part of the test's name, so it must be
// unique in the table and made of letters, digits and underscores, as gtest requires.
struct warning_case {
    const char* name;
    std::string text;
    // Compared by position and by count, so an empty list means that the text must give no
    // warning. Two warnings on one line need two entries in the order they are reported: for
    // MOD_QELVAR_ADDR=-1 first the refusal, then the note on how the number reads.
    std::vector<expected> want;  // every warning, in order
    // False where the text sets MOD_QELVAR_MASTER_IPADDR itself or where its absence is part of
    // the case. While it is true the text must end in a newline, or the address would join the
    // last line.
    bool allow_list = true;      // kAllowList follows the text
};

const std::string kRoute1 = "MOD_QELVAR_ROUTE1_ADDRESS=20\nMOD_QELVAR_ROUTE1_CONNID=2\n";
const std::string kPast64KiB = std::string(SETTINGS_MAX_BYTES - 4, '#') + "\n";  // line 1, cut in line 2

// The texts are built when the program starts, in the order of definition, so kGood, kRoute1 and
// kPast64KiB must stay above the table. Limits are tested from both sides: port 65535 and 65536,
// confirm timeout 4 and 5, SBO timeout 1 and 2. Negative numbers read as unsigned 32-bit: -20
// becomes 4294967296 - 20 = 4294967276. A missing high limit counts as 0, so
// MOD_QELVAR_ANALOG0_LOW=1 alone is already above it. Where both addresses or both analog limits
// are given, the warning stands at the later line.
const warning_case kCases[] = {
    {"Clean", kGood, {}},
    {"OtherModulesAndCommentsIgnored", kGood + "# MOD_QELVAR_X=1\nMOD_OTHER_PORT=1\nno equals sign\n", {}},
    {"MixedCaseKeyIsKnown", kGood + "mod_qelvar_time_sync=1\n", {}},
    {"QuotedValue", kGood + "MOD_QELVAR_PORT=\"20001\"\n", {}},
    {"EmptyValueIsNotAWarning", kGood + "MOD_QELVAR_BIN0_CLASS=\nMOD_QELVAR_PORT=\n", {}},
    {"UnknownKeyNamesNearest",
     kGood + "MOD_QELVAR_ADR=3\nMOD_QELVAR_CONFIRM_TIMEOTU=2\n",
     {{5, "unknown key MOD_QELVAR_ADR (nearest known key: MOD_QELVAR_ADDR)"},
      {6, "nearest known key: MOD_QELVAR_CONFIRM_TIMEOUT"}}},
    {"BlankBeforeEquals", kGood + "MOD_QELVAR_PORT =20001\n", {{5, "blank around '=' in MOD_QELVAR_PORT"}}},
    {"BlankBeforeKey", kGood + " MOD_QELVAR_PORT=20001\n", {{5, "blank around '='"}}},
    {"BlankAfterEquals",
     kGood + "MOD_QELVAR_BIN1_CLASS= 2\n",
     {{5, "blank after '=' in MOD_QELVAR_BIN1_CLASS"},
      {5, "MOD_QELVAR_BIN1_CLASS= 2: a class is one digit"}}},
    {"KeyGivenTwice",
     kGood + "MOD_QELVAR_ADDR=11\nmod_qelvar_addr=12\n",
     {{5, "MOD_QELVAR_ADDR given again (first on line 1)"}, {6, "given again (first on line 1)"}}},
    {"NoLeadingDigits",
     kGood + "MOD_QELVAR_PORT=0x10\nMOD_QELVAR_RESEND_LIMIT=three\n",
     {{5, "MOD_QELVAR_PORT=0x10: the text after the number is ignored, so it reads as 0"},
      {6, "MOD_QELVAR_RESEND_LIMIT=three: no leading digits, so it reads as 0"}}},
    {"TrailingText", kGood + "MOD_QELVAR_RESEND_DELAY=12s\n", {{5, "ignored, so it reads as 12"}}},
    {"Saturates",
     kGood + "MOD_QELVAR_RESEND_LIMIT=4294967296\n",
     {{5, "MOD_QELVAR_RESEND_LIMIT=4294967296: beyond 4294967295, so it reads as 4294967295"}}},
    {"LargestNumberIsFine", kGood + "MOD_QELVAR_RESEND_LIMIT=4294967295\n", {}},
    {"PortAbove65535",
     kGood + "MOD_QELVAR_PORT=65536\nMOD_QELVAR_RCONN5_PORT=70000\nMOD_QELVAR_RCONN1_PORT=65535\n",
     {{5, "MOD_QELVAR_PORT=65536 refused: a port is at most 65535", true},
      {6, "MOD_QELVAR_RCONN5_PORT=70000: ports end"}}},
    {"ClassStrings",
     kGood + "MOD_QELVAR_BIN0_CLASS=0\nMOD_QELVAR_BIN1_CLASS=3\nMOD_QELVAR_BIN2_CLASS=4\n"
             "MOD_QELVAR_BOUT0_CLASS=02\nMOD_QELVAR_COUNTER4_CLASS=class1\n",
     {{7, "MOD_QELVAR_BIN2_CLASS=4: a class is one digit 0..3"},
      {8, "BOUT0_CLASS=02"},
      {9, "COUNTER4_CLASS"}}},
    {"RouteConnectionIds",
     kGood + "MOD_QELVAR_ROUTE1_CONNID=6\nMOD_QELVAR_ROUTE10_CONNID=7\nMOD_QELVAR_DEF_ROUTE_CONNID=9\n",
     {{6, "MOD_QELVAR_ROUTE10_CONNID=7: connection ids are 0..6"}, {7, "MOD_QELVAR_DEF_ROUTE_CONNID=9"}}},
    {"AnalogLowAboveHigh",
     kGood + "MOD_QELVAR_ANALOG2_LOW=50\nMOD_QELVAR_ANALOG2_HIGH=10\n",
     {{6, "MOD_QELVAR_ANALOG2_LOW (50) is above MOD_QELVAR_ANALOG2_HIGH (10)"}}},
    {"AnalogLowWithoutHigh", kGood + "MOD_QELVAR_ANALOG0_LOW=1\n", {{5, "ANALOG0_LOW (1) is above"}}},
    {"AnalogHighNegative",
     kGood + "MOD_QELVAR_ANALOG4_HIGH=-20\n",
     {{5, "MOD_QELVAR_ANALOG4_HIGH=-20: negative, so it reads as 4294967276"}}},
    {"ConfirmTimeoutZero",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_SBO_TIMEOUT=5\nMOD_QELVAR_CONFIRM_TIMEOUT=0\n",
     {}},
    {"ConfirmTimeoutFive",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_SBO_TIMEOUT=5\nMOD_QELVAR_CONFIRM_TIMEOUT=5\n",
     {{4, "MOD_QELVAR_CONFIRM_TIMEOUT is 5 s"}}},
    {"ConfirmTimeoutFour",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_SBO_TIMEOUT=5\nMOD_QELVAR_CONFIRM_TIMEOUT=4\n",
     {}},
    {"SboTimeoutOne",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_TIMEOUT=1\n",
     {{4, "MOD_QELVAR_SBO_TIMEOUT is 1"}}},
    {"SboTimeoutTwo",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_TIMEOUT=2\n",
     {}},
    {"KeepaliveWithDefaultTimes",
     kGood + "MOD_QELVAR_KEEPALIVE=1\n",
     {{5, "keeps the master out for about 3650 s"}}},
    {"KeepaliveWithTimeZeroInFile",
     kGood + "MOD_QELVAR_KEEPALIVE=1\nMOD_QELVAR_KEEPALIVE_TIME=0\n",
     {{5, "default keep-alive time"}}},
    {"KeepaliveWithOwnTimes",
     kGood + "MOD_QELVAR_KEEPALIVE=1\nMOD_QELVAR_KEEPALIVE_TIME=60\nMOD_QELVAR_KEEPALIVE_INTVL=10\n"
             "MOD_QELVAR_KEEPALIVE_PROBES=3\n",
     {}},
    {"KeepaliveOverUdpIsUnused", kGood + "MOD_QELVAR_PROTOCOL=1\nMOD_QELVAR_KEEPALIVE=1\n", {}},
    {"AddressEqualsMaster",
     "MOD_QELVAR_ADDR=7\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_TIMEOUT=5\nMOD_QELVAR_MASTER_ADDR=7\n",
     {{4, "MOD_QELVAR_ADDR and MOD_QELVAR_MASTER_ADDR are both 7"}}},
    {"AddressReserved",
     "MOD_QELVAR_ADDR=65520\nMOD_QELVAR_MASTER_ADDR=65519\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_"
     "TIMEOUT=5\n",
     {{1, "MOD_QELVAR_ADDR=65520 refused: link addresses 0xFFF0 and above are reserved or broadcast", true}}},
    {"AddressMinusOne",
     "MOD_QELVAR_ADDR=-1\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_TIMEOUT=5\n",
     {{1, "MOD_QELVAR_ADDR=-1 refused: link addresses 0xFFF0", true},
      {1, "MOD_QELVAR_ADDR=-1: negative, so it reads as 4294967295"}}},
    {"LogLevel",
     kGood + "MOD_QELVAR_LOG_LEVEL=8\n",
     {{5, "MOD_QELVAR_LOG_LEVEL=8 refused: a syslog level is one digit 0..7", true}}},
    {"LogLevelIsNoNumber", kGood + "MOD_QELVAR_LOG_LEVEL=x\n", {{5, "MOD_QELVAR_LOG_LEVEL=x refused", true}}},
    {"MasterAddressesThatAreNoList",
     kGood + "MOD_QELVAR_MASTER_IPADDR=1.2.3\n",
     {{5, "MOD_QELVAR_MASTER_IPADDR=1.2.3 refused: at most 16 IPv4 addresses separated by commas", true}},
     false},
    {"MasterAddressIsAName",
     kGood + "MOD_QELVAR_MASTER_IPADDR=host.example\n",
     {{5, "MOD_QELVAR_MASTER_IPADDR=host.example refused", true}},
     false},
    {"NoAllowList",
     kGood + "MOD_QELVAR_MASTER_IPADDR=\n",
     {{5, "MOD_QELVAR_MASTER_IPADDR is empty: any host that reaches port 20000 has the master's powers"}},
     false},
    {"KeepaliveBeyondTheSystemsLimits",
     kGood + "MOD_QELVAR_KEEPALIVE_PROBES=200\nMOD_QELVAR_KEEPALIVE_TIME=40000\nMOD_QELVAR_KEEPALIVE_INTVL="
             "40000\n",
     {{5, "MOD_QELVAR_KEEPALIVE_PROBES=200 refused: at most 127 probes", true},
      {6, "MOD_QELVAR_KEEPALIVE_TIME=40000 refused: at most 32767 seconds", true},
      {7, "MOD_QELVAR_KEEPALIVE_INTVL=40000 refused: at most 32767 seconds", true}}},
    {"TimeoutsAboveAnHour",
     "MOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=-1\nMOD_QELVAR_SBO_TIMEOUT="
     "3601\n",
     {{3, "MOD_QELVAR_CONFIRM_TIMEOUT=-1 refused: at most 3600 seconds", true},
      {3, "MOD_QELVAR_CONFIRM_TIMEOUT=-1: negative, so it reads as 4294967295"},
      {4, "MOD_QELVAR_SBO_TIMEOUT=3601 refused: at most 3600 seconds", true}}},
    {"CounterStepsThatBreakTheComparison",
     kGood + "MOD_QELVAR_COUNTER0_LIMIT=2147483648\nMOD_QELVAR_COUNTER1_LIMIT=0\nMOD_QELVAR_COUNTER2_LIMIT="
             "2147483647\n",
     {{5, "MOD_QELVAR_COUNTER0_LIMIT=2147483648 refused: a counter step is at most 2147483647", true}}},
    {"RouteToTheOutstationsOwnPort",
     kGood + kRoute1 + "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1\nMOD_QELVAR_RCONN1_PORT=20000\n",
     {{7,
       "MOD_QELVAR_RCONN1_IPADDR=127.0.0.1 refused: with port 20000 over TCP this remote station is the "
       "outstation's own master endpoint",
       true}}},
    {"ByteOrderMarkBeforeTheFirstKey",
     "\xEF\xBB\xBFMOD_QELVAR_ADDR=-1\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_CONFIRM_TIMEOUT=2\nMOD_QELVAR_SBO_"
     "TIMEOUT=5\n",
     {{1, "MOD_QELVAR_ADDR=-1 refused", true}, {1, "negative"}}},
    // What the daemon does not read is not checked: the cut falls after "MOD" on line 2.
    {"CutAt64KiB",
     kPast64KiB + "MOD_QELVAR_ADDR=-1\n",
     {{2, "the daemon reads only the first 65536 bytes of the file: it stops here"},
      {0, "MOD_QELVAR_SBO_TIMEOUT is 0"},
      {0, "MOD_QELVAR_ADDR and MOD_QELVAR_MASTER_ADDR are both 0"},
      {0, "MOD_QELVAR_MASTER_IPADDR is empty"}},
     false},
    // Keys the file lacks: the warnings without a line come last.
    {"EmptyFile",
     "",
     {{0, "MOD_QELVAR_SBO_TIMEOUT is 0"},
      {0, "MOD_QELVAR_ADDR and MOD_QELVAR_MASTER_ADDR are both 0"},
      {0, "MOD_QELVAR_MASTER_IPADDR is empty"}},
     false},
    {"LineNumbersCountEveryLine",
     "\n\n# "
     "x\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\nMOD_QELVAR_SBO_TIMEOUT=5\n\nMOD_QELVAR_CONFIRM_"
     "TIMEOUT=9\r\n",
     {{8, "MOD_QELVAR_CONFIRM_TIMEOUT is 9 s"}}},
    // Dialling a master without TLS is worth a warning only where the path may be public.
    {"DialOutToPublicAddressWithoutTls",
     kGood + "MOD_QELVAR_DIAL_HOST=203.0.113.5\n",
     {{5, "MOD_QELVAR_DIAL_HOST=203.0.113.5 without MOD_QELVAR_TLS=1: on a public network"}}},
    {"DialOutToHostNameWithoutTls",
     kGood + "MOD_QELVAR_DIAL_HOST=scada.example\n",
     {{5, "without MOD_QELVAR_TLS=1"}}},
    {"DialOutToSharedAddressSpace", kGood + "MOD_QELVAR_DIAL_HOST=100.64.1.1\n", {}},
    {"DialOutToPrivateAddress",
     kGood + "MOD_QELVAR_DIAL_HOST=192.168.1.10\nMOD_QELVAR_DIAL_PORT=70000\n",
     {{6, "MOD_QELVAR_DIAL_PORT=70000 refused: a port is at most 65535", true}}},
};

// Empty because it needs no set-up: it just ties the warning_case parameter to the test below.
class SettingsWarnings : public testing::TestWithParam<warning_case> {};

// Runs one text through check() and compares the warnings pairwise with the wanted ones: line,
// severity and fragment, then the verdict on the whole file.
TEST_P(SettingsWarnings, AreTheExpectedOnes) {
    const warning_case& c = GetParam();
    settings_report r = check(c.text + (c.allow_list ? kAllowList : ""));
    // All warnings go into one string, one per line, so that a failed comparison shows the
    // complete list and not just the entry that differs.
    std::string got;
    for (const setting_warning& w : r.warnings)
        got += std::to_string(w.line) + (w.refused ? ": error: " : ": ") + w.text + "\n";
    // Must stop the test on a mismatch: the loop below runs over the wanted entries and indexes
    // r.warnings with the same i, which would run past the end if there were fewer warnings.
    ASSERT_EQ(r.warnings.size(), c.want.size()) << got;
    // Collects whether a wanted entry is an error. The report's own flag must agree: one error
    // among several warnings refuses the file, and warnings alone do not.
    bool refused = false;
    for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(r.warnings[i].line, c.want[i].line) << got;
        EXPECT_EQ(r.warnings[i].refused, c.want[i].refused) << got;
        refused = refused || c.want[i].refused;
        EXPECT_NE(r.warnings[i].text.find(c.want[i].fragment), std::string::npos)
            << "want \"" << c.want[i].fragment << "\" in:\n"
            << got;
    }
    EXPECT_EQ(r.refused, refused);
}

// The case's name replaces the index that gtest would use, so a test is called
// Texts/SettingsWarnings.AreTheExpectedOnes/Clean and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Texts, SettingsWarnings, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<warning_case>& i) { return i.param.name; });

// Linear search for the key, spelled exactly as in the report. The result refers into r, so r must
// outlive it; do not pass a temporary report and keep the reference.
const setting_value& value_of(const settings_report& r, const std::string& key) {
    for (const setting_value& v : r.values)
        if (v.key == key) return v;
    // Records the failure without leaving the function. The fatal gtest macros cannot be used
    // here, because they return without a value.
    ADD_FAILURE() << "no value for " << key;
    // Static, so the reference stays valid after the return and the caller's comparisons can go on
    // with an empty value.
    static setting_value none;
    return none;
}

TEST(SettingsValues, EveryKeyWithTheDaemonsValueAndOrigin) {
    settings_report r = check(kGood +
                              "MOD_QELVAR_PORT=0\nMOD_QELVAR_ADDR=99\nMOD_QELVAR_BIN0_CLASS=\"2\"\n"
                              "MOD_QELVAR_RCONN1_IPADDR=\"host.example\"\nMOD_QELVAR_KEEPALIVE_INTVL=4\n");
    // 15 single keys, 3 class thresholds, 4 + 2 + 5 + 5 points (2, 3, 5, 3 keys each), 2 serial ports (5),
    // 5 remote stations (4), 10 routes (3), the default route (2), the master's addresses, the log level,
    // dial-out (3) and TLS (6).
    ASSERT_EQ(r.values.size(), 15u + 3 + 8 + 6 + 25 + 15 + 10 + 20 + 30 + 2 + 2 + 3 + 6);
    // The count above, 145 in sum, is asserted first, so the list is not empty here.
    EXPECT_EQ(r.values.front().key, "MOD_QELVAR_ENABLED");

    struct row {
        const char* key;
        const char* value;
        setting_origin origin;
        // The line of the key even when its value is not used; 0 when the file does not have the
        // key.
        int line;
    };
    const row want[] = {
        {"MOD_QELVAR_ADDR", "10", setting_origin::file, 1},  // the first line with the key counts
        {"MOD_QELVAR_PORT", "20000", setting_origin::defaulted, 5},
        {"MOD_QELVAR_KEEPALIVE_TIME", "3600", setting_origin::defaulted, 0},
        {"MOD_QELVAR_KEEPALIVE_INTVL", "4", setting_origin::file, 9},
        {"MOD_QELVAR_BIN0_CLASS", "2", setting_origin::file, 7},
        {"MOD_QELVAR_RCONN1_IPADDR", "host.example", setting_origin::file, 8},
        {"MOD_QELVAR_RESEND_LIMIT", "0", setting_origin::defaulted, 0},
        {"MOD_QELVAR_BIN1_CLASS", "", setting_origin::defaulted, 0},
        {"MOD_QELVAR_LOG_LEVEL", "7", setting_origin::defaulted, 0},
        {"MOD_QELVAR_MASTER_IPADDR", "", setting_origin::defaulted, 0},
        {"MOD_QELVAR_DIAL_PORT", "20000", setting_origin::defaulted, 0},
    };
    for (const row& w : want) {
        const setting_value& v = value_of(r, w.key);
        EXPECT_EQ(v.value, w.value) << w.key;
        EXPECT_EQ(v.origin, w.origin) << w.key;
        EXPECT_EQ(v.line, w.line) << w.key;
    }
    // The note has to mention the 0, since the reported value, 20000, differs from what the file
    // says.
    EXPECT_NE(value_of(r, "MOD_QELVAR_PORT").note.find("0 in the file"), std::string::npos);
}

// Protocol 1 is UDP. The keep-alive time then stays 0 instead of the 3600 that the test above
// expects, while the port still gets its default.
TEST(SettingsValues, KeepAliveDefaultsApplyOnlyToTcp) {
    settings_report r = check(kGood + "MOD_QELVAR_PROTOCOL=1\n");
    EXPECT_EQ(value_of(r, "MOD_QELVAR_KEEPALIVE_TIME").value, "0");
    EXPECT_EQ(value_of(r, "MOD_QELVAR_PORT").value, "20000");
}

// Unlike the port, where 0 selects the default, 0 is a level of its own in syslog. It must not
// turn into the default 7, and its origin must stay the file.
TEST(SettingsValues, LogLevelZeroInTheFileIsZero) {
    settings_report r = check(kGood + "MOD_QELVAR_LOG_LEVEL=0\n");
    EXPECT_EQ(value_of(r, "MOD_QELVAR_LOG_LEVEL").value, "0");
    EXPECT_EQ(value_of(r, "MOD_QELVAR_LOG_LEVEL").origin, setting_origin::file);
}

}  // namespace

// The program itself: its exit status and its output lines.
struct program_result {
    // The exit status, or -1 if the process did not end by exiting, which matches none of the
    // expected statuses 0 to 3.
    int status;
    std::string out;
};

// Runs the tool through the shell and waits for its end. The macros must be string literals, as
// they are joined at compile time. The path stands in single quotes, so it may hold blanks but no
// single quote. Standard error goes into the same pipe, so out also holds messages written there.
program_result run_settings(const std::string& path) {
    std::string cmd = std::string(QELVAR_TOOL_EMULATOR " " QELVAR_SETTINGS_TOOL) + " '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads until fread returns 0 at the end of the output. This comes before pclose, because a
    // program that still writes could fill the pipe or find it closed.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = pclose(p);
    // pclose gives a wait status and not the exit code, so it has to be decoded first.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// One settings file per test, at a path that the tests also use to build the expected output
// lines.
class SettingsProgram : public testing::Test {
  protected:
    // Replaces the previous text, so a test can call it again for the next run. Each run must be
    // finished before the next call, since they share the path.
    std::string file(const std::string& text) {
        FILE* f = fopen(path_.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path_;
    }
    // gtest also calls this after a failed assertion, so the file does not stay behind. It removes
    // path_ alone; a test that makes other files removes them itself.
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_ = testing::TempDir() + "qelvar-settings-" + std::to_string(getpid());
};

// Goes through the four exit statuses: 0 without warnings, 1 with warnings, 3 with an error and 2
// for a file that cannot be read.
TEST_F(SettingsProgram, ExitStatusTellsCleanWarnedUnreadableOrRefused) {
    program_result clean = run_settings(file(kGood + kAllowList));
    EXPECT_EQ(clean.status, 0) << clean.out;
    // The newline in front ties the key to the start of a line. The blanks are the padding of the
    // columns, so a change of the column widths in the tool has to be made here too.
    EXPECT_NE(clean.out.find("\nMOD_QELVAR_ADDR                10               file, line 1\n"),
              std::string::npos)
        << clean.out;
    EXPECT_NE(clean.out.find("\nMOD_QELVAR_PORT                20000            default\n"),
              std::string::npos);
    EXPECT_EQ(clean.out.find("warning"), std::string::npos);

    program_result warned = run_settings(file(kGood + "MOD_QELVAR_RCONN1_PORT=70000\n" + kAllowList));
    EXPECT_EQ(warned.status, 1) << warned.out;
    EXPECT_NE(warned.out.find(path_ + ":5: warning: MOD_QELVAR_RCONN1_PORT=70000: ports end at 65535\n"),
              std::string::npos)
        << warned.out;

    // Without the allow list the text gives both an error and a warning. The status must be 3, so
    // the error outranks the warning.
    program_result refused = run_settings(file(kGood + "MOD_QELVAR_PORT=70000\n"));
    EXPECT_EQ(refused.status, 3) << refused.out;
    EXPECT_NE(refused.out.find(path_ + ":5: error: MOD_QELVAR_PORT=70000 refused: a port is at most 65535\n"),
              std::string::npos)
        << refused.out;
    // A warning without a line is printed with the path alone, not with a 0 as its line number.
    EXPECT_NE(refused.out.find(path_ + ": warning: MOD_QELVAR_MASTER_IPADDR is empty"), std::string::npos)
        << refused.out;

    // Nothing creates this path, so the tool fails to open it and must pass on the system's
    // reason.
    program_result missing = run_settings(path_ + ".none");
    EXPECT_EQ(missing.status, 2) << missing.out;
    EXPECT_NE(missing.out.find("cannot read " + path_ + ".none: No such file or directory"),
              std::string::npos);

    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
    // the tool must turn it down without waiting. Asserted, because without the FIFO the run would
    // merely repeat the case of the missing file.
    ASSERT_EQ(mkfifo((path_ + ".fifo").c_str(), 0600), 0);
    program_result fifo = run_settings(path_ + ".fifo");
    // Removed before the checks, as TearDown does not know this name.
    unlink((path_ + ".fifo").c_str());
    EXPECT_EQ(fifo.status, 2) << fifo.out;
    EXPECT_NE(fifo.out.find("not a regular file"), std::string::npos) << fifo.out;
}

// TLS files that the daemon would refuse, or whose certificate runs out within 30 days.
#if QELVAR_TLS
TEST(SettingsTls, FilesTheDaemonRefusesAndCertificatesAboutToExpire) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/qelvar-settings-tls-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    // One key and two self-signed certificates from it, valid for 10 and 400 days, on either side
    // of the 30-day limit. Mode 644 gives the key the permissions to be refused. The && chain
    // makes the whole command fail if a step does.
    const std::string make = "cd " + d +
                             " && openssl ecparam -name prime256v1 -genkey -noout -out k.pem && "
                             "openssl req -x509 -new -key k.pem -subj /CN=o -days 10 -out soon.pem && "
                             "openssl req -x509 -new -key k.pem -subj /CN=o -days 400 -out later.pem && "
                             "chmod 644 k.pem";
    // Needs the openssl program. Without these files the warnings below would have other causes,
    // so the test stops here.
    ASSERT_EQ(system((make + " >/dev/null 2>&1").c_str()), 0);
    // Three different problems at once: a certificate near its end, a key open to all users and a
    // CA file that does not exist. The warnings are expected in the order of these keys.
    settings_report r =
        check(kGood + kAllowList + "MOD_QELVAR_TLS=1\nMOD_QELVAR_TLS_CERT=" + d +
              "/soon.pem\nMOD_QELVAR_TLS_KEY=" + d + "/k.pem\nMOD_QELVAR_TLS_CA=" + d + "/none.pem\n");
    std::string got;
    for (const setting_warning& w : r.warnings) got += std::to_string(w.line) + ": " + w.text + "\n";
    // Asserted, because the checks below index entries 0 to 2.
    ASSERT_EQ(r.warnings.size(), 3u) << got;
    EXPECT_NE(r.warnings[0].text.find("soon.pem: a certificate in it expires in "), std::string::npos) << got;
    EXPECT_NE(r.warnings[1].text.find("k.pem refused: the key file is open to every user (mode 644)"),
              std::string::npos)
        << got;
    EXPECT_TRUE(r.warnings[1].refused);
    EXPECT_NE(r.warnings[2].text.find("none.pem: cannot be read (No such file or directory)"),
              std::string::npos)
        << got;

    // The same key file with access for its owner alone; the permissions were the reason for its
    // refusal.
    ASSERT_EQ(chmod((d + "/k.pem").c_str(), 0600), 0);
    // The 400-day certificate is self-signed, so it can serve as its own CA file, and it was made
    // from k.pem, so key and certificate match.
    r = check(kGood + kAllowList + "MOD_QELVAR_TLS=1\nMOD_QELVAR_TLS_CERT=" + d +
              "/later.pem\nMOD_QELVAR_TLS_KEY=" + d + "/k.pem\nMOD_QELVAR_TLS_CA=" + d + "/later.pem\n");
    // The message is evaluated only if the check fails, and then there is a first warning, so the
    // index 0 is valid.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0].text;
    (void)system(("rm -rf " + d).c_str());
}
#endif
