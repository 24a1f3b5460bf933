#include <gtest/gtest.h>

#include "tests/support/frames.h"

namespace {

// Fixture frames: a header-only RESET, a frame with one short block, one with a full and a short block.
const std::vector<uint8_t> kReset = frame_of(0xC0, 10, 1, {});
const std::vector<uint8_t> kShort = frame_of(0xC4, 10, 1, from_hex("C0 C1 C2 55 66"));
const std::vector<uint8_t> kLong = frame_of(0xC4, 10, 1, std::vector<uint8_t>(18 + 6, 0x3C));
// 05 64 and a header whose CRC fails; its bytes 2..9 hold a 05 that starts nothing.
const std::vector<uint8_t> kBadCrc = from_hex("05 64 05 C0 0A 00 01 00 00 00");
const std::vector<uint8_t> kLengthBelow5 = fix_header(from_hex("05 64 04 C0 0A 00 01 00 00 00"));

std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) {
    return {v.begin(), v.begin() + long(n)};
}
std::vector<uint8_t> tail(const std::vector<uint8_t>& v, size_t n) { return {v.begin() + long(n), v.end()}; }

// Events as text: "F:<frame hex>", "J" (junk run), "B" (bad header), "C" (partial frame cut).
void record(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    auto* out = static_cast<std::vector<std::string>*>(arg);
    switch (ev) {
        case FRAMER_FRAME:
            out->push_back("F:" + to_hex(frame, len));
            break;
        case FRAMER_JUNK:
            out->push_back("J");
            break;
        case FRAMER_BAD_HEADER:
            out->push_back("B");
            break;
        case FRAMER_CUT:
            out->push_back("C");
            break;
    }
}

std::vector<std::string> run(const std::vector<std::vector<uint8_t>>& pieces) {
    link_framer f;
    link_framer_init(&f);
    std::vector<std::string> events;
    for (const auto& p : pieces) link_framer_push(&f, p.data(), int32_t(p.size()), record, &events);
    return events;
}

std::string F(const std::vector<uint8_t>& frame) { return "F:" + to_hex(frame); }

struct framer_case {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<std::string> events;
};

const framer_case kFramer[] = {
    {"one_frame", {kReset}, {F(kReset)}},
    {"two_frames_in_one_piece", {kReset + kShort}, {F(kReset), F(kShort)}},
    {"three_frames_in_one_piece", {kShort + kLong + kReset}, {F(kShort), F(kLong), F(kReset)}},
    {"frame_in_three_pieces", {head(kLong, 1), tail(head(kLong, 12), 1), tail(kLong, 12)}, {F(kLong)}},
    {"garbage_before", {from_hex("AA BB 64") + kReset}, {"J", F(kReset)}},
    {"garbage_between_with_false_starts",
     {kReset + from_hex("05 00 64 05 05") + kShort},
     {F(kReset), "J", F(kShort)}},
    {"one_run_across_pieces", {from_hex("AA"), from_hex("BB CC"), kReset}, {"J", F(kReset)}},
    {"each_run_reported",
     {from_hex("AA") + kReset + from_hex("BB CC") + kShort},
     {"J", F(kReset), "J", F(kShort)}},
    {"bad_crc_then_frame", {kBadCrc + kShort}, {"B", F(kShort)}},
    {"bad_crc_then_frame_in_next_piece", {kBadCrc, kShort}, {"B", F(kShort)}},
    {"bad_crc_then_garbage_then_frame", {kBadCrc + from_hex("AA BB") + kShort}, {"B", F(kShort)}},
    {"two_bad_headers", {kBadCrc + kBadCrc + kReset}, {"B", "B", F(kReset)}},
    // The false start's header runs into the real frame; the search resumes inside it and finds it.
    {"false_start_overlapping_a_frame", {from_hex("AA 05 64 FF") + kReset}, {"J", "B", F(kReset)}},
    {"length_byte_below_5", {kLengthBelow5 + kShort}, {"B", F(kShort)}},
    {"partial_frame_cut_by_new_frame", {head(kLong, 12), kShort}, {"C", F(kShort)}},
    {"partial_header_cut_by_new_frame", {head(kShort, 3), kShort}, {"C", F(kShort)}},
};

class Framer : public testing::TestWithParam<framer_case> {};

TEST_P(Framer, Events) { EXPECT_EQ(run(GetParam().pieces), GetParam().events); }

INSTANTIATE_TEST_SUITE_P(Streams, Framer, testing::ValuesIn(kFramer), name_of());

// A stream cut into two pieces at every position yields the same frames and nothing else.
TEST(Framer, SplitAtEveryPosition) {
    const std::vector<uint8_t> stream = kShort + kLong + kReset;
    const std::vector<std::string> want = {F(kShort), F(kLong), F(kReset)};
    for (size_t cut = 1; cut < stream.size(); cut++)
        EXPECT_EQ(run({head(stream, cut), tail(stream, cut)}), want) << "cut at " << cut;
}

// The largest frame a length byte allows is gathered whole.
TEST(Framer, LargestFrame) {
    const std::vector<uint8_t> big = frame_of(0xC4, 10, 1, std::vector<uint8_t>(282, 0x11));
    ASSERT_EQ(big.size(), size_t(LINK_FRAME_MAX));
    EXPECT_EQ(run({head(big, 150), tail(big, 150)}), std::vector<std::string>{F(big)});
}

}  // namespace
