// Classes of bad input from a master against the real daemon: link noise and broken frames, frames the
// outstation must not act on, transport segments out of place, and application fragments that break
// every field. After each the daemon must still answer a well-formed integrity poll.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

constexpr uint8_t kUser = 0xC4;  // DIR, PRM, UNCONFIRMED USER DATA
// Every point enabled: a class 0 poll gives 16 objects.
bytes user_frame(const bytes& segment, uint16_t dest = kOutstation, uint16_t src = kMaster,
                 uint8_t control = kUser) {
    return build_frame(control, dest, src, segment);
}
// A whole fragment in one segment (FIR, FIN, transport SEQ 0).
bytes app_frame(const bytes& fragment, uint16_t dest = kOutstation, uint16_t src = kMaster) {
    return user_frame(concat({bytes{0xC0}, fragment}), dest, src);
}
// A fragment as hex, in one frame.
bytes app_hex(const char* hex) { return app_frame(from_hex(hex)); }
bytes header_frame(uint8_t control, uint16_t dest = kOutstation, uint16_t src = kMaster) {
    return build_frame(control, dest, src);
}
// A READ of class 0 with SEQ 9, which no poll of the test uses.
const bytes kRead = from_hex("C9 01 3C 01 06");

bytes repeat(const bytes& b, int n) {
    bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), b.begin(), b.end());
    return out;
}
bytes all(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A frame with one byte changed.
bytes changed(bytes f, size_t at, uint8_t value) {
    f.at(at) = value;
    return f;
}
// A frame whose header says `length` and has a good CRC.
bytes with_length(bytes f, uint8_t length) {
    f[2] = length;
    uint16_t c = crc16({f.data(), 8});
    f[8] = uint8_t(c);
    f[9] = uint8_t(c >> 8);
    return f;
}

bytes noise() {
    std::mt19937 rng(1815);
    bytes b(600);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Segments of kRead-sized fragments for the transport rows.
bytes segment_frame(uint8_t header, const bytes& payload) {
    return user_frame(concat({bytes{header}, payload}));
}

struct bad_input {
    const char* name;
    std::function<bytes()> stream;  // what the master sends, in one write
    size_t piece = 0;               // > 0: in pieces of this size with pauses between them
    bool cut = false;               // the master closes the connection right after it
};

const bad_input kCases[] = {
    // Link layer.
    {"LinkNoise", noise},
    {"BadStartBytes", [] { return changed(app_frame(from_hex("C9 01 3C 01 06")), 1, 0x65); }},
    {"BadHeaderCrc", [] { return changed(app_frame(kRead), 8, 0x00); }},
    {"BadBlockCrc",
     [] {
         bytes f = app_frame(kRead);
         f.back() ^= 0xFF;
         return f;
     }},
    {"LengthBelowFive", [] { return with_length(header_frame(0xC9), 4); }},
    {"LengthBeyondTheData", [] { return with_length(app_frame(kRead), 255); }},
    {"FcvMisuse",
     [] {
         return all({header_frame(0xF3),
                     user_frame(bytes{0xC0, 0xC9, 0x01, 0x3C, 0x01, 0x06}, kOutstation, kMaster, 0xF3),
                     header_frame(0xC2), header_frame(0xD9)});
     }},
    {"ForeignSource",
     [] {
         return all({app_frame(kRead, kOutstation, 5), header_frame(0xC9, kOutstation, 5)});
     }},
    {"BroadcastMisuse",
     [] {
         return all({app_frame(kRead, 0xFFFF), app_frame(kRead, 0xFFFD), header_frame(0xC9, 0xFFFF),
                     header_frame(0xC0, 0xFFFE), user_frame(bytes{0xC0, 0xC9, 0x01}, 0xFFFE, kMaster, 0xF3)});
     }},
    {"ByteByByte", [] { return app_frame(kRead); }, 1},
    // Transport layer.
    {"EmptySegment",
     [] {
         return all({user_frame(bytes{0xC0}), user_frame(bytes{0x40}), user_frame(bytes{0x81})});
     }},
    {"SegmentsOutOfOrder",
     [] {
         return all({segment_frame(0x41, from_hex("C9 01")), segment_frame(0x83, from_hex("3C 01 06"))});
     }},
    {"SegmentDuplicated",
     [] {
         return all({segment_frame(0x44, from_hex("C9 01")), segment_frame(0x05, from_hex("3C")),
                     segment_frame(0x05, from_hex("3C")), segment_frame(0x86, from_hex("01 06"))});
     }},
    {"FragmentOverflowing",
     [] {
         bytes out = segment_frame(0x40, concat({kRead, bytes(244, 0)}));
         for (uint8_t s = 1; s <= 9; s++) out = all({out, segment_frame(s, bytes(249, 0x55))});
         return all({out, segment_frame(0x8A, bytes(10, 0))});
     }},
    {"FragmentNeverFinished", [] { return segment_frame(0x50, from_hex("C9 01 3C 01")); }},
    // Application layer.
    {"NonRequestFunctionCodes",
     [] {
         return all({app_hex("C9 81 00 00"), app_hex("C9 82 00 00"), app_hex("C9 83 00 00"), app_hex("C9 7F"),
                     app_hex("C9 FF 3C 01 06")});
     }},
    {"MisusedControlOctets",
     [] {
         return all({app_hex("89 01 3C 01 06"), app_hex("49 01 3C 01 06"), app_hex("09 01 3C 01 06"),
                     app_hex("D9 01 3C 01 06"), app_hex("E9 01 3C 01 06")});
     }},
    {"TruncatedHeaders",
     [] {
         return all({app_hex("C9"), app_hex("C9 01 3C"), app_hex("C9 01 3C 02"), app_hex("C9 01 01 02 00 05"),
                     app_hex("C9 01 01 02 01 05 00"), app_hex("C9 01 1E 01 17"),
                     app_hex("C9 02 32 01 07 01 00 00")});
     }},
    {"UnknownObjectsAndQualifiers",
     [] {
         return all({app_hex("C9 01 63 01 06"), app_hex("C9 01 01 02 0B 01"), app_hex("C9 01 01 02 FF"),
                     app_hex("C9 01 3C 09 06"), app_hex("C9 02 63 01 07 01 00")});
     }},
    {"InvertedAndHugeRanges",
     [] {
         return all({app_hex("C9 01 01 02 00 05 02"), app_hex("C9 01 1E 01 01 00 00 FF FF"),
                     app_hex("C9 01 14 01 02 00 00 00 00 FF FF FF FF"),
                     app_hex("C9 01 01 02 01 FF FF 00 00")});
     }},
    {"CountsThatOverflow",
     [] {
         return all({app_hex("C9 02 32 01 09 FF FF FF FF 00 00 00 00 00 00"),
                     app_hex("C9 05 0C 01 28 FF FF 00 00 03 01 00 00 00 00 00 00 00 00 00"),
                     app_hex("C9 01 01 02 08 FF FF"), app_hex("C9 01 01 02 09 FF FF FF FF")});
     }},
    {"CountZero",
     [] {
         return all(
             {app_hex("C9 01 01 02 07 00"), app_hex("C9 05 0C 01 28 00 00"), app_hex("C9 02 32 01 07 00")});
     }},
    {"TrailingBytes",
     [] {
         return all({app_hex("C9 01 3C 01 06 FF FF 01"), app_hex("C9 17 FF")});
     }},
    {"MalformedControlBlocks",
     [] {
         return all({app_hex("C9 05 0C 01 28 01 00 00 00 03 01 00"),
                     app_hex("C9 05 0C 01 28 01 00 00 00 FF 01 00 00 00 00 00 00 00 00 00"),
                     app_hex("C9 03 0C 01 28 02 00 00 00 03 01 00 00 00 00 00 00 00 00 00"),
                     app_hex("C9 04 0C 01 28 01 00 07 00 03 01 00 00 00 00 00 00 00 00 00")});
     }},
    {"StrayConfirmations",
     [] {
         return all({app_hex("C5 00"), app_hex("D3 00"), app_hex("C9 00 3C 01 06")});
     }},
    {"BurstOfResponsesToTheOutstation", [] { return repeat(app_hex("C9 81 00 00 01 02 00 00 01"), 50); }},
    {"ConnectionCutMidFrame",
     [] {
         bytes f = app_frame(kRead);
         f.resize(f.size() / 2);
         return f;
     },
     0, true},
};

void PrintTo(const bad_input& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<bad_input> {};

TEST_P(BadInput, IsSurvivedAndAWellFormedPollIsAnswered) {
    const bad_input& c = GetParam();
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp, kAllPoints)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    if (c.piece > 0) {
        m->config().split_piece = c.piece;
        m->config().piece_gap = std::chrono::milliseconds(2);
    }
    m->send(c.stream());
    if (c.cut) {
        m->close();
        m = attach(r, proto::tcp);
        ASSERT_TRUE(m);
    }
    m->config().split_piece = 0;
    // A pause, so that the poll reaches the daemon in a read of its own, as a master's next request does.
    std::this_thread::sleep_for(kQuiet);
    Response poll = m->exchange(read_class({1, 2, 3, 0}), simtest::kWait);
    EXPECT_EQ(poll.function, RESPONSE);
    EXPECT_EQ(poll.of(1).size() + poll.of(10).size() + poll.of(30).size() + poll.of(20).size(), 16u)
        << to_hex(poll.raw);
    EXPECT_TRUE(r.running()) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(Classes, BadInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<bad_input>& i) {
                             return std::string(i.param.name);
                         });

// A master that never confirms the events of its READs: each READ after the time-out offers them again,
// and once it confirms they are gone.
TEST(BadInputMaster, NeverConfirmingLeavesTheEventsOfferedAndThePollsAnswered) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_CONFIRM_TIMEOUT=2\n"
                                                             "MOD_QELVAR_BIN0_ENABLED=1\n"
                                                             "MOD_QELVAR_BIN0_CLASS=1\n")});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->exchange(read_class({1, 2, 3, 0}), simtest::kWait);  // the state of the start, confirmed or not
    // The change comes after the worker's start fill, which takes the first reading as the state.
    auto reads = [&] {
        std::vector<std::string> rq = r.gpio_requests();
        return std::count(rq.begin(), rq.end(), "read bin0");
    };
    for (auto end = std::chrono::steady_clock::now() + simtest::kWait; reads() < 2;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "bin0 is not read";
        std::this_thread::sleep_for(10ms);
    }
    r.set_gpio("bin0", 1);
    Response first = m->exchange(read_class({1}), simtest::kWait);
    for (auto end = std::chrono::steady_clock::now() + simtest::kWait; first.objects.empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no event of the change";
        std::this_thread::sleep_for(100ms);
        first = m->exchange(read_class({1}), simtest::kWait);
    }
    ASSERT_TRUE(first.con());
    for (int i = 0; i < 3; i++) {
        // No confirmation: after the time-out the same events are offered again.
        std::this_thread::sleep_for(2100ms);
        Response again = m->exchange(read_class({1}), simtest::kWait);
        EXPECT_EQ(again.object_data(), first.object_data()) << to_hex(again.raw);
        ASSERT_TRUE(again.con());
        if (i == 2) m->confirm(again);
    }
    Response after = m->exchange(read_class({1}), simtest::kWait);
    EXPECT_TRUE(after.objects.empty()) << to_hex(after.raw);
    EXPECT_FALSE(after.con());
}

}  // namespace
