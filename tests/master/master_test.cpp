// The Master class against a scripted peer on the other end of a socket: what it sends, and how it sorts
// what it receives. The peer's replies are written before the master waits, so no thread is needed.
#include "master/master.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace master;
using namespace std::chrono_literals;

namespace {

// The outstation's side: reads the master's frames and writes scripted bytes.
struct Peer {
    // The peer owns this descriptor; -1 means nothing is left to close. A test that closes it
    // early must set it back to -1, or the destructor would close the same number twice.
    int fd = -1;
    FrameParser parser{};

    ~Peer() {
        if (fd >= 0) close(fd);
    }
    void write(const bytes& data) const {
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    }
    // One read (one datagram on a datagram socket), or empty after 1 s.
    bytes read_once() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return {};
        uint8_t buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    // Empties the parser before reading, so bytes that a test has fed to it by hand count too. The
    // result can hold more than count frames, and fewer when a read comes back empty, so callers
    // check the size before indexing.
    std::vector<Frame> frames(size_t count) {
        std::vector<Frame> out;
        while (out.size() < count) {
            while (auto f = parser.next()) out.push_back(*f);
            if (out.size() >= count) break;
            bytes b = read_once();
            if (b.empty()) break;
            parser.feed(b);
        }
        return out;
    }
};

// A user data frame from outstation 10 to master 1 carrying the given transport segments' fragment.
bytes outstation_frames(const bytes& fragment, uint8_t transport_seq, size_t payload = 249) {
    bytes out;
    // segment() advances the local copy of the SEQ, so the caller works out where a following
    // fragment starts: a short one sent at 20 uses one segment, and the next begins at 21.
    for (const bytes& s : segment(fragment, transport_seq, payload)) {
        // 0x44 is PRM 0x40 with function 4, unconfirmed user data; DIR stays clear for the
        // outstation's side.
        bytes f = build_frame(0x44, 1, 10, s);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::pair<int, int> pair_of(int type) {
    int fds[2];
    // A fatal assertion cannot be used in a function that returns a value. The first descriptor
    // goes to a Master, which closes it, the second to a Peer.
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    return {fds[0], fds[1]};
}

TEST(Master, ExchangeOverTcpKeepsAnOvertakingUnsolicitedResponse) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel pick a free one, which getsockname() then reads back into
    // addr for the connect below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection before accept() runs, so one thread can play
    // both ends.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Peer peer{accept(listener, nullptr, nullptr)};
    close(listener);

    Master m(client);
    int nodelay = 0;
    len = sizeof nodelay;
    getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);

    // Unsolicited response SEQ 1, then the response to SEQ 0 in three segments, all in one write.
    bytes response = from_hex("E0 81 02 00 02 02 17 01 00 81 AB 89 67 45 23 01");
    // The 16 response bytes at 6 a segment make 6, 6 and 4, with transport SEQ 21 to 23 after the
    // unsolicited fragment's 20.
    peer.write(concat({outstation_frames(from_hex("F1 82 00 00"), 20), outstation_frames(response, 21, 6)}));

    // The first exchange stamps SEQ 0, which matches E0 (FIR, FIN, CON, SEQ 0). The F1 fragment
    // ahead of it must stay queued for wait_unsolicited().
    Response r = m.exchange(read_class({1}), 2s);
    EXPECT_EQ(r.raw, response);
    EXPECT_TRUE(r.con());
    EXPECT_EQ(r.iin, iin::CLASS_1_EVENTS);
    ASSERT_EQ(r.objects.size(), 1u);
    EXPECT_EQ(describe(r.objects[0]), "g2v2 i0 f81 v1 t123456789AB");

    auto sent = peer.frames(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].ok());
    // The length byte 0B is 11: the control octet, two addresses of 2 octets and 6 octets of user
    // data.
    EXPECT_EQ(to_hex(std::span(sent[0].raw).first(10)), "05 64 0B C4 0A 00 01 00 AC D1");
    EXPECT_EQ(to_hex(sent[0].data), "C0 C0 01 3C 02 06");  // transport SEQ 0, application SEQ 0

    Response u = m.wait_unsolicited(1s);
    EXPECT_EQ(u.function, UNSOLICITED_RESPONSE);
    EXPECT_EQ(u.seq(), 1);
    m.confirm(u);
    m.confirm(r);
    auto confirms = peer.frames(2);
    ASSERT_EQ(confirms.size(), 2u);
    EXPECT_EQ(to_hex(confirms[0].data), "C1 D1 00");  // transport SEQ 1 follows the request's 0
    EXPECT_EQ(to_hex(confirms[1].data), "C2 C0 00");
    EXPECT_EQ(m.queued(), 0u);

    m.set_nodelay(false);
    getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 0);
}

TEST(Master, LinkServicesAndConfirmedUserDataToggleTheFcb) {
    auto [a, b] = pair_of(SOCK_STREAM);
    Peer peer{b};
    Master m(a, {.master = 3, .outstation = 0x0400, .confirmed_user_data = true});
    bytes ack = build_frame(link_control(false, false, false, false, LINK_ACK), 3, 0x0400);
    // One reply for each link_exchange() below, in the order they are taken. No ACK is scripted
    // for the two confirmed requests, since request() sends without waiting for one.
    peer.write(
        concat({ack, ack, build_frame(link_control(false, false, false, false, LINK_STATUS), 3, 0x0400)}));

    EXPECT_EQ(m.link_exchange(LINK_RESET, 1s).func(), LINK_ACK);
    EXPECT_EQ(m.link_exchange(LINK_TEST, 1s).func(), LINK_ACK);
    EXPECT_EQ(m.link_exchange(LINK_REQUEST_STATUS, 1s).func(), LINK_STATUS);
    m.request(read_class({0}));
    m.request(read_class({0}));

    auto sent = peer.frames(5);
    ASSERT_EQ(sent.size(), 5u);
    std::vector<uint8_t> controls;
    for (const Frame& f : sent) {
        EXPECT_EQ(f.destination, 0x0400);
        EXPECT_EQ(f.source, 3);
        controls.push_back(f.control);
    }
    // RESET, TEST with FCB 1, REQUEST STATUS, then confirmed data with FCB 0 and 1.
    EXPECT_EQ(to_hex(controls), "C0 F2 C9 D3 F3");
}

TEST(Master, SplitAndMergedWritesOnDatagrams) {
    // A datagram pair keeps write boundaries, so one read_once() shows one write of the master.
    auto [a, b] = pair_of(SOCK_DGRAM);
    Peer peer{b};
    Master m(a, {.segment_payload = 3, .split_piece = 8});
    // At 3 payload bytes a segment the 5 bytes split into 3 and 2; a frame adds 10 header octets,
    // the transport octet and a 2-octet block CRC.
    m.request(from_hex("C0 01 3C 01 06"));  // two segments: frames of 16 and 15 bytes
    std::vector<size_t> sizes;
    for (bytes d = peer.read_once(); !d.empty(); d = peer.read_once()) {
        sizes.push_back(d.size());
        peer.parser.feed(d);
        // Leaving here skips the loop's next read, which would wait a full second.
        if (sizes.size() == 4) break;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 8, 7}));
    auto frames = peer.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(to_hex(frames[0].data), "40 C0 01 3C");
    EXPECT_EQ(to_hex(frames[1].data), "81 01 06");

    m.config().split_piece = 0;
    m.config().merge_frames = true;
    m.request(from_hex("C1 01 3C 01 06"));
    bytes merged = peer.read_once();
    EXPECT_EQ(merged.size(), 16u + 15u);
    peer.parser.feed(merged);
    auto again = peer.frames(2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].data[0], 0x42);  // FIR, transport SEQ 2
    EXPECT_EQ(again[1].data[0], 0x83);
}

TEST(Master, UnconnectedUdpSendsToThePeerAndRecordsTheSender) {
    auto bound = [] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return std::pair{fd, addr};
    };
    auto [outstation_fd, outstation_addr] = bound();
    auto [master_fd, master_addr] = bound();
    Peer peer{outstation_fd};
    Master m(master_fd, {.udp_peer = outstation_addr});
    m.send_link(LINK_REQUEST_STATUS);
    EXPECT_EQ(to_hex(peer.read_once()), to_hex(build_frame(0xC9, 10, 1)));

    bytes status = build_frame(link_control(false, false, false, false, LINK_STATUS), 1, 10);
    ASSERT_EQ(sendto(outstation_fd, status.data(), status.size(), 0,
                     reinterpret_cast<sockaddr*>(&master_addr), sizeof master_addr),
              ssize_t(status.size()));
    EXPECT_EQ(m.wait_link(1s).func(), LINK_STATUS);
    EXPECT_EQ(m.last_sender().sin_port, outstation_addr.sin_port);

    // Each frame must travel in a datagram of its own.
    auto datagram = [&](const bytes& d) {
        ASSERT_EQ(sendto(outstation_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&master_addr),
                         sizeof master_addr),
                  ssize_t(d.size()));
    };
    datagram(concat({status, status}));
    // Six bytes break off inside the header. The whole frame sent after them must still parse, so
    // the leftover may not be joined to the next datagram.
    datagram(bytes(status.begin(), status.begin() + 6));
    datagram(status);
    std::vector<std::string> got;
    while (auto r = m.receive(500ms)) got.push_back(r->kind == Received::Kind::error ? r->error : "frame");
    EXPECT_EQ(got, (std::vector<std::string>{"frame", "frame", "datagram holds 2 frames",
                                             "datagram ends inside a frame", "frame"}));
}

TEST(Master, ReceiveReportsErrorsTimeoutsAndClosing) {
    auto [a, b] = pair_of(SOCK_STREAM);
    Peer peer{b};
    Master m(a);

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.receive(150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_THROW(m.exchange(read_class({0}), 100ms), std::runtime_error);  // nothing answers

    // A frame from another station is handed out as a link frame, not reassembled.
    bytes routed = build_frame(0x44, 1, 77, from_hex("C0 C0 81 00 00"));
    bytes bad = build_frame(0x00, 1, 10);
    bad[8] ^= 0xFF;
    peer.write(concat({routed, outstation_frames(from_hex("C3 81 00 00"), 0, 2)}));
    auto first = m.receive(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Received::Kind::frame);
    EXPECT_EQ(first->frame.raw, routed);
    auto second = m.receive(1s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Received::Kind::fragment);
    EXPECT_EQ(second->frames.size(), 2u);
    EXPECT_EQ(second->response().seq(), 3);

    // A transport gap and a bad CRC stop the waits with the reason.
    peer.write(concat(
        {build_frame(0x44, 1, 10, from_hex("45 C0 81")), build_frame(0x44, 1, 10, from_hex("87 00"))}));
    // 45 opens a fragment with FIR at SEQ 5, and 87 brings FIN with SEQ 7, which the reassembler
    // refuses. The catch is there to check the message as well.
    try {
        m.wait_unsolicited(1s);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("segment SEQ 7, expected 6"), std::string::npos) << e.what();
    }
    // wait_unsolicited() left the error queued. Unless it is taken out, the receive() after the
    // CRC check would return it instead.
    ASSERT_TRUE(m.receive(1s));  // the error item itself
    peer.write(bad);
    EXPECT_THROW(m.wait_link(1s), std::runtime_error);
    EXPECT_EQ(m.receive(1s)->error, "bad header CRC");

    close(peer.fd);
    peer.fd = -1;
    auto closed = m.receive(1s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, Received::Kind::closed);
    // Closing is handed out as one item; a later receive() yields nothing.
    EXPECT_FALSE(m.receive(100ms));
}

}  // namespace
