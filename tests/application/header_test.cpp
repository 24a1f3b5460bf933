// Object headers, ranges, CROBs and analog output blocks parsed from received bytes.
#include "app_fixture.h"

namespace {

constexpr uint32_t UNSET = 0xDEADBEEF;  // a field the parser must leave alone keeps this

// Every row's bytes hold one header and nothing after it, so consumed equals their number; the
// truncation test depends on that.
struct header_case {
    const char* name;
    const char* bytes;
    int32_t consumed;
    uint8_t group, variation, qualifier;
    uint32_t start, stop, count, prefix;
};

// Multi-octet fields come low octet first: 01 00 00 80 is start 0x80000001. Fields that the
// qualifier does not carry keep UNSET. With 0x39 a four-octet count of 2 is followed by a single
// index, 04 03 02 01, read as 0x01020304. With 0x67 the count takes one octet and the object size
// four.
const header_case kHeaders[] = {
    {"all_objects", "01 02 06", 3, 1, 2, 0x06, UNSET, UNSET, UNSET, UNSET},
    {"start_stop_8", "1E 01 00 02 04", 5, 30, 1, 0x00, 2, 4, UNSET, UNSET},
    {"start_stop_16", "1E 01 01 00 00 FF FF", 7, 30, 1, 0x01, 0, 0xFFFF, UNSET, UNSET},
    {"start_stop_32", "14 01 02 01 00 00 80 FF FF FF FF", 11, 20, 1, 0x02, 0x80000001, 0xFFFFFFFF, UNSET,
     UNSET},
    {"count_16_index_16", "0C 01 28 01 00 01 00", 7, 12, 1, 0x28, UNSET, UNSET, 1, 1},
    {"count_8_index_8", "0C 01 17 01 01", 5, 12, 1, 0x17, UNSET, UNSET, 1, 1},
    {"count_32_index_32", "0C 01 39 02 00 00 00 04 03 02 01", 11, 12, 1, 0x39, UNSET, UNSET, 2, 0x01020304},
    {"size_16_no_range", "29 02 5B 03 00", 5, 41, 2, 0x5B, UNSET, UNSET, UNSET, 3},
    {"size_32_count_8", "01 01 67 01 05 00 00 00", 8, 1, 1, 0x67, UNSET, UNSET, 1, 5},
    {"virtual_range", "01 01 03", 3, 1, 1, 0x03, UNSET, UNSET, UNSET, UNSET},
    {"reserved_prefix", "01 01 77 09", 4, 1, 1, 0x77, UNSET, UNSET, 9, UNSET},
};

class ParseHeader : public testing::TestWithParam<header_case> {};

TEST_P(ParseHeader, ReadsTheFieldsOfItsQualifier) {
    const header_case& k = GetParam();
    std::vector<uint8_t> b = from_hex(k.bytes);
    b.push_back(0xAA);  // an object byte after the header is not consumed
    reader r = reader_of(b.data(), int32_t(b.size()));
    // Seeding with UNSET rather than 0 tells a skipped field from one parsed as 0, such as the
    // start of start_stop_16.
    obj_header h{0, 0, 0, UNSET, UNSET, UNSET, UNSET};
    ASSERT_EQ(obj_parse_header(r, &h), k.consumed);
    EXPECT_EQ(r.pos, k.consumed);
    EXPECT_EQ(h.group, k.group);
    EXPECT_EQ(h.variation, k.variation);
    EXPECT_EQ(h.qualifier, k.qualifier);
    EXPECT_EQ(h.start, k.start);
    EXPECT_EQ(h.stop, k.stop);
    EXPECT_EQ(h.count, k.count);
    EXPECT_EQ(h.prefix, k.prefix);
}

// Every shorter length must fail: 0, 1 and 2 for 01 02 06. A row with octets beyond its header
// would break this, since one of the cuts would still hold the whole header.
TEST_P(ParseHeader, FailsAtEveryTruncation) {
    std::vector<uint8_t> b = from_hex(GetParam().bytes);
    for (int32_t n = 0; n < int32_t(b.size()); n++) {
        reader r = reader_of(b.data(), n);
        obj_header h{};
        EXPECT_EQ(obj_parse_header(r, &h), -1) << n << " bytes";
        EXPECT_TRUE(r.bad);
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ParseHeader, testing::ValuesIn(kHeaders), name_of());

// The reader keeps its position between calls, so headers of 3, 5 and 3 octets use up all 11.
TEST(ParseHeader, WalksConsecutiveHeaders) {
    std::vector<uint8_t> b = from_hex("3C 02 06 1E 01 00 01 03 3C 01 06");
    reader r = reader_of(b.data(), int32_t(b.size()));
    obj_header h{};
    EXPECT_EQ(obj_parse_header(r, &h), 3);
    EXPECT_EQ(obj_parse_header(r, &h), 5);
    EXPECT_EQ(h.start, 1u);
    EXPECT_EQ(obj_parse_header(r, &h), 3);
    EXPECT_EQ(h.variation, 1);
    EXPECT_EQ(rd_left(r), 0);
}

struct range_case {
    const char* name;
    uint8_t qualifier;
    uint32_t start, stop, count, prefix;
    uint32_t n;
    bool selects;
    uint32_t first, last;
};

// With n points the last valid index is n - 1: stop 9 of 4 points becomes 3, and so does count 9.
// A start at or past n is refused, as is count 0. Start 3 with stop 1 is still selected and comes
// back as 3 to 1, so a caller must treat first above last as empty.
const range_case kRanges[] = {
    {"stop_clamped", 0x00, 2, 9, 0, 0, 4, true, 2, 3},
    {"start_at_n", 0x00, 4, 4, 0, 0, 4, false, 0, 0},
    {"start_32_bit_max", 0x02, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 4, false, 0, 0},
    {"full_16_bit_range", 0x01, 0, 0xFFFF, 0, 0, 4, true, 0, 3},
    {"stop_below_start", 0x00, 3, 1, 0, 0, 4, true, 3, 1},
    {"all", 0x06, 0, 0, 0, 0, 4, true, 0, 3},
    {"count_2", 0x07, 0, 0, 2, 0, 4, true, 0, 1},
    {"count_9", 0x07, 0, 0, 9, 0, 4, true, 0, 3},
    {"count_0", 0x07, 0, 0, 0, 0, 4, false, 0, 0},
    {"count_16_bit_max", 0x08, 0, 0, 0xFFFF, 0, 4, true, 0, 3},
    {"count_32_bit_max", 0x09, 0, 0, 0xFFFFFFFF, 0, 4, true, 0, 3},
    {"index_prefix_ignored", 0x17, 0, 0, 1, 3, 4, true, 0, 0},
    {"outputs_index_prefix_ignored", 0x28, 0, 0, 1, 1, 2, true, 0, 0},
    {"virtual", 0x03, 0, 0, 1, 0, 4, false, 0, 0},
    {"undefined_0A", 0x0A, 0, 0, 1, 0, 4, false, 0, 0},
    {"undefined_0F", 0x0F, 0, 0, 1, 0, 4, false, 0, 0},
};

class Range : public testing::TestWithParam<range_case> {};

TEST_P(Range, SelectsPointsOfTheType) {
    const range_case& k = GetParam();
    // The initializers are positional, with the prefix ahead of start, stop and count, while
    // range_case lists it last. Keep this order in step with obj_header.
    obj_header h{1, 2, k.qualifier, k.prefix, k.start, k.stop, k.count};
    uint32_t first = 0, last = 0;
    ASSERT_EQ(obj_range(h, k.n, &first, &last), k.selects);
    if (!k.selects) return;
    EXPECT_EQ(first, k.first);
    EXPECT_EQ(last, k.last);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Range, testing::ValuesIn(kRanges), name_of());

TEST(Crob, ReadsElevenBytesAndRefusesFewer) {
    std::vector<uint8_t> b = from_hex("03 01 E8 03 00 00 D0 07 00 00 00");
    reader r = reader_of(b.data(), int32_t(b.size()));
    crob k{};
    ASSERT_EQ(obj_parse_crob(r, &k), 11);
    EXPECT_EQ(k.control_code, 0x03);
    EXPECT_EQ(k.count, 1);
    EXPECT_EQ(k.on_time, 1000u);
    EXPECT_EQ(k.off_time, 2000u);
    EXPECT_EQ(k.status, 0);
    // Ten octets lack only the status. The parser must refuse them without moving the reader,
    // hence position 0.
    reader short_r = reader_of(b.data(), 10);
    EXPECT_EQ(obj_parse_crob(short_r, &k), -1);
    EXPECT_EQ(short_r.pos, 0);
}

TEST(AnalogOutputBlock, SizeByVariationWithinTheBytesLeft) {
    // Variations 1 to 4 take a value of 4, 2, 4 or 8 octets plus one status octet. Other
    // variations, here 0 and 7, advance the reader by one octet.
    const struct {
        uint8_t variation;
        int32_t size;
    } kSizes[] = {{1, 5}, {2, 3}, {3, 5}, {4, 9}, {0, 1}, {7, 1}};
    uint8_t block[9] = {};
    for (const auto& k : kSizes) {
        reader r = reader_of(block, k.size);
        EXPECT_EQ(obj_parse_aob(r, k.variation), k.size) << int(k.variation);
        EXPECT_EQ(rd_left(r), 0);
        reader short_r = reader_of(block, k.size - 1);
        EXPECT_EQ(obj_parse_aob(short_r, k.variation), -1) << int(k.variation);
    }
}

}  // namespace
