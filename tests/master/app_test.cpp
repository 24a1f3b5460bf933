// Known answers for the master's request builders and its decoder of the outstation's messages.
#include <gtest/gtest.h>

#include "master/master.h"

using namespace master;

namespace {

// One builder case. The fragment is already built when the test body starts, so the body has just
// the comparison to do.
struct Built {
    const char* name;
    // What the builder returned: the application layer fragment, without transport header or CRCs.
    bytes fragment;
    // Must match to_hex exactly: upper-case pairs with single spaces between them.
    const char* expected;
};

// GoogleTest takes this as part of the test's name, so names must be unique within the suite and
// hold just letters, digits and underscores.
std::string built_name(const testing::TestParamInfo<Built>& info) { return info.param.name; }
// GoogleTest finds this by argument type, so it has to stay in the namespace of Built; without it
// a failure would dump the struct's raw bytes.
void PrintTo(const Built& b, std::ostream* os) { *os << b.name; }

class Requests : public testing::TestWithParam<Built> {};

TEST_P(Requests, EncodeAsWorkedOut) { EXPECT_EQ(to_hex(GetParam().fragment), GetParam().expected); }

// Leaves count, times and status to the defaults of Crob, which the expected bytes pin down as
// count 1 and zeros.
const Crob kOn0{.index = 0, .code = LATCH_ON};
// Gives each field a distinct non-zero value except status, so swapped fields show: 100 ms must
// appear as 64 00 00 00 and 200 ms as C8 00 00 00.
const Crob kOff1{.index = 1, .code = LATCH_OFF, .count = 2, .on_ms = 100, .off_ms = 200, .status = 0};

// The first byte is the application control: C0 is FIR and FIN with sequence 0, 20 adds CON and 10
// adds UNS. The sequence keeps its low four bits, so confirm(0x15, true) gives C0 + 10 + 5 = D5.
// Class n is asked for as group 3C, variation n + 1, in the order given. Numbers go low byte
// first: stop 0x1234 becomes 34 12, and times take six bytes. Two CROBs get a header apiece unless
// the last argument of control is true, which puts both under one header with count 2.
INSTANTIATE_TEST_SUITE_P(
    Builders, Requests,
    testing::Values(
        Built{"read_class0", read_class({0}), "C0 01 3C 01 06"},
        Built{"integrity_poll", read_class({1, 2, 3, 0}), "C0 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06"},
        Built{"read_range8", read_objects(30, 1, 0x00, 1, 3), "C0 01 1E 01 00 01 03"},
        Built{"read_range16", read_objects(1, 2, 0x01, 0, 0x1234), "C0 01 01 02 01 00 00 34 12"},
        Built{"read_range32", read_objects(20, 0, 0x02, 1, 0x01020304),
              "C0 01 14 00 02 01 00 00 00 04 03 02 01"},
        Built{"read_all", read_objects(2, 0, 0x06), "C0 01 02 00 06"},
        Built{"read_count16", read_objects(32, 3, 0x08, 0x0102), "C0 01 20 03 08 02 01"},
        Built{"read_time", read_objects(50, 1, 0x07, 1), "C0 01 32 01 07 01"},
        Built{"confirm_solicited", confirm(3, false), "C3 00"},
        Built{"confirm_unsolicited", confirm(0x15, true), "D5 00"},
        Built{"write_time", write_time(1700000000123), "C0 02 32 01 07 01 7B 68 E5 CF 8B 01"},
        Built{"write_time_last_recorded", write_time_last_recorded(0x0123456789AB),
              "C0 02 32 03 07 01 AB 89 67 45 23 01"},
        Built{"write_iin_clear", write_iin_clear(), "C0 02 50 01 00 07 07 00"},
        Built{"delay_measure", delay_measure(), "C0 17"},
        Built{"record_current_time", record_current_time(), "C0 18"},
        Built{"enable_unsolicited", enable_unsolicited({1, 2, 3}), "C0 14 3C 02 06 3C 03 06 3C 04 06"},
        Built{"disable_unsolicited", disable_unsolicited({2}), "C0 15 3C 03 06"},
        Built{"select_q28", control(SELECT, {kOn0}),
              "C0 03 0C 01 28 01 00 00 00 03 01 00 00 00 00 00 00 00 00 00"},
        Built{"direct_operate_q17", control(DIRECT_OPERATE, {kOff1}, 0x17),
              "C0 05 0C 01 17 01 01 04 02 64 00 00 00 C8 00 00 00 00"},
        Built{"operate_header_per_crob", control(OPERATE, {kOn0, kOff1}, 0x17),
              "C0 04 0C 01 17 01 00 03 01 00 00 00 00 00 00 00 00 00 "
              "0C 01 17 01 01 04 02 64 00 00 00 C8 00 00 00 00"},
        Built{"direct_operate_nr_one_header", control(DIRECT_OPERATE_NR, {kOn0, kOff1}, 0x28, true),
              "C0 06 0C 01 28 02 00 00 00 03 01 00 00 00 00 00 00 00 00 00 "
              "01 00 04 02 64 00 00 00 C8 00 00 00 00"},
        Built{"raw_objects", request(COLD_RESTART, from_hex("01 02")), "C0 0D 01 02"},
        Built{"fragment_builder", Fragment(WRITE, 9).con().header(10, 2, 0x17, 1).u8(1).u8(0x81),
              "E9 02 0A 02 17 01 01 81"},
        Built{"fragment_flags_cleared", Fragment(READ, 2).fir(false).fin(false).uns(), "12 01"},
        Built{"with_seq", with_seq(Fragment(READ, 3).con(), 0x1E), "EE 01"}),
    built_name);

// Qualifier 01 describes a start-stop range and has no index before each object, so a CROB would
// have no place for its index.
TEST(Requests, ControlNeedsAnIndexPrefix) { EXPECT_THROW(control(SELECT, {kOn0}, 0x01), std::runtime_error); }

// One decoder case: object headers with their data, and the text describe() must give for the
// objects found.
struct Decoded {
    const char* name;
    const char* objects;  // object data after the 4-byte application header
    // Group, variation, index, flags in hex and value in decimal, then where present the time in
    // hex: t2710 is 10000 ms. Control objects add status, code, count and on and off times.
    std::vector<std::string> expected;
};

std::string decoded_name(const testing::TestParamInfo<Decoded>& info) { return info.param.name; }
// Prints the hex input instead of the name, which the test's name already shows.
void PrintTo(const Decoded& d, std::ostream* os) { *os << d.objects; }

class Decoding : public testing::TestWithParam<Decoded> {};

TEST_P(Decoding, GivesTheObjectsOfTheHeaders) {
    // C0 81 is a complete response with sequence 0, and the two zero bytes are its internal
    // indications.
    Response r = parse_response(concat({from_hex("C0 81 00 00"), from_hex(GetParam().objects)}));
    std::vector<std::string> got;
    for (const Object& o : r.objects) got.push_back(describe(o));
    // Comparing whole lists also catches extra, missing and reordered objects.
    EXPECT_EQ(got, GetParam().expected);
}

// Packed points are read from the low bit up, starting at the range's first index: 0A for 0 to 3
// gives 0, 1, 0, 1, and for 7 to 15 the second byte holds index 15 alone. For binary points with
// flags the value is bit 7 of the flags, so 81 reads 1 and 01 reads 0. Counters are unsigned and
// analogs signed: FF FF FF FF is 4294967295 as a counter, FE FF FF FF is -2 as an analog. Objects
// under a bare count are numbered from 0. A range whose stop lies below its start yields no
// objects and no error.
INSTANTIATE_TEST_SUITE_P(
    Objects, Decoding,
    testing::Values(
        Decoded{"g1v1_packed",
                "01 01 01 00 00 03 00 0A",
                {"g1v1 i0 f00 v0", "g1v1 i1 f00 v1", "g1v1 i2 f00 v0", "g1v1 i3 f00 v1"}},
        Decoded{
            "g10v1_packed_over_two_bytes",
            "0A 01 00 07 0F 01 01",
            {"g10v1 i7 f00 v1", "g10v1 i8 f00 v0", "g10v1 i9 f00 v0", "g10v1 i10 f00 v0", "g10v1 i11 f00 v0",
             "g10v1 i12 f00 v0", "g10v1 i13 f00 v0", "g10v1 i14 f00 v0", "g10v1 i15 f00 v1"}},
        Decoded{"g1v2", "01 02 01 02 00 02 00 81", {"g1v2 i2 f81 v1"}},
        Decoded{"g2v1", "02 01 17 01 03 01", {"g2v1 i3 f01 v0"}},
        Decoded{"g2v2_time48", "02 02 17 01 02 81 AB 89 67 45 23 01", {"g2v2 i2 f81 v1 t123456789AB"}},
        Decoded{"g2v3_relative", "02 03 17 01 00 81 10 27", {"g2v3 i0 f81 v1 t2710"}},
        Decoded{"g10v2", "0A 02 01 00 00 01 00 81 01", {"g10v2 i0 f81 v1", "g10v2 i1 f01 v0"}},
        Decoded{"g11v1", "0B 01 17 01 00 81", {"g11v1 i0 f81 v1"}},
        Decoded{"g11v2", "0B 02 17 01 01 81 E8 03 00 00 00 00", {"g11v2 i1 f81 v1 t3E8"}},
        Decoded{"g12v1_echo",
                "0C 01 28 01 00 01 00 03 01 64 00 00 00 C8 00 00 00 04",
                {"g12v1 i1 f00 v0 s4 code03 count1 on100 off200"}},
        Decoded{"g13v1", "0D 01 17 01 00 80", {"g13v1 i0 f80 v1"}},
        Decoded{"g13v2_status", "0D 02 17 01 01 04 01 00 00 00 00 00", {"g13v2 i1 f04 v0 t1 s4"}},
        Decoded{"g20v1_unsigned",
                "14 01 01 00 00 01 00 01 01 00 00 00 01 FF FF FF FF",
                {"g20v1 i0 f01 v1", "g20v1 i1 f01 v4294967295"}},
        Decoded{"g20v2", "14 02 01 03 00 03 00 01 34 12", {"g20v2 i3 f01 v4660"}},
        Decoded{"g20v5_range8", "14 05 00 04 04 78 56 34 12", {"g20v5 i4 f00 v305419896"}},
        Decoded{"g20v6_count", "14 06 07 01 FF FF", {"g20v6 i0 f00 v65535"}},
        Decoded{"g22v1", "16 01 17 01 02 01 0A 00 00 00", {"g22v1 i2 f01 v10"}},
        Decoded{"g22v2_prefix16", "16 02 28 01 00 04 00 01 0B 00", {"g22v2 i4 f01 v11"}},
        Decoded{"g22v5", "16 05 17 01 00 01 05 00 00 00 01 00 00 00 00 00", {"g22v5 i0 f01 v5 t1"}},
        Decoded{"g22v6", "16 06 17 01 01 01 06 00 02 00 00 00 00 00", {"g22v6 i1 f01 v6 t2"}},
        Decoded{"g30v1_signed",
                "1E 01 01 01 00 03 00 01 E8 03 00 00 01 FE FF FF FF 21 00 00 00 80",
                {"g30v1 i1 f01 v1000", "g30v1 i2 f01 v-2", "g30v1 i3 f21 v-2147483648"}},
        Decoded{"g30v2", "1E 02 01 00 00 00 00 01 FE FF", {"g30v2 i0 f01 v-2"}},
        Decoded{"g30v3", "1E 03 01 04 00 04 00 40 42 0F 00", {"g30v3 i4 f00 v1000000"}},
        Decoded{"g30v4", "1E 04 01 00 00 00 00 00 80", {"g30v4 i0 f00 v-32768"}},
        Decoded{"g32v1", "20 01 17 01 01 01 64 00 00 00", {"g32v1 i1 f01 v100"}},
        Decoded{"g32v2_cut_to_16_bits", "20 02 17 01 04 01 FE FF", {"g32v2 i4 f01 v-2"}},
        Decoded{"g32v3_two_events",
                "20 03 17 02 00 01 0A 00 00 00 AB 89 67 45 23 01 00 01 0B 00 00 00 AC 89 67 45 23 01",
                {"g32v3 i0 f01 v10 t123456789AB", "g32v3 i0 f01 v11 t123456789AC"}},
        Decoded{"g32v4", "20 04 17 01 03 01 FF 7F 01 00 00 00 00 00", {"g32v4 i3 f01 v32767 t1"}},
        Decoded{"g50v1", "32 01 07 01 7B 68 E5 CF 8B 01", {"g50v1 i0 f00 v0 t18BCFE5687B"}},
        Decoded{"g51v1_g51v2",
                "33 01 07 01 01 00 00 00 00 00 33 02 07 01 02 00 00 00 00 00",
                {"g51v1 i0 f00 v0 t1", "g51v2 i0 f00 v0 t2"}},
        Decoded{"g52v1_g52v2", "34 01 07 01 02 00 34 02 07 01 03 00", {"g52v1 i0 f00 v2", "g52v2 i0 f00 v3"}},
        Decoded{"two_groups",
                "01 02 01 00 00 00 00 01 0A 02 01 00 00 00 00 81",
                {"g1v2 i0 f01 v0", "g10v2 i0 f81 v1"}},
        Decoded{"range_stop_below_start", "1E 01 01 03 00 01 00", {}}, Decoded{"no_objects", "", {}}),
    decoded_name);

TEST(Decoding, ApplicationHeaderAndHeaders) {
    Response r =
        parse_response(from_hex("F1 82 12 04 02 02 17 02 01 81 00 00 00 00 00 00 03 01 01 00 00 00 00 00"));
    // F1 sets the four control flags and leaves sequence 1 in the low bits.
    EXPECT_TRUE(r.fir() && r.fin() && r.con() && r.uns());
    EXPECT_EQ(r.seq(), 1);
    EXPECT_EQ(r.function, UNSOLICITED_RESPONSE);
    // The first indication byte, 12, holds bits 1 (class 1 events) and 4 (need time); the second,
    // 04, holds bit 2 (parameter error).
    EXPECT_EQ(r.iin, iin::PARAMETER_ERROR | iin::CLASS_1_EVENTS | iin::NEED_TIME);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].qualifier, 0x17);
    EXPECT_EQ(r.headers[0].count, 2u);
    EXPECT_EQ(r.of(2).size(), 2u);
    // The index comes from the prefix before the event, so the second event is point 3, not the
    // one after point 1.
    EXPECT_EQ(r.objects[1].index, 3u);
    // The application header is four bytes, and each takes three characters of hex text with its
    // space, hence 12.
    EXPECT_EQ(to_hex(r.object_data()), to_hex(r.raw).substr(12));

    // A confirm has no indications on the wire, but parse_response refuses fewer than four bytes,
    // so two zero bytes fill their place.
    Response confirm_msg = parse_response(from_hex("C3 00 00 00"));
    EXPECT_EQ(confirm_msg.function, CONFIRM);
    EXPECT_TRUE(confirm_msg.objects.empty());
}

// The size of an unknown object is not known, so the start of a following header could not be
// found. That is why the same header with bytes after it is an error in the next test.
TEST(Decoding, UnknownObjectIsAcceptedOnlyAtTheEnd) {
    // A header without objects for a variation the outstation does not encode.
    Response r = parse_response(from_hex("C0 81 00 00 14 03 01 00 00 04 00"));
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_FALSE(r.headers[0].decoded);
    // Comes from the range alone, 4 - 0 + 1, although no object was decoded.
    EXPECT_EQ(r.headers[0].count, 5u);
    EXPECT_TRUE(r.objects.empty());
}

// In these cases the header promises something the bytes do not hold, or uses a form the decoder
// refuses. Range 0 to 2 of g30v1 needs 3 x 5 = 15 bytes and has 10; packed points 0 to 8 need two
// bytes and have one. The huge range covers 2^32 points, a count that would wrap to 0 in 32 bits
// and pass as empty, so it must throw as well.
TEST(Decoding, BytesThatDoNotMatchTheHeaderAreErrors) {
    struct Case {
        const char* name;
        const char* objects;
    } cases[] = {
        {"short_application_header", ""},  // only "C0 81 00" is sent below
        {"truncated_object_header", "01"},
        {"truncated_range", "01 02 01 00 00"},
        {"fewer_objects_than_the_range", "1E 01 01 00 00 02 00 01 00 00 00 00 01 00 00 00 00"},
        {"fewer_objects_than_the_count", "02 02 17 02 00 81 00 00 00 00 00 00"},
        {"count_without_prefix", "02 01 17 01"},
        {"packed_byte_missing", "01 01 01 00 00 08 00 FF"},
        {"huge_range_without_bytes", "01 02 02 00 00 00 00 FF FF FF FF"},
        {"unknown_object_with_bytes_after", "14 03 01 00 00 00 00 01 02 01 00 00 00 00 01"},
        {"object_size_prefix", "0C 01 5B 01 0B 00"},
        {"virtual_range", "01 02 03"},
        {"prefix_with_range", "02 02 10 00 00"},
    };
    for (const Case& c : cases) {
        // The short case is picked by its name, because its fault lies in the application header
        // itself; renaming it would turn it into a valid response without objects.
        bytes fragment = std::string_view(c.name) == "short_application_header"
                             ? from_hex("C0 81 00")
                             : concat({from_hex("C0 81 00 00"), from_hex(c.objects)});
        // The loop goes on after a failure, so the name is needed to tell which case it was.
        EXPECT_THROW(parse_response(fragment), std::runtime_error) << c.name;
    }
}

}  // namespace
