#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>

#include "device/device.h"
#include "tests/support/support.h"

namespace {

// ---- Conversions of the point sources ----

struct conv_case {
    const char* name;
    // Returns the point value and stores the flags through the second argument; one signature lets
    // the three parsers share a table.
    int32_t (*convert)(const char*, uint8_t*);
    const char* text;
    int32_t want;
    uint8_t flags;
};

class SourceConversion : public testing::TestWithParam<conv_case> {};

TEST_P(SourceConversion, ValueAndFlags) {
    const conv_case& c = GetParam();
    // Neither 0 nor 1, so a converter that forgets to store the flags fails the row.
    uint8_t flags = 0xAA;
    EXPECT_EQ(c.convert(c.text, &flags), c.want);
    EXPECT_EQ(flags, c.flags);
}

// Uptime is in minutes: "2 3 4" gives 2 * 1440 + 3 * 60 + 4 = 3064. The saturated field is
// 4294967295, which reads as -1 in the signed result. The serial number is read from index 7 on,
// so "1234567890" gives 890, and a result of 0 counts as not available.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceConversion,
    testing::Values(conv_case{"SignalDbm", parse_signal_strength, "-71 dBm", -71, 1},
                    conv_case{"SignalLeadingBlanksAndPlus", parse_signal_strength, "  +5dBm", 5, 1},
                    conv_case{"SignalZeroIsOnline", parse_signal_strength, "0 dBm", 0, 1},
                    conv_case{"SignalNotAvailable", parse_signal_strength, "N/A", 0, 0},
                    conv_case{"SignalSignOnly", parse_signal_strength, "- dBm", 0, 0},
                    conv_case{"UptimeDaysHoursMinutes", parse_wan_uptime, "2 3 4", 3064, 1},
                    conv_case{"UptimeOtherBlanks", parse_wan_uptime, " 0\t0\t59\r", 59, 1},
                    conv_case{"UptimeWords", parse_wan_uptime, "2 days, 3 hours", 0, 0},
                    conv_case{"UptimeTwoNumbers", parse_wan_uptime, "2 3", 0, 0},
                    conv_case{"UptimeSigned", parse_wan_uptime, "2 -3 4", 0, 0},
                    conv_case{"UptimeNotAvailable", parse_wan_uptime, "N/A", 0, 0},
                    // A field beyond 32 bits saturates, on 32- and 64-bit routers alike.
                    conv_case{"UptimeHugeFieldSaturates", parse_wan_uptime, "0 0 99999999999", -1, 1},
                    conv_case{"SerialFromEighthCharacter", parse_serial_number, "ABCDEFG1234", 1234, 1},
                    conv_case{"SerialDigitsEarlyIgnored", parse_serial_number, "1234567890", 890, 1},
                    conv_case{"SerialTooShort", parse_serial_number, "ABCDEFG", 0, 0},
                    conv_case{"SerialZero", parse_serial_number, "ABCDEFG0", 0, 0},
                    conv_case{"SerialNoDigits", parse_serial_number, "ABCDEFGH12", 0, 0},
                    conv_case{"SerialNotAvailable", parse_serial_number, "N/A", 0, 0}),
    name_of());

// ---- GNSS position in millionths of a degree ----

struct position_case {
    const char* name;
    // False passes a null fix instead of the values below, so the row's position must not matter.
    bool read_ok;
    // The rows expect a position for 2 and 3 and none for 0 and 1.
    int32_t fix_type;
    double latitude;
    double longitude;
    // Selects the coordinate: 0 for latitude, 1 for longitude; the table expects 2 to be refused.
    int32_t a;
    int32_t want;
    uint8_t flags;
};

class GnssPosition : public testing::TestWithParam<position_case> {};

TEST_P(GnssPosition, ValueAndFlags) {
    const position_case& c = GetParam();
    gnss_fix fix = {c.fix_type, c.latitude, c.longitude};
    uint8_t flags = 0xAA;
    EXPECT_EQ(gnss_position_value(c.read_ok ? &fix : nullptr, c.a, &flags), c.want);
    EXPECT_EQ(flags, c.flags);
}

// Degrees are scaled by 1000000 and the fraction is cut: -0.0000019 becomes -1.9 and then -1,
// where rounding would give -2. A scaled value that does not fit an int32_t, such as 1e30 degrees,
// must be refused, because converting it would be undefined.
INSTANTIATE_TEST_SUITE_P(
    Table, GnssPosition,
    testing::Values(position_case{"Latitude3D", true, 3, 49.5, 16.25, 0, 49500000, 1},
                    position_case{"LongitudeWest2D", true, 2, 49.5, -16.25, 1, -16250000, 1},
                    position_case{"South", true, 3, -49.5, 16.25, 0, -49500000, 1},
                    position_case{"TruncatedTowardZero", true, 3, -0.0000019, 0, 0, -1, 1},
                    position_case{"SinglePrecisionFromText", true, 3, double(49.123456f), 0, 0, 49123455, 1},
                    position_case{"NoFix", true, 1, 49.5, 16.25, 0, 0, 0},
                    position_case{"FixNotReported", true, 0, 49.5, 16.25, 1, 0, 0},
                    position_case{"ReadFailed", false, 3, 49.5, 16.25, 0, 0, 0},
                    position_case{"ArgumentAboveOne", true, 3, 49.5, 16.25, 2, 0, 0},
                    position_case{"NaN", true, 3, NAN, 16.25, 0, 0, 0},
                    position_case{"Infinite", true, 3, 49.5, -INFINITY, 1, 0, 0},
                    position_case{"Beyond32Bits", true, 3, 1e30, 16.25, 0, 0, 0}),
    name_of());

// ---- WAN byte counters ----

class WanBytes : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An array rather than a pointer to the literal, because mkdtemp writes the final name
        // over the X characters.
        char tmpl[] = "/tmp/test_device.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // One level below root, so that a name such as "../escape" still lands inside the
        // temporary tree, where a test can place a file for it.
        net = root + "/net";
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Writes dir/statistics/<file> under the root, creating the directories.
    static void put(const std::string& dir, const char* file, const char* text) {
        // The directory is relative to root, not to net, which lets a test write outside the
        // directory given to wan_bytes_read.
        std::string d = root + "/" + dir;
        std::string cmd = "mkdir -p '" + d + "/statistics'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // Mode "w" empties an existing file, so repeated calls for one interface replace the
        // count.
        FILE* f = fopen((d + "/statistics/" + file).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    // The result is signed, so counts from 2^31 up come back negative; compare them as uint32_t.
    static int32_t read(const char* bard, int32_t a, uint8_t* flags) {
        return wan_bytes_read(bard, net.c_str(), a, flags);
    }
    static std::string root, net;
};
std::string WanBytes::root, WanBytes::net;

TEST_F(WanBytes, CountsOfTheFirstNamedInterface) {
    // The three counts differ, so a wrong value shows which interface or direction was read.
    put("net/eth0", "rx_bytes", "12345\n");
    put("net/eth0", "tx_bytes", "678\n");
    put("net/wwan0", "rx_bytes", "999\n");
    uint8_t flags = 0;
    EXPECT_EQ(read("WAN IP Interface: eth0\nWAN IPv6 Interface: wwan0\n", 0, &flags), 12345);
    EXPECT_EQ(flags, 1);
    // Argument 1 selects tx_bytes, 0 rx_bytes.
    EXPECT_EQ(read("WAN IP Interface: eth0\n", 1, &flags), 678);
    EXPECT_EQ(flags, 1);
    // "N/A" is no interface name, so the search goes on to the next usable line.
    EXPECT_EQ(read("WAN IP Interface: N/A\nWAN IPv6 Interface: wwan0\n", 0, &flags), 999);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(read("Other: x\nIP: wwan0\n", 0, &flags), 999);
    EXPECT_EQ(flags, 1);
    // With no interface named there is nothing to open: value 0, flags 0.
    EXPECT_EQ(read("WAN IP Interface: N/A\n", 0, &flags), 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(read("", 0, &flags), 0);
    EXPECT_EQ(flags, 0);
}

// Counts beyond 32 bits keep counting in the low 32 bits, so the counter wraps instead of sticking.
TEST_F(WanBytes, CountsWrapAt32Bits) {
    struct {
        const char* text;
        // The count modulo 2^32: 4294967301 - 4294967296 = 5. An exact multiple gives 0 with flags
        // 1, unlike unreadable text, which gives 0 with flags 0.
        uint32_t want;
        uint8_t flags;
    } rows[] = {
        {"2147483648\n", 2147483648u, 1},
        {"3000000000\n", 3000000000u, 1},
        {"4294967295\n", 4294967295u, 1},
        {"4294967296\n", 0, 1},
        {"4294967301\n", 5, 1},
        {"999999999999999999\n", 2808348671u, 1},
        {"1234567890123456789\n", 2788225870u, 1},  // the first 18 characters count
        {"0\n", 0, 1},
        {"", 0, 0},
        {"abc\n", 0, 0},
        {" \n5\n", 0, 0},                                   // only the first line counts
        {"\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r5\n", 0, 0},  // 18 blanks before the digit
    };
    for (const auto& r : rows) {
        put("net/ppp0", "rx_bytes", r.text);
        uint8_t flags = 0xAA;
        // The cast undoes the signed return: 3000000000 arrives as -1294967296.
        EXPECT_EQ(static_cast<uint32_t>(read("WAN IP Interface: ppp0\n", 0, &flags)), r.want) << r.text;
        EXPECT_EQ(flags, r.flags) << r.text;
    }
}

TEST_F(WanBytes, MissingFileIsOffline) {
    uint8_t flags = 0xAA;
    EXPECT_EQ(read("WAN IP Interface: nosuch0\n", 0, &flags), 0);
    EXPECT_EQ(flags, 0);
}

// A name that could leave the net directory is passed over like "N/A"; each refused target exists.
TEST_F(WanBytes, NamesThatWouldSteerThePathAreRefused) {
    // The fallback, named by the second line of each text below. Its 7 differs from the counts in
    // the refused places, so a followed name shows up as 1, 2, 3 or 4.
    put("net/eth1", "rx_bytes", "7\n");
    put("escape", "rx_bytes", "1\n");
    put("net", "rx_bytes", "2\n");
    put(".", "rx_bytes", "3\n");
    put("net/abcdefghijklmnop", "rx_bytes", "4\n");
    put("net/abcdefghijklmno", "rx_bytes", "5\n");
    // In order, these would reach escape, net itself, root, and a directory whose 16-character
    // name is one longer than Linux allows for an interface.
    const char* refused[] = {"../escape", ".", "..", "abcdefghijklmnop"};
    for (const char* name : refused) {
        std::string bard = std::string("WAN IP Interface: ") + name + "\nIP: eth1\n";
        uint8_t flags = 0;
        EXPECT_EQ(read(bard.c_str(), 0, &flags), 7) << name;
        EXPECT_EQ(flags, 1) << name;
    }
    uint8_t flags = 0;
    // Fifteen characters is the longest name accepted, so this one is read and not passed over.
    EXPECT_EQ(read("WAN IP Interface: abcdefghijklmno\n", 0, &flags), 5);
}

}  // namespace
