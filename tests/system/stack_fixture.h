// Helpers of the protocol stack and application system tests: the daemon in a router of its own with a
// test master attached over TCP or UDP, the statistics block as a model of expected counters, and the
// independent decoding of the recorded traffic.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "master/master.h"
#include "tests/system/sim_fixture.h"

namespace stacktest {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;
constexpr uint16_t kOutstation = 10;
constexpr uint16_t kMaster = 1;
// How long a test waits to be sure that nothing comes.
constexpr std::chrono::milliseconds kQuiet = 300ms;

enum class proto { tcp, udp };
const char* proto_name(proto p);

// Settings with the outstation at 10 and its master at 1 over p, followed by extra lines.
std::string settings(proto p, const std::string& extra = "");
// The extra lines that enable all sixteen points.
extern const char* const kAllPoints;
// A link frame of the master with no user data: PRM and FCV set, FCB clear.
master::bytes link_frame(uint8_t function, uint16_t destination, uint16_t source);

// Waits until the daemon listens on TCP port 20000 or has bound UDP port 20000, as the router's
// network namespace shows it.
bool wait_bound(simtest::router& r, proto p);

// 127.0.0.1:20000.
sockaddr_in outstation_address();
// An unconnected UDP socket inside the router, bound to an ephemeral loopback port; -1 on failure.
int udp_socket(simtest::router& r);

// A test master from 1 to 10 attached to the daemon: a TCP connection, or a UDP socket of its own
// sending to 127.0.0.1:20000. Null (with a failure recorded) when the socket cannot be had.
std::unique_ptr<master::Master> attach(simtest::router& r, proto p, master::MasterConfig config = {});

// What a standard master does first with an outstation that has restarted: it writes IIN1.7 to 0 (g80v1
// index 7) and confirms the null unsolicited response that the outstation sends after that first
// request. Returns once the daemon has taken the confirmation (failures recorded). The counters of the
// router's statistics block made afterwards start from the block as it is then.
void settle(simtest::router& r, master::Master& m);

// The 24 counters of the statistics block as the test expects them: zero, or the block as settle() left it.
class counters {
  public:
    explicit counters(simtest::router& r);
    // One increment for each counter named (a counter may be named twice).
    void add(std::initializer_list<int> numbers);
    // Waits until the block holds exactly the expected values; on time-out the differences.
    testing::AssertionResult match();

  private:
    simtest::router& r_;
    std::array<uint32_t, 24> want_{};
};

// The fields of the recorded DNP3 packets once the capture is stopped and decoded without a fault;
// nothing (with a failure recorded) otherwise.
std::optional<std::vector<std::vector<std::string>>> decoded(simtest::router& r, const std::string& name,
                                                             const std::vector<std::string>& fields,
                                                             const std::string& filter = "dnp3");
// The application function codes of the recorded packets, in order, as decoded().
std::vector<std::string> decoded_functions(simtest::router& r, const std::string& name);

}  // namespace stacktest
