#include "transport/transport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

bytes pattern(int32_t n, uint8_t seed) {
    bytes b(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) b[size_t(i)] = uint8_t(seed + i * 7);
    return b;
}

// Blocks header + payload with the link CRC, independently of the code under test.
bytes blocked(uint8_t header, const bytes& payload) {
    bytes seg{header};
    seg.insert(seg.end(), payload.begin(), payload.end());
    bytes out;
    for (size_t pos = 0; pos < seg.size(); pos += 16) {
        size_t k = std::min<size_t>(16, seg.size() - pos);
        out.insert(out.end(), seg.begin() + long(pos), seg.begin() + long(pos + k));
        uint16_t crc = link_crc(seg.data() + pos, int32_t(k));
        out.push_back(uint8_t(crc));
        out.push_back(uint8_t(crc >> 8));
    }
    return out;
}

class Transport : public ::testing::Test {
  protected:
    void SetUp() override { memset(&t, 0, sizeof t); }
    test_counters counters;
    transport_record t;
};

// ---- Segmentation ----

struct SegmentCase {
    const char* name;
    int32_t fragment_len;
    std::vector<int32_t> blocked_sizes;
};

class Segmenting : public Transport, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(Segmenting, CutsIntoBlockedSegmentsWithValidCrcs) {
    const SegmentCase& c = GetParam();
    bytes frag = pattern(c.fragment_len, 3);
    t.tx_seq = 10;
    bytes joined;
    std::vector<int32_t> sizes;
    uint8_t out[TRANSPORT_BLOCKED_MAX + 16];
    for (int32_t pos = 0; pos < c.fragment_len;) {
        memset(out, 0xEE, sizeof out);
        int32_t n = transport_next_segment(&t, frag.data(), c.fragment_len, &pos, out);
        ASSERT_LE(n, TRANSPORT_BLOCKED_MAX);
        EXPECT_EQ(out[n], 0xEE) << "wrote past the segment";
        sizes.push_back(n);
        // Unblock by hand: every piece carries its own CRC.
        bytes seg;
        for (int32_t p = 0; p < n; p += 18) {
            int32_t piece = std::min(18, n - p);
            EXPECT_TRUE(link_crc_ok(out + p, piece)) << "segment " << sizes.size() << " piece at " << p;
            seg.insert(seg.end(), out + p, out + p + piece - 2);
        }
        uint8_t h = seg[0];
        size_t index = sizes.size() - 1;
        EXPECT_EQ(h & TRANSPORT_SEQ, (10 + index) % 64);
        EXPECT_EQ(bool(h & TRANSPORT_FIR), index == 0);
        EXPECT_EQ(bool(h & TRANSPORT_FIN), pos == c.fragment_len);
        joined.insert(joined.end(), seg.begin() + 1, seg.end());
    }
    EXPECT_EQ(sizes, c.blocked_sizes);
    EXPECT_EQ(joined, frag);
    EXPECT_EQ(t.tx_seq, (10 + sizes.size()) % 64);
}

const SegmentCase kSegmentCases[] = {
    {"one_byte", 1, {4}},
    {"fifteen_bytes_one_full_block", 15, {18}},
    {"sixteen_bytes", 16, {21}},
    {"one_full_segment", 207, {234}},
    {"one_byte_over", 208, {234, 4}},
    {"two_full_segments", 414, {234, 234}},
    {"largest_fragment", 2050, {234, 234, 234, 234, 234, 234, 234, 234, 234, 212}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Segmenting, ::testing::ValuesIn(kSegmentCases), name_of());

TEST_F(Transport, BlockedSegmentBytes) {
    uint8_t out[TRANSPORT_BLOCKED_MAX];
    int32_t pos = 0;
    t.tx_seq = 5;
    uint8_t one = 0xAA;
    int32_t n = transport_next_segment(&t, &one, 1, &pos, out);
    EXPECT_EQ(bytes(out, out + n), from_hex("C5 AA 59 CF"));

    bytes sixteen = from_hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    pos = 0;
    t.tx_seq = 0;
    n = transport_next_segment(&t, sixteen.data(), 16, &pos, out);
    EXPECT_EQ(bytes(out, out + n),
              from_hex("C0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 7F E6 0F EC 83"));
}

TEST_F(Transport, SequenceContinuesAcrossFragmentsAndWraps) {
    bytes frag = pattern(300, 1);
    uint8_t out[TRANSPORT_BLOCKED_MAX];
    t.tx_seq = 62;
    std::vector<uint8_t> headers;
    for (int f = 0; f < 2; ++f)
        for (int32_t pos = 0; pos < 300;) {
            transport_next_segment(&t, frag.data(), 300, &pos, out);
            headers.push_back(out[0]);
        }
    // 62 FIR, 63 FIN, then 0 FIR, 1 FIN: no reset at the new fragment.
    EXPECT_EQ(headers, (std::vector<uint8_t>{0x40 | 62, 0x80 | 63, 0x40 | 0, 0x80 | 1}));
}

// ---- Reassembly ----

struct Step {
    bytes segment;
    bytes fragment;  // expected to be passed up; empty: nothing
};

struct ReassemblyCase {
    const char* name;
    std::vector<Step> steps;
    uint32_t rogue, segments, bad_sequence, bad_crc;
    bool in_progress_after;
};

constexpr uint8_t FIR = TRANSPORT_FIR, FIN = TRANSPORT_FIN;

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes with_bad_second_block(bytes b) {
    b[20] ^= 0x01;
    return b;
}

std::vector<ReassemblyCase> reassembly_cases() {
    bytes a = pattern(100, 1), b = pattern(207, 2), c = pattern(50, 3), small = pattern(10, 4),
          aligned = pattern(31, 5);
    std::vector<ReassemblyCase> cases = {
        {"single_segment_any_seq", {{blocked(FIR | FIN | 37, a), a}}, 0, 1, 0, 0, false},
        {"first_middle_last_wrapping_seq",
         {{blocked(FIR | 63, a), {}}, {blocked(0, b), {}}, {blocked(FIN | 1, c), cat({a, b, c})}},
         0,
         3,
         0,
         0,
         false},
        {"bad_sequence_then_rogue",
         {{blocked(FIR | 5, small), {}}, {blocked(7, small), {}}, {blocked(FIN | 8, small), {}}},
         1,
         3,
         1,
         0,
         false},
        {"first_interrupts_first",
         {{blocked(FIR | 1, small), {}}, {blocked(FIR | 9, a), {}}, {blocked(FIN | 10, c), cat({a, c})}},
         1,
         3,
         0,
         0,
         false},
        {"bad_crc_in_second_block_keeps_fragment",
         {{blocked(FIR | 1, small), {}},
          {with_bad_second_block(blocked(2, a)), {}},
          {blocked(FIN | 2, a), cat({small, a})}},
         0,
         2,
         0,
         1,
         false},
        // Header and 31 bytes fill two whole blocks; FF FF is the CRC of no bytes at all.
        {"trailing_piece_of_one_byte", {{cat({blocked(FIR | FIN, aligned), {0x00}}), {}}}, 0, 0, 0, 1, false},
        {"trailing_piece_of_two_bytes",
         {{cat({blocked(FIR | FIN, aligned), {0xFF, 0xFF}}), {}}},
         0,
         0,
         0,
         1,
         false},
        {"unfinished_fragment_stays", {{blocked(FIR | 1, a), {}}, {blocked(2, b), {}}}, 0, 2, 0, 0, true},
    };

    // Ten segments reach exactly 2050 bytes; one more byte abandons the fragment like a bad sequence, and
    // its last segment then has no fragment to join.
    for (int32_t last : {187, 188}) {
        ReassemblyCase big{
            last == 187 ? "fragment_of_2050_bytes" : "overlong_fragment_abandoned", {}, 0, 10, 0, 0, false};
        bytes whole;
        for (int i = 0; i < 10; ++i) {
            bytes p = pattern(i == 9 ? last : 207, uint8_t(i));
            whole.insert(whole.end(), p.begin(), p.end());
            uint8_t h = uint8_t((i == 0 ? FIR : 0) | (i == 9 ? FIN : 0) | (20 + i));
            big.steps.push_back({blocked(h, p), i == 9 && last == 187 ? whole : bytes{}});
        }
        if (last == 188) {
            big.steps.push_back({blocked(FIN | 30, small), {}});
            big.rogue = 2;
            big.segments = 11;
        }
        cases.push_back(big);
    }
    return cases;
}

class Reassembly : public Transport, public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(Reassembly, PassesUpWholeFragmentsAndCountsReasons) {
    const ReassemblyCase& c = GetParam();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        int32_t len = transport_receive(&t, s.segment.data(), int32_t(s.segment.size()));
        ASSERT_EQ(len, int32_t(s.fragment.size())) << "step " << i;
        if (len > 0) {
            EXPECT_EQ(bytes(t.rx_buf, t.rx_buf + len), s.fragment) << "step " << i;
        }
    }
    EXPECT_EQ(counters[STAT_RX_ROGUE_SEG], c.rogue);
    EXPECT_EQ(counters[STAT_RX_SEGMENT], c.segments);
    EXPECT_EQ(counters[STAT_RX_BAD_SEQUENCE], c.bad_sequence);
    EXPECT_EQ(counters[STAT_RX_BAD_CRC], c.bad_crc);
    EXPECT_EQ(bool(t.rx_in_progress), c.in_progress_after);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Reassembly, ::testing::ValuesIn(reassembly_cases()), name_of());

TEST_F(Transport, SegmentsFromTheSegmenterReassemble) {
    bytes frag = pattern(2050, 9);
    uint8_t out[TRANSPORT_BLOCKED_MAX];
    int32_t len = 0;
    for (int32_t pos = 0; pos < 2050;) {
        int32_t n = transport_next_segment(&t, frag.data(), 2050, &pos, out);
        len = transport_receive(&t, out, n);
    }
    ASSERT_EQ(len, 2050);
    EXPECT_EQ(bytes(t.rx_buf, t.rx_buf + len), frag);
}

// A fragment carries the destination of its first segment; a segment for another destination in the
// middle of it (a broadcast between the pieces of a request) is rogue and ends the fragment.
TEST_F(Transport, FragmentKeepsTheDestinationOfItsSegments) {
    EXPECT_EQ(transport_receive(&t, blocked(0xC0, {1, 2}).data(), 5, DEST_BROADCAST_OPTIONAL), 2);
    EXPECT_EQ(t.rx_destination, DEST_BROADCAST_OPTIONAL);
    const bytes first = blocked(0x41, {1, 2}), last = blocked(0x82, {3});
    EXPECT_EQ(transport_receive(&t, first.data(), int32_t(first.size())), 0);
    EXPECT_EQ(transport_receive(&t, last.data(), int32_t(last.size()), DEST_BROADCAST_CONFIRM), 0);
    EXPECT_FALSE(t.rx_in_progress);
    EXPECT_EQ(counters[STAT_RX_ROGUE_SEG], 1u);
    EXPECT_EQ(transport_receive(&t, first.data(), int32_t(first.size())), 0);
    EXPECT_EQ(transport_receive(&t, last.data(), int32_t(last.size())), 3);
    EXPECT_EQ(t.rx_destination, DEST_OUTSTATION);
}

}  // namespace
