// Known answers for the master's CRC, frames, stream parser and transport segments. The hex vectors
// were worked out from the wire rules by hand, not produced by this code.
#include <gtest/gtest.h>

#include "master/master.h"

using namespace master;

namespace {

// Takes the characters without a terminating zero, which would change the CRC.
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

TEST(Crc, KnownAnswers) {
    EXPECT_EQ(crc16(text("123456789")), 0xEA82);
    EXPECT_EQ(crc16(from_hex("05 64 05 00 01 00 0A 00")), 0xDD2E);  // ACK from 10 to 1: stored 2E DD
    // With no input the register stays at its initial 0, and the final complement turns that into
    // FFFF.
    EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(Frame, ClassZeroReadFromMasterOneToOutstationTen) {
    // Transport header C0 (FIR, FIN, SEQ 0) in front of the fragment C0 01 3C 01 06.
    bytes frame = build_frame(link_control(true, true, false, false, LINK_UNCONFIRMED_DATA), 10, 1,
                              from_hex("C0 C0 01 3C 01 06"));
    // The length byte 0B is 5 + 6: control, addresses and user data count, CRCs do not. Addresses
    // go low byte first, destination before source.
    EXPECT_EQ(to_hex(frame), "05 64 0B C4 0A 00 01 00 AC D1 C0 C0 01 3C 01 06 FF 50");
}

TEST(Frame, HeaderOnlyAndMultiBlock) {
    EXPECT_EQ(to_hex(build_frame(link_control(false, false, false, false, LINK_ACK), 1, 10)),
              "05 64 05 00 01 00 0A 00 2E DD");
    // F2 is the four flags, 80 + 40 + 20 + 10, over function code 2.
    EXPECT_EQ(to_hex(build_frame(link_control(true, true, true, true, LINK_TEST), 10, 1)),
              "05 64 05 F2 0A 00 01 00 72 58");
    EXPECT_EQ(to_hex(build_frame(link_control(true, true, false, false, LINK_RESET), 10, 1)),
              "05 64 05 C0 0A 00 01 00 B1 AC");
    bytes data;
    for (uint8_t i = 0; i < 20; ++i) data.push_back(i);
    // 16 octets and their CRC, then 4 octets and theirs.
    EXPECT_EQ(to_hex(block_user_data(data)),
              "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10 10 11 12 13 DD BB");
    EXPECT_EQ(build_frame(0x44, 1, 10, data)[2], 25);
    // The length byte holds at most 255, and 5 of that is header, which leaves 250 octets of user
    // data.
    EXPECT_THROW(build_frame(0x44, 1, 10, bytes(251)), std::runtime_error);
}

// A frame is 10 header bytes, the length - 5 data octets and 2 CRC bytes per started block of 16.
// Length 22 gives 10 + 17 + 2 x 2 = 31. Lengths below 5 count as a bare header.
TEST(Frame, SizeFromLengthByte) {
    struct {
        uint8_t length;
        size_t size;
    } cases[] = {{0, 10}, {5, 10}, {6, 13}, {21, 28}, {22, 31}, {213, 244}, {255, 292}};
    for (auto c : cases) EXPECT_EQ(frame_size(c.length), c.size) << "length " << int(c.length);
}

// Two frames: a header-only ACK and a user data frame of two blocks.
const bytes kAck = from_hex("05 64 05 00 01 00 0A 00 2E DD");

// Octets count up from A0, so a lost or moved one shows; past 96 octets the values wrap to 00.
bytes user_frame(size_t octets) {
    bytes data(octets);
    for (size_t i = 0; i < octets; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    return build_frame(0x44, 1, 10, data);
}

// Also collects the parser's error reports, which come out of next() as frames whose ok() is
// false.
std::vector<Frame> parse_all(FrameParser& p) {
    std::vector<Frame> out;
    while (auto f = p.next()) out.push_back(*f);
    return out;
}

TEST(FrameParser, MergedFramesComeOutOneByOne) {
    bytes second = user_frame(20);
    FrameParser p;
    p.feed(concat({kAck, second}));
    auto frames = parse_all(p);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].ok());
    EXPECT_EQ(frames[0].func(), LINK_ACK);
    EXPECT_FALSE(frames[0].prm());
    EXPECT_EQ(frames[0].destination, 1);
    EXPECT_EQ(frames[0].source, 10);
    EXPECT_TRUE(frames[1].user_data());
    EXPECT_EQ(frames[1].data.size(), 20u);
    EXPECT_EQ(frames[1].data[19], 0xA0 + 19);
    EXPECT_EQ(frames[1].raw, second);
    EXPECT_EQ(p.pending(), 0u);
}

// 17 octets leave a second block of a single octet, the shortest there is; the frame is 10 + 17 +
// 4 = 31 bytes.
TEST(FrameParser, FrameFedByteByByteCompletesOnItsLastByte) {
    bytes frame = user_frame(17);
    FrameParser p;
    // Stops one byte short, so that the last byte is fed separately below.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        p.feed(std::span(&frame[i], 1));
        ASSERT_FALSE(p.next()) << "after byte " << i;
    }
    p.feed(std::span(&frame.back(), 1));
    auto f = p.next();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->ok());
    EXPECT_EQ(f->raw, frame);
}

// A good ACK follows each fault, so a case passes when the parser reports the fault once and still
// finds the next frame.
TEST(FrameParser, ErrorsAreReportedAndTheStreamResynchronises) {
    struct Case {
        const char* name;
        bytes input;
        std::vector<std::string> expected;  // error text, or "ok" for a good frame
    };
    bytes bad_header = kAck;
    bad_header[9] ^= 0x01;
    bytes bad_block = user_frame(20);
    bad_block[10 + 16] ^= 0x01;  // CRC of block 0
    bytes bad_last = user_frame(20);
    // The high CRC byte of block 1, the very end of the frame.
    bad_last.back() ^= 0x80;
    bytes short_length = from_hex("05 64 04 44 01 00 0A 00");
    // The CRC is made to match, so that the length check and not the CRC check must refuse this
    // header.
    uint16_t crc = crc16(short_length);
    short_length.push_back(crc & 0xFF);
    short_length.push_back(crc >> 8);
    Case cases[] = {
        {"garbage_before_frame", concat({from_hex("00 05 17"), kAck}), {"bytes without start bytes", "ok"}},
        {"bad_header_crc", concat({bad_header, kAck}), {"bad header CRC", "ok"}},
        {"bad_first_block_crc", concat({bad_block, kAck}), {"bad CRC of user data block 0", "ok"}},
        {"bad_last_block_crc", concat({bad_last, kAck}), {"bad CRC of user data block 1", "ok"}},
        {"length_below_5", concat({short_length, kAck}), {"length byte below 5", "ok"}},
    };
    for (const Case& c : cases) {
        FrameParser p;
        p.feed(c.input);
        std::vector<std::string> got;
        for (const Frame& f : parse_all(p)) got.push_back(f.ok() ? "ok" : f.error);
        EXPECT_EQ(got, c.expected) << c.name;
        // Nothing may stay buffered, or a later frame would be read behind leftover bytes.
        EXPECT_EQ(p.pending(), 0u) << c.name;
    }
}

TEST(Transport, SegmentsCarrySequenceAndFirFin) {
    bytes fragment(208, 0x55);
    // The highest value of the six-bit sequence, so the second segment has to wrap to 0. segment()
    // advances this variable, which ends at 1.
    uint8_t seq = 63;
    auto segs = segment(fragment, seq, 207);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0][0], 0x40 | 63);  // FIR
    // 207 octets of payload plus the transport header; the remaining octet makes the second
    // segment 2 bytes long.
    EXPECT_EQ(segs[0].size(), 208u);
    EXPECT_EQ(segs[1][0], 0x80 | 0);  // FIN, SEQ wrapped
    EXPECT_EQ(segs[1].size(), 2u);
    EXPECT_EQ(seq, 1);
    auto one = segment(from_hex("C0 01"), seq);
    ASSERT_EQ(one.size(), 1u);
    // FIR and FIN together, C0, with the sequence 1 left by the call before.
    EXPECT_EQ(to_hex(one[0]), "C1 C0 01");
}

// The header byte is FIR 40, FIN 80 and the sequence: 45, 06 and 87 are first, middle and last
// with sequences 5, 6 and 7. The header bytes are dropped from the result.
TEST(Transport, ReassemblesThreeSegments) {
    Reassembler r;
    EXPECT_FALSE(r.add(from_hex("45 C1 81 00 00")).fragment);  // FIR, SEQ 5
    EXPECT_TRUE(r.in_progress());
    EXPECT_FALSE(r.add(from_hex("06 01 02")).fragment);
    auto done = r.add(from_hex("87 03"));  // FIN, SEQ 7
    EXPECT_TRUE(done.error.empty());
    ASSERT_TRUE(done.fragment);
    EXPECT_EQ(to_hex(*done.fragment), "C1 81 00 00 01 02 03");
    EXPECT_FALSE(r.in_progress());
}

TEST(Transport, RefusesSegmentsOutOfOrder) {
    Reassembler r;
    EXPECT_EQ(r.add(from_hex("86 01")).error, "segment without FIR and no fragment in progress");
    r.add(from_hex("45 01"));
    EXPECT_EQ(r.add(from_hex("87 02")).error, "segment SEQ 7, expected 6");
    // A gap discards what was collected, so the next FIR segment starts without an error.
    EXPECT_FALSE(r.in_progress());
    r.add(from_hex("45 01"));
    // C9 is both FIR and FIN. The old fragment is lost and reported, yet the new one is complete
    // and returned in the same result.
    auto restarted = r.add(from_hex("C9 09"));
    EXPECT_EQ(restarted.error, "FIR segment interrupts a fragment in progress");
    ASSERT_TRUE(restarted.fragment);
    EXPECT_EQ(to_hex(*restarted.fragment), "09");
    EXPECT_EQ(r.add({}).error, "empty segment");
}

}  // namespace
