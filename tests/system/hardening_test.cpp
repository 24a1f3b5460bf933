// The daemon under bursts, junk and strangers: nothing a master sends back to back is lost, no stranger
// takes the reply address or keeps the master out, and nothing from outside floods the log.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <thread>

#include "tests/system/stack_util.h"

namespace {

using namespace testmaster;
using namespace stacktest;
using simtest::router;
using std::chrono::steady_clock;

bytes link_frame(uint8_t function, uint16_t destination, uint16_t source) {
    return build_frame(link_control(true, true, false, false, function), destination, source);
}

// 1000 REQUEST LINK STATUS frames in one TCP send: 1000 replies, each counted.
TEST(Bursts, ThousandLinkRequestsInOneSendGetThousandReplies) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    constexpr int kFrames = 1000;
    bytes burst;
    const bytes one = link_frame(LINK_REQUEST_STATUS, kOutstation, kMaster);
    for (int i = 0; i < kFrames; ++i) burst.insert(burst.end(), one.begin(), one.end());
    m->send(burst);
    for (int i = 0; i < kFrames; ++i) {
        Frame f = m->wait_link(simtest::kWait);
        ASSERT_EQ(f.control, LINK_STATUS) << "reply " << i << " " << to_hex(f.raw) << "\n" << r.log_text();
    }
    std::optional<Received> extra = m->receive(kQuiet);
    EXPECT_FALSE(extra) << describe(*extra);
    auto s = r.read_stats();
    ASSERT_TRUE(s);
    uint32_t sent = 0;
    memcpy(&sent, s->bytes.data() + 4 * 14, 4);
    EXPECT_EQ(sent, uint32_t(kFrames)) << "LINK STATUS sent";
    for (const simtest::log_line& l : r.logs()) EXPECT_EQ(l.text.find("cannot write fifo"), std::string::npos) << l.text;
}

// 200 READs sent back to back, without waiting for their responses: 200 responses, in order.
TEST(Bursts, TwoHundredReadsBackToBackGetTwoHundredResponses) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    auto m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    constexpr int kReads = 200;
    bytes burst;
    for (int i = 0; i < kReads; ++i)
        for (const bytes& f : m->request_frames(with_seq(read_class({0}), uint8_t(i % 16))))
            burst.insert(burst.end(), f.begin(), f.end());
    m->send(burst);
    for (int i = 0; i < kReads; ++i) {
        std::optional<Received> got = m->receive(simtest::kWait);
        ASSERT_TRUE(got) << "response " << i << "\n" << r.log_text();
        ASSERT_EQ(got->kind, Received::Kind::fragment) << describe(*got);
        Response resp = got->response();
        EXPECT_EQ(resp.function, RESPONSE);
        EXPECT_EQ(resp.seq(), i % 16) << "response " << i;
    }
    for (const simtest::log_line& l : r.logs()) EXPECT_EQ(l.text.find("cannot write fifo"), std::string::npos) << l.text;
}

}  // namespace
