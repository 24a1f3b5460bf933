// The independent decoding that system tests rely on: traffic on the router's loopback is captured and
// tshark's DNP3 decoding sees good frames and flags a bad CRC.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/system/sim_fixture.h"

namespace {

using simtest::router;

// REQUEST LINK STATUS from master 1 to outstation 10, and the same with its header CRC broken.
const uint8_t kLinkStatus[] = {0x05, 0x64, 0x05, 0xC9, 0x0A, 0x00, 0x01, 0x00, 0xFE, 0xDA};
const uint8_t kBadCrc[] = {0x05, 0x64, 0x05, 0xC9, 0x0A, 0x00, 0x01, 0x00, 0xFE, 0xDB};

TEST(Capture, DecodesDnp3OnTheRoutersLoopbackAndFlagsBadCrc) {
    SIM_REQUIRE_TOOL("dumpcap");
    SIM_REQUIRE_TOOL("tshark");
    router r;
    SIM_START(r, simtest::start_options{});
    ASSERT_TRUE(r.capture_start("link.pcapng"));

    int s = r.socket_inside(AF_INET, SOCK_DGRAM);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto* f : {kLinkStatus, kBadCrc})
        ASSERT_EQ(sendto(s, f, sizeof kLinkStatus, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(sizeof kLinkStatus));
    close(s);
    ASSERT_TRUE(r.capture_stop());

    std::string pcap = r.state_dir() + "/link.pcapng";
    auto rows = simtest::tshark_fields(pcap, {"dnp3.ctl.prifunc", "dnp3.dst", "dnp3.src"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"9", "10", "1"}));
    EXPECT_EQ(simtest::dnp3_faults(pcap), 1);
}

}  // namespace
