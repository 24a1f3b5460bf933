#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>

#include "tests/support/frames.h"

namespace {

// ---- Field codec ----

struct codec_case {
    const char* name;
    int width;
    uint64_t written;   // value given to the writer
    const char* bytes;  // what the writer produces and the reader reads
    uint64_t read;      // what the reader returns
};

const codec_case kCodec[] = {
    {"u8", 1, 0x7F, "7F", 0x7F},
    {"u8_ignores_upper_bits", 1, 0x1FF, "FF", 0xFF},
    {"u16_low_byte_first", 2, 0x1234, "34 12", 0x1234},
    {"u16_ignores_upper_bits", 2, 0xABCD1234, "34 12", 0x1234},
    {"u32", 4, 0x89ABCDEF, "EF CD AB 89", 0x89ABCDEF},
    {"u48", 6, 0x000001234567'89ABull, "AB 89 67 45 23 01", 0x000001234567'89ABull},
    {"u48_all_ones_not_sign_extended", 6, 0xFFFFFFFFFFFFull, "FF FF FF FF FF FF", 0x0000FFFFFFFFFFFFull},
    {"u48_ignores_upper_bits", 6, 0xFFFF000000000001ull, "01 00 00 00 00 00", 1},
};

class Codec : public testing::TestWithParam<codec_case> {};

uint64_t get_width(int width, const uint8_t* p, int32_t* pos) {
    switch (width) {
        case 1:
            return get_u8(p, pos);
        case 2:
            return get_u16(p, pos);
        case 4:
            return get_u32(p, pos);
        default:
            return get_u48(p, pos);
    }
}

// There is no 64-bit writer here: width 8 would reach put_u48, so such rows need writable false.
// The casts keep 32 bits, so 0x1FF reaches put_u8 whole and the writer itself has to drop the
// upper bits.
void put_width(int width, uint8_t* p, int32_t* pos, uint64_t v) {
    switch (width) {
        case 1:
            put_u8(p, pos, uint32_t(v));
            break;
        case 2:
            put_u16(p, pos, uint32_t(v));
            break;
        case 4:
            put_u32(p, pos, uint32_t(v));
            break;
        default:
            put_u48(p, pos, v);
            break;
    }
}

// Fields are read and written at the cursor (here 1), which then moves by exactly the width.
TEST_P(Codec, ReadsAndWritesAtTheCursor) {
    const codec_case& c = GetParam();
    std::vector<uint8_t> field = from_hex(c.bytes);
    std::vector<uint8_t> buf = from_hex("EE") + field + from_hex("EE");
    int32_t pos = 1;
    EXPECT_EQ(get_width(c.width, buf.data(), &pos), c.read);
    EXPECT_EQ(pos, 1 + c.width);
    std::vector<uint8_t> out(buf.size(), 0xEE);
    pos = 1;
    put_width(c.width, out.data(), &pos, c.written);
    EXPECT_EQ(pos, 1 + c.width);
    EXPECT_EQ(to_hex(out), to_hex(buf));
}

INSTANTIATE_TEST_SUITE_P(Fields, Codec, testing::ValuesIn(kCodec), name_of());

TEST(Clock, NowMsIsTheWallClockInMilliseconds) {
    timeval before, after;
    gettimeofday(&before, nullptr);
    int64_t ms = now_ms();
    gettimeofday(&after, nullptr);
    // Both bounds drop the fraction of a millisecond, so a truncating now_ms passes even when all
    // three readings share one millisecond. The cast precedes the multiplication so that a 32-bit
    // tv_sec cannot overflow.
    EXPECT_GE(ms, int64_t(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(ms, int64_t(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

// ---- CRC ----

struct crc_case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

// Values are numbers, not wire order: the 0xDD2E of ack_header appears as 2E DD at the end of the
// ack frame in kHeaders.
const crc_case kCrc[] = {
    {"empty", {}, 0xFFFF},
    {"check_value", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xEA82},
    {"ack_header", from_hex("05 64 05 00 01 00 0A 00"), 0xDD2E},
};

class Crc : public testing::TestWithParam<crc_case> {};

TEST_P(Crc, MatchesKnownValues) {
    const crc_case& c = GetParam();
    EXPECT_EQ(link_crc(c.bytes.data(), int32_t(c.bytes.size())), c.crc);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Crc, testing::ValuesIn(kCrc), name_of());

TEST(Crc, TableEntries) {
    EXPECT_EQ(crcTable[0], 0x0000);
    EXPECT_EQ(crcTable[1], 0x365E);
    EXPECT_EQ(crcTable[128], 0xA6BC);
    EXPECT_EQ(crcTable[255], 0x1235);
}

// ---- Header checks ----

struct header_case {
    const char* name;
    const char* bytes;
    bool start;  // link_has_start_bytes
    bool crc;    // link_crc_ok over 10 bytes
    bool valid;  // link_header_valid
};

// A wrong start byte also fails the CRC, which covers it. The length_below_5 row carries a
// matching CRC, so only its length can make it invalid.
const header_case kHeaders[] = {
    {"ack", "05 64 05 00 01 00 0A 00 2E DD", true, true, true},
    {"wrong_second_start_byte", "05 65 05 00 01 00 0A 00 2E DD", false, false, false},
    {"wrong_byte_9", "05 64 05 00 01 00 0A 00 2E DE", true, false, false},
    {"length_below_5", "05 64 04 00 01 00 0A 00 C9 68", true, true, false},
};

class Header : public testing::TestWithParam<header_case> {};

TEST_P(Header, StartBytesCrcAndValidity) {
    const header_case& c = GetParam();
    std::vector<uint8_t> b = from_hex(c.bytes);
    EXPECT_EQ(link_has_start_bytes(b.data()), c.start);
    EXPECT_EQ(link_crc_ok(b.data(), LINK_HEADER_SIZE), c.crc);
    EXPECT_EQ(link_header_valid(b.data()), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Headers, Header, testing::ValuesIn(kHeaders), name_of());

// Under the address sanitizer, a look at byte 1 of this one-byte buffer would fail the test.
TEST(Header, StartByteTestStopsAtAWrongFirstByte) {
    std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x64});
    EXPECT_FALSE(link_has_start_bytes(one.get()));
}

// ---- Frame sizes ----

struct size_case {
    const char* name;
    int32_t blocked;  // user data bytes with their block CRCs
    uint8_t length;   // length byte
    bool reverse;     // the length byte also follows from the blocked size
};

// Data travels in blocks of up to 16 octets, each followed by a 2-byte CRC, and the length byte is
// 5 plus the octets alone. So 232 blocked bytes are 12 * 18 + 16, which hold 192 + 14 = 206
// octets, giving 211. Lengths 0 and 4 also mean a bare header, but size 0 maps back to 5.
const size_case kSizes[] = {
    {"no_data", 0, 5, true},
    {"one_full_block", 18, 21, true},
    {"full_block_and_one_octet", 21, 22, true},
    {"twelve_blocks_and_14_octets", 232, 211, true},
    {"one_segment", 234, 213, true},
    {"largest_length_byte", 282, 255, true},
    {"length_0", 0, 0, false},
    {"length_4", 0, 4, false},
};

class FrameSize : public testing::TestWithParam<size_case> {};

TEST_P(FrameSize, BothDirections) {
    const size_case& c = GetParam();
    EXPECT_EQ(link_frame_size(c.length), LINK_HEADER_SIZE + c.blocked);
    if (c.reverse) {
        EXPECT_EQ(link_length_byte(c.blocked), c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSize, testing::ValuesIn(kSizes), name_of());

TEST(FrameSize, LargestFrameFitsTheFramer) { EXPECT_EQ(link_frame_size(255), LINK_FRAME_MAX); }

// ---- Parse and build ----

// The extent comes from the byte count, never from the length byte.
TEST(ParseHeader, FieldsAndUserDataFromTheByteCount) {
    std::vector<uint8_t> buf =
        fix_header(from_hex("05 64 FF C4 34 12 FE FF 00 00") + std::vector<uint8_t>(15, 0xAB));
    // Length byte FF stands for 282 blocked bytes, yet the buffer holds 15 after the header. With
    // 10 the data is empty and user_data still points just behind the header.
    for (int32_t n : {25, 10}) {
        link_header h;
        link_parse_header(buf.data(), &h, n);
        EXPECT_EQ(h.length, 0xFFu);
        EXPECT_EQ(h.control, 0xC4u);
        EXPECT_EQ(h.destination, 0x1234u);
        EXPECT_EQ(h.source, 0xFFFEu);
        EXPECT_EQ(h.user_data, buf.data() + 10);
        EXPECT_EQ(h.user_data_len, n - 10);
    }
}

struct build_case {
    const char* name;
    int prm, fcb, fcv, function;
    uint32_t dest, src;
    const char* data;
    const char* frame;
};

// The control byte is 0x40 for prm, 0x20 for fcb and 0x10 for fcv plus the function, so 1, 1, 1, 3
// gives 73. Data comes already blocked: 5 bytes are 3 octets and a CRC, so the length byte is 08.
const build_case kBuild[] = {
    {"ack", 0, 0, 0, 0, 1, 10, "", "05 64 05 00 01 00 0A 00 2E DD"},
    {"nack", 0, 0, 0, 1, 1, 10, "", "05 64 05 01 01 00 0A 00 28 FE"},
    {"link_status", 0, 0, 0, 11, 1, 10, "", "05 64 05 0B 01 00 0A 00 6D ED"},
    {"primary_with_fcb_and_fcv", 1, 1, 1, 3, 10, 1, "", "05 64 05 73 0A 00 01 00 00 1A"},
    {"wide_addresses", 0, 0, 0, 0, 0x1234, 0xFFFE, "", "05 64 05 00 34 12 FE FF 8E 3B"},
    {"unconfirmed_user_data", 1, 0, 0, 4, 1, 10, "AA BB CC 61 8F",
     "05 64 08 44 01 00 0A 00 D9 03 AA BB CC 61 8F"},
};

class BuildFrame : public testing::TestWithParam<build_case> {};

TEST_P(BuildFrame, HeaderAndCopiedData) {
    const build_case& c = GetParam();
    std::vector<uint8_t> data = from_hex(c.data);
    uint8_t out[LINK_FRAME_MAX];
    int32_t n = link_build_frame(out, c.prm, c.fcb, c.fcv, c.function, c.dest, c.src, data.data(),
                                 int32_t(data.size()));
    EXPECT_EQ(to_hex(out, n), c.frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, BuildFrame, testing::ValuesIn(kBuild), name_of());

}  // namespace
