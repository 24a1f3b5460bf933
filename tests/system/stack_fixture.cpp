/*
 * Takes a test from a started router to an attached master, then judges the daemon by its
 * statistics block and by the recorded packets. attach() gets a socket inside the router and hands
 * it to a Master. settle() takes both ends past the restart exchange and keeps the block in a map
 * under the router's state directory; a counters object copies its starting values from there when
 * it is made, so it must be made after settle(). The waits for the port and for the counters poll
 * every 10 ms for up to simtest::kWait. Decoding stops the capture first, so it belongs after the
 * traffic.
 */
#include "tests/system/stack_fixture.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace stacktest {

using simtest::router;

// It also names the parameterized tests, where gtest accepts only letters, digits and underscores.
const char* proto_name(proto p) { return p == proto::tcp ? "Tcp" : "Udp"; }

const char* const kAllPoints =
    "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN1_ENABLED=1\nMOD_QELVAR_BIN2_ENABLED=1\nMOD_QELVAR_BIN3_"
    "ENABLED=1\n"
    "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT1_ENABLED=1\nMOD_QELVAR_ANALOG0_ENABLED=1\n"
    "MOD_QELVAR_ANALOG1_ENABLED=1\nMOD_QELVAR_ANALOG2_ENABLED=1\nMOD_QELVAR_ANALOG3_ENABLED=1\n"
    "MOD_QELVAR_ANALOG4_ENABLED=1\nMOD_QELVAR_COUNTER0_ENABLED=1\nMOD_QELVAR_COUNTER1_ENABLED=1\n"
    "MOD_QELVAR_COUNTER2_ENABLED=1\nMOD_QELVAR_COUNTER3_ENABLED=1\nMOD_QELVAR_COUNTER4_ENABLED=1\n";

// Function 9 gives control octet 0xC9: DIR and PRM set, FCB and FCV clear. Both addresses are
// free, so a test can broadcast to 0xFFFF or pose as another station.
master::bytes link_frame(uint8_t function, uint16_t destination, uint16_t source) {
    return master::build_frame(master::link_control(true, true, false, false, function), destination, source);
}

// The port and addresses are written out here and must agree with kPort, kOutstation and kMaster.
// extra must consist of whole lines, each ending in a newline.
std::string settings(proto p, const std::string& extra) {
    return std::string("MOD_QELVAR_PROTOCOL=") + (p == proto::udp ? "1" : "0") +
           "\nMOD_QELVAR_PORT=20000\nMOD_QELVAR_ADDR=10\nMOD_QELVAR_MASTER_ADDR=1\n" + extra;
}

bool wait_bound(router& r, proto p) {
    // A listening TCP socket shows state 0A, a bound UDP socket 07; both with local port 4E20.
    const char* table = p == proto::tcp ? "/proc/net/tcp" : "/proc/net/udp";
    const char* state = p == proto::tcp ? "0A" : "07";
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    for (;;) {
        // The proc tables show the network namespace of the process that reads them, so the
        // reading is done inside the router.
        int rc = r.run_inside([&](int) {
            std::ifstream f(table);
            std::string line;
            while (std::getline(f, line)) {
                std::istringstream cols(line);
                std::string slot, local, remote, st;
                cols >> slot >> local >> remote >> st;
                // The local column looks like "0100007F:4E20", so only its last 5 characters are
                // compared and any address will do. The size test keeps the subtraction from
                // wrapping on a short column. The heading line never matches, and a connected TCP
                // socket on the same port is passed over by its state.
                if (local.size() > 5 && local.compare(local.size() - 5, 5, ":4E20") == 0 && st == state)
                    return 0;
            }
            return 1;
        });
        if (rc == 0) return true;
        // The time is checked after a look at the table, so the table is read at least once.
        if (std::chrono::steady_clock::now() >= end) {
            fprintf(stderr, "the port was not bound in time; %s", r.thread_stacks().c_str());
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

sockaddr_in outstation_address() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udp_socket(router& r) {
    int s = r.socket_inside(AF_INET, SOCK_DGRAM);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 and the kernel picks a free one, so several masters can have sockets
    // in one router.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::unique_ptr<master::Master> attach(router& r, proto p, master::MasterConfig config) {
    // The addresses are set over whatever the caller gave; its other options, such as
    // segment_payload, are kept.
    config.master = kMaster;
    config.outstation = kOutstation;
    int fd = -1;
    if (p == proto::tcp) {
        fd = r.connect_tcp(kPort);
    } else if (wait_bound(r, p)) {
        fd = udp_socket(r);
        // The UDP socket is not connected, so the master has to be told where to send.
        config.udp_peer = outstation_address();
    }
    if (fd < 0) {
        ADD_FAILURE() << "no " << proto_name(p) << " socket to the outstation\n" << r.log_text();
        return nullptr;
    }
    return std::make_unique<master::Master>(fd, config);
}

namespace {

constexpr size_t STAT_SEGMENTS = 17;  // transport segments received

// The statistics block as settle() left it, by the router's state directory.
std::map<std::string, std::array<uint32_t, 24>> settled_blocks;

// Without a readable block all counters are 0. The copy takes 96 bytes, 24 counters of 4 bytes
// each, in the machine's own byte order.
std::array<uint32_t, 24> block_of(router& r) {
    std::array<uint32_t, 24> b{};
    std::optional<simtest::stats_segment> s = r.read_stats();
    if (s) memcpy(b.data(), s->bytes.data(), sizeof b);
    return b;
}

}  // namespace

void settle(router& r, master::Master& m) {
    master::Response w = m.exchange(master::write_iin_clear(7), simtest::kWait);
    EXPECT_EQ(w.iin & master::iin::DEVICE_RESTART, 0) << master::to_hex(w.raw);
    master::Response null = m.wait_unsolicited(simtest::kWait);
    EXPECT_TRUE(null.objects.empty()) << master::to_hex(null.raw);
    // Taken before the confirmation goes out. Taken later, it might already include that segment,
    // and the loop below would wait in vain for another change.
    std::array<uint32_t, 24> before = block_of(r);
    m.confirm(null);
    // The confirmation has passed the transport layer once its segment is counted; the request thread
    // takes it before any later request.
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    std::array<uint32_t, 24> after = block_of(r);
    while (after[STAT_SEGMENTS] == before[STAT_SEGMENTS]) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "the confirmation of the null unsolicited response was not taken";
            break;
        }
        std::this_thread::sleep_for(10ms);
        after = block_of(r);
    }
    // Stored after a time-out too, so later counters start from the last block read.
    settled_blocks[r.state_dir()] = after;
}

counters::counters(router& r) : r_(r) {
    // Without a settle() for this router the expected values stay 0. With one they are a copy, so
    // counters objects do not affect each other.
    auto it = settled_blocks.find(r.state_dir());
    if (it != settled_blocks.end()) want_ = it->second;
}

void counters::add(std::initializer_list<int> numbers) {
    // {0, 0, 3} adds two to counter 0 and one to counter 3. A number outside 0 to 23 makes at()
    // throw, a negative one too, since the cast turns it into a huge index.
    for (int n : numbers) ++want_.at(static_cast<size_t>(n));
}

// The values are totals since the starting block, not since the last match. A counter that has
// gone past its expected value cannot come back, so that case fails only when the time is up, with
// the differences from the last block read.
testing::AssertionResult counters::match() {
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    std::array<uint32_t, 24> got{};
    for (;;) {
        std::optional<simtest::stats_segment> s = r_.read_stats();
        if (s) {
            memcpy(got.data(), s->bytes.data(), sizeof got);
            if (got == want_) return testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    testing::AssertionResult fail = testing::AssertionFailure();
    fail << "statistics counters differ:";
    for (size_t n = 0; n < got.size(); ++n)
        if (got[n] != want_[n]) fail << " [" << n << "] " << got[n] << " (expected " << want_[n] << ")";
    return fail;
}

std::optional<std::vector<std::vector<std::string>>> decoded(router& r, const std::string& name,
                                                             const std::vector<std::string>& fields,
                                                             const std::string& filter) {
    if (!r.capture_stop()) {
        ADD_FAILURE() << "the capture " << name << " did not end cleanly";
        return std::nullopt;
    }
    std::string pcap = r.state_dir() + "/" + name;
    int faults = simtest::dnp3_faults(pcap);
    if (faults != 0) {
        ADD_FAILURE() << pcap << ": " << faults << " packets that do not decode as good DNP3";
        return std::nullopt;
    }
    auto rows = simtest::tshark_fields(pcap, fields, filter);
    // No packet passing the filter is not a failure: rows is then present but empty.
    if (!rows) ADD_FAILURE() << "tshark cannot read " << pcap;
    return rows;
}

std::vector<std::string> decoded_functions(router& r, const std::string& name) {
    std::vector<std::string> v;
    // The field is also the filter, so packets without an application function, such as bare link
    // frames, give no row. After a failure the list is empty.
    auto rows = decoded(r, name, {"dnp3.al.func"}, "dnp3.al.func");
    if (rows)
        for (const auto& row : *rows) v.push_back(row[0]);
    return v;
}

}  // namespace stacktest
