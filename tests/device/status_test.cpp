/*
 * Checks the parsing of the router's status text, from single values up to a complete GNSS fix.
 * One table covers looking up a key's value in "Key: value" lines, a second covers turning a
 * coordinate with its hemisphere letter into a signed number. The last runs whole texts through
 * the GNSS parsers, either the two status tool sections in sequence or the statistics file alone,
 * and compares both the return code and what was left in the fix.
 */
#include <gtest/gtest.h>

#include <string>

#include "device/device.h"
#include "tests/support/support.h"

namespace {

// ---- status_find ----

struct find_case {
    const char* name;
    std::string text;
    const char* key;
    std::string want;
};

class StatusFind : public testing::TestWithParam<find_case> {};

TEST_P(StatusFind, ValueOfKey) {
    const find_case& c = GetParam();
    EXPECT_EQ(status_find(c.text.c_str(), c.key), c.want);
}

// These sit on either side of the length limit: 127 characters come back whole, while 128 give
// "N/A" instead of a shortened value.
const std::string v127(127, 'x');
const std::string v128(128, 'x');

// A key matches as a prefix of a line, so "IP" finds "IPv6: fe80::1" if that line comes first. The
// first matching line is final: "Model:Foo" lacks the blank after the colon, so the result is
// "N/A" even though a proper "Model: Bar" follows. The value runs from the first ": " to the
// newline, which keeps later colons and a carriage return, and the search for the separator must
// not run on into the next line.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusFind,
    testing::Values(find_case{"SignalStrength", "Signal Strength: -71 dBm\n", "Signal Strength", "-71 dBm"},
                    find_case{"LaterLine", "Model: X\nIP: 10.0.0.1", "IP", "10.0.0.1"},
                    find_case{"PrefixIpMatchesIpv6First", "IPv6: fe80::1\nIP: 10.0.0.1\n", "IP", "fe80::1"},
                    find_case{"FirstMatchingLineDecides", "Model:Foo\nModel: Bar\n", "Model", "N/A"},
                    find_case{"NoBlankAfterColon", "Model:Foo\n", "Model", "N/A"},
                    find_case{"EmptyValueAtLineEnd", "Model: \nX: y\n", "Model", "N/A"},
                    find_case{"EmptyValueAtTextEnd", "Model: ", "Model", "N/A"},
                    find_case{"SeparatorOnlyInNextLine", "Model\nX: y\n", "Model", "N/A"},
                    find_case{"FirstSeparatorOfLine", "Key: a: b\n", "Key", "a: b"},
                    find_case{"CarriageReturnKept", "Model: Foo\r\nX: y", "Model", "Foo\r"},
                    find_case{"CaseSensitive", "model: foo\n", "Model", "N/A"},
                    find_case{"MissingKey", "A: 1\nB: 2\n", "C", "N/A"},
                    find_case{"KeyLongerThanLastLine", "A: 1\nMod", "Model", "N/A"},
                    find_case{"EmptyText", "", "Model", "N/A"},
                    find_case{"Value127Whole", "Model: " + v127 + "\n", "Model", v127},
                    find_case{"Value128Refused", "Model: " + v128 + "\n", "Model", "N/A"}),
    name_of());

// ---- parse_coordinate ----

struct coord_case {
    const char* name;
    const char* text;
    // The hemisphere letter that makes the result negative, 'S' for latitude and 'W' for
    // longitude.
    char letter;
    float want;
};

class ParseCoordinate : public testing::TestWithParam<coord_case> {};

TEST_P(ParseCoordinate, Value) {
    const coord_case& c = GetParam();
    EXPECT_FLOAT_EQ(parse_coordinate(c.text, c.letter), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseCoordinate,
    testing::Values(coord_case{"South", "49.5S", 'S', -49.5f}, coord_case{"North", "49.5N", 'S', 49.5f},
                    coord_case{"West", "16.25W", 'W', -16.25f}, coord_case{"East", "16.25E", 'W', 16.25f},
                    coord_case{"LeadingBlanks", "  49.5S", 'S', -49.5f},
                    coord_case{"BlankBeforeLetterIsTheCharacter", "49.5 S", 'S', 49.5f},
                    coord_case{"NothingBehind", "49.5", 'S', 49.5f},
                    coord_case{"SinglePrecision", "49.123456N", 'S', 49.123456f},
                    coord_case{"NotANumber", "N/A", 'S', 0.0f}, coord_case{"Empty", "", 'S', 0.0f}),
    name_of());

// ---- GNSS from the status tool and from the statistics file ----

struct gnss_case {
    const char* name;
    std::string first;   // "geoloc" text, or the statistics file's text
    std::string second;  // "gnss" text; empty for the statistics file
    // A result of -1 does not mean an untouched fix: with a bad time the type and coordinates are
    // already stored, and the table expects them.
    int rc;
    int32_t fix_type;
    double latitude;
    double longitude;
};

class GnssParse : public testing::TestWithParam<gnss_case> {};

// The status tool's sections are taken one after the other, as gnss_read does.
TEST_P(GnssParse, Fix) {
    const gnss_case& c = GetParam();
    gnss_fix fix = {};
    int rc;
    // An empty second text selects the statistics file parser, so a status tool case always needs
    // some "gnss" text.
    if (!c.second.empty()) {
        rc = gnss_parse_geoloc(c.first.c_str(), &fix);
        // Runs only after a good position, so a missing latitude leaves the fix type at 0.
        if (rc == 0) rc = gnss_parse_gnss(c.second.c_str(), &fix);
    } else {
        rc = gnss_parse_stats(c.first.c_str(), &fix);
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(fix.fix_type, c.fix_type);
    // 49.5 and 16.25 are exact in binary, so passing through single precision does not disturb
    // this comparison.
    EXPECT_DOUBLE_EQ(fix.latitude, c.latitude);
    EXPECT_DOUBLE_EQ(fix.longitude, c.longitude);
}

const std::string kGeoloc = "Latitude: 49.5S\nLongitude: 16.25E\n";
const std::string kTime = "Current Time (UTC): 2020-01-02 03:04:05\n";
const std::string kFilePos = "Latitude: 49.5N\nLongitude: 16.25W\n";
// The file splits date and time and orders the date day first. Its time key differs from the one
// in kTime only by the small t in "time", and that is enough to make kTime fail in the file
// parser.
const std::string kFileTime = "Date: 02.01.2020\nCurrent time (UTC): 03:04:05\n";

// The status tool names the fix, with "3D" giving 3, "2D" 2, "No" 1 and other spellings 0. The
// file has only a status number: 0 gives type 1, while 1 or a missing line gives type 2. Latitude
// is required in both forms, but a missing longitude in the status text reads as 0 and still
// succeeds. File times are cut to eight characters, so "03:04:05.250" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, GnssParse,
    testing::Values(
        gnss_case{"Status3D", kGeoloc, kTime + "Fix Type: 3D\n", 0, 3, -49.5, 16.25},
        gnss_case{"Status2D", kGeoloc, "Fix Type: 2D\n" + kTime, 0, 2, -49.5, 16.25},
        gnss_case{"StatusNoFix", kGeoloc, kTime + "Fix Type: No\n", 0, 1, -49.5, 16.25},
        gnss_case{"StatusOtherFixType", kGeoloc, kTime + "Fix Type: 3d\n", 0, 0, -49.5, 16.25},
        gnss_case{"StatusBadTimeFailsFilled", kGeoloc, "Current Time (UTC): 02.01.2020 03:04\nFix Type: 3D\n",
                  -1, 3, -49.5, 16.25},
        gnss_case{"StatusNoTime", kGeoloc, "Fix Type: 3D\n", -1, 3, -49.5, 16.25},
        gnss_case{"StatusLatitudeMissing", "Latitude: N/A\nLongitude: 16.25E\n", kTime, -1, 0, 0, 0},
        gnss_case{"StatusLongitudeMissingReadsZero", "Latitude: 49.5N\n", kTime + "Fix Type: 3D\n", 0, 3,
                  49.5, 0},
        gnss_case{"FileNoFix", kFilePos + kFileTime + "Fix status: 0\n", "", 0, 1, 49.5, -16.25},
        gnss_case{"FileFix", kFilePos + kFileTime + "Fix status: 1\n", "", 0, 2, 49.5, -16.25},
        gnss_case{"FileFixStatusMissing", kFilePos + kFileTime, "", 0, 2, 49.5, -16.25},
        gnss_case{"FileTimeCutToEight",
                  kFilePos + "Date: 02.01.2020 Thu\nCurrent time (UTC): 03:04:05.250\nFix status: 0\n", "", 0,
                  1, 49.5, -16.25},
        gnss_case{"FileTakesLowerCaseTimeKey", kFilePos + "Date: 02.01.2020\n" + kTime + "Fix status: 0\n",
                  "", -1, 1, 49.5, -16.25},
        gnss_case{"FileBadDate", kFilePos + "Date: 2020-01-02\nCurrent time (UTC): 03:04:05\nFix status: 0\n",
                  "", -1, 1, 49.5, -16.25},
        gnss_case{"FileLatitudeMissing", "Latitude: N/A\nLongitude: 16.25W\n" + kFileTime, "", -1, 0, 0, 0},
        gnss_case{"FileEmpty", "", "", -1, 0, 0, 0}),
    name_of());

}  // namespace
