// The master over a socket: sending requests and link services, sorting what comes back.
#include "master/master.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace master {

namespace {

// Reads errno, so call it directly after the system call that failed.
std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

int Deadline::ms_left() const {
    // Rounding up turns a remainder of 0.2 ms into 1, so a poll() does not get a zero timeout
    // while time is left. The result is kept from going negative, which poll() would take as no
    // limit, and is capped at 1 << 30 to fit an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

std::string describe(const Received& r) {
    switch (r.kind) {
        case Received::Kind::frame:
            return "link frame " + to_hex(r.frame.raw);
        case Received::Kind::fragment:
            return "fragment " + to_hex(r.fragment);
        case Received::Kind::error:
            return "error (" + r.error + ") " + to_hex(r.frame.raw);
        case Received::Kind::closed:
            return "closed (" + r.error + ")";
    }
    return "";
}

Master::Master(int fd, MasterConfig config) : fd_(fd), config_(std::move(config)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) != 0) throw sys_error("Master: SO_TYPE");
    // Decides for the life of the object whether writes may be partial and whether received bytes
    // form one stream or separate datagrams.
    stream_ = type == SOCK_STREAM;
    set_nodelay(config_.nodelay);
}

Master::~Master() { close(); }

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a descriptor number
// that has since been reused.
void Master::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Master::set_nodelay(bool on) {
    int protocol = 0;
    socklen_t len = sizeof protocol;
    // Sockets that are not TCP are left alone without an error, and config_.nodelay then keeps its
    // value.
    if (getsockopt(fd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return;
    int flag = on;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) != 0) throw sys_error("TCP_NODELAY");
    config_.nodelay = on;
}

void Master::write_all(std::span<const uint8_t> data) {
    if (!stream_) {
        // One datagram per write.
        ssize_t n = config_.udp_peer
                        ? sendto(fd_, data.data(), data.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&*config_.udp_peer), sizeof(sockaddr_in))
                        : ::send(fd_, data.data(), data.size(), 0);
        if (n != static_cast<ssize_t>(data.size())) throw sys_error("Master: send datagram");
        return;
    }
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a broken connection show up as an error here instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sys_error("Master: send");
        // The kernel may accept only part of the data; the loop goes on with the rest.
        data = data.subspan(static_cast<size_t>(n));
    }
}

void Master::send(std::span<const uint8_t> data) {
    // Besides being the plain case, this return keeps a step of 0 out of the loop below, which
    // would never advance.
    if (config_.split_piece == 0) return write_all(data);
    // With split_piece 10, 25 bytes go out as 10, 10 and 5 with a pause before the second and
    // third. On a datagram socket each piece is a datagram of its own.
    for (size_t pos = 0; pos < data.size(); pos += config_.split_piece) {
        if (pos > 0) std::this_thread::sleep_for(config_.piece_gap);
        write_all(data.subspan(pos, std::min(config_.split_piece, data.size() - pos)));
    }
}

void Master::send_link(uint8_t function, bool fcb, bool fcv) {
    send(build_frame(link_control(true, true, fcb, fcv, function), config_.outstation, config_.master));
}

// Shares fcb_ with request_frames(), so tests and confirmed data follow one alternating sequence.
// The bit changes on sending, whether or not a reply arrives. An unsupported function throws
// before anything is sent. The wait also accepts a link frame that was already queued, so take
// earlier ones out first when the reply must belong to this call.
Frame Master::link_exchange(uint8_t function, Deadline deadline) {
    switch (function) {
        case LINK_RESET:
            send_link(LINK_RESET);
            fcb_ = true;
            break;
        case LINK_TEST:
            send_link(LINK_TEST, fcb_, true);
            fcb_ = !fcb_;
            break;
        case LINK_REQUEST_STATUS:
            send_link(LINK_REQUEST_STATUS);
            break;
        default:
            throw std::runtime_error("link_exchange: not a link service " + std::to_string(function));
    }
    return wait_link(deadline);
}

std::vector<bytes> Master::request_frames(std::span<const uint8_t> fragment) {
    std::vector<bytes> frames;
    // segment() advances transport_seq_ through the reference, so building frames uses up sequence
    // numbers even if they are not sent. The default payload of 249 plus the transport header byte
    // just fills the 250 octets that build_frame() accepts.
    for (const bytes& s : segment(fragment, transport_seq_, config_.segment_payload)) {
        uint8_t ctrl = config_.confirmed_user_data
                           ? link_control(true, true, fcb_, true, LINK_CONFIRMED_DATA)
                           : link_control(true, true, false, false, LINK_UNCONFIRMED_DATA);
        // Toggled per frame, not per request: starting from 1, three segments carry 1, 0, 1 and
        // leave fcb_ at 0.
        if (config_.confirmed_user_data) fcb_ = !fcb_;
        frames.push_back(build_frame(ctrl, config_.outstation, config_.master, s));
    }
    return frames;
}

void Master::request(std::span<const uint8_t> fragment) {
    std::vector<bytes> frames = request_frames(fragment);
    // Merged frames pass through send() as one buffer, so split_piece then cuts across frame
    // boundaries; otherwise the cutting starts afresh at each frame.
    if (config_.merge_frames) {
        bytes all;
        for (const bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
        send(all);
    } else {
        for (const bytes& f : frames) send(f);
    }
}

uint8_t Master::next_seq() {
    uint8_t s = app_seq_;
    // The sequence field has four bits, so 15 is followed by 0.
    app_seq_ = (app_seq_ + 1) & 0x0F;
    return s;
}

// The number is used up even when the wait throws, so a late response to this request does not
// match the next exchange. The caller's fragment stays unchanged because a copy is stamped.
Response Master::exchange(std::span<const uint8_t> fragment, Deadline deadline) {
    uint8_t seq = next_seq();
    request(with_seq(bytes(fragment.begin(), fragment.end()), seq));
    // Byte 0 carries the sequence in its low four bits and byte 1 the function code, hence the
    // size check first. Responses with another sequence stay in the queue.
    auto is_response = [seq](const Received& r) {
        return r.kind == Received::Kind::fragment && r.fragment.size() >= 2 && r.fragment[1] == RESPONSE &&
               (r.fragment[0] & 0x0F) == seq;
    };
    return take(is_response, deadline, "response").response();
}

Response Master::wait_unsolicited(Deadline deadline) {
    auto is_unsolicited = [](const Received& r) {
        return r.kind == Received::Kind::fragment && r.fragment.size() >= 2 &&
               r.fragment[1] == UNSOLICITED_RESPONSE;
    };
    return take(is_unsolicited, deadline, "unsolicited response").response();
}

// The namespace prefix is needed because this member hides the free function of the same name.
// Going through request() keeps the SEQ of the response and leaves app_seq_ untouched.
void Master::confirm(const Response& r) { request(master::confirm(r.seq(), r.uns())); }

Frame Master::wait_link(Deadline deadline) {
    return take([](const Received& r) { return r.kind == Received::Kind::frame; }, deadline, "link frame")
        .frame;
}

std::optional<Received> Master::receive(Deadline deadline) {
    // A successful fill() may queue nothing, for instance after half a frame, so the queue is
    // tested again. Errors and closure are returned as items here, whereas take() throws on them.
    while (queue_.empty())
        if (!fill(deadline)) return std::nullopt;
    Received r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

template <class Pred>
Received Master::take(Pred match, Deadline deadline, const char* what) {
    // seen outlives each fill(), so items already passed over are not tested again when new ones
    // arrive behind them.
    for (size_t seen = 0;;) {
        for (; seen < queue_.size(); ++seen) {
            Received& r = queue_[seen];
            // The item is not removed: later waits that reach it throw as well until receive()
            // takes it out. A match queued ahead of it is still returned.
            if (r.kind == Received::Kind::error || r.kind == Received::Kind::closed)
                throw std::runtime_error(std::string("waiting for ") + what + ": " + describe(r));
            if (match(r)) {
                // Moved out before the erase, which would destroy the item r refers to. The others
                // keep their arrival order.
                Received found = std::move(r);
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(seen));
                return found;
            }
        }
        if (!fill(deadline)) {
            std::string text = std::string("no ") + what + " before the deadline";
            for (const Received& r : queue_) text += "; queued: " + describe(r);
            throw std::runtime_error(text);
        }
    }
}

// Waits for bytes until the deadline and queues what they complete. False when nothing came in time.
bool Master::fill(Deadline deadline) {
    // Once the closure has been queued there is nothing more to read, so waits end at once instead
    // of running to their deadline.
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, deadline.ms_left());
    if (ready < 0 && errno != EINTR) throw sys_error("Master: poll");
    if (ready <= 0) return false;
    uint8_t buf[4096];
    socklen_t len = sizeof sender_;
    ssize_t n = stream_ ? recv(fd_, buf, sizeof buf, 0)
                        : recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender_), &len);
    // Counts as progress although nothing was queued; the caller loops and polls again with the
    // time that remains.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // On a stream, end of data and receive errors become a queued item, so whatever arrived
    // earlier can still be taken first. On a datagram socket 0 is just an empty datagram, reported
    // below as holding 0 frames.
    if (n <= 0 && stream_) {
        closed_ = true;
        Received r{Received::Kind::closed};
        r.error =
            n == 0 ? "connection closed by the outstation" : std::string("recv: ") + std::strerror(errno);
        queue_.push_back(std::move(r));
        return true;
    }
    if (n < 0) throw sys_error("Master: recv");
    parser_.feed(std::span(buf, static_cast<size_t>(n)));
    size_t frames = 0;
    // One read can complete several frames or none; an incomplete tail stays in the parser for the
    // next read.
    for (; std::optional<Frame> f = parser_.next(); ++frames) accept_frame(std::move(*f));
    // Error frames count too, so a datagram that yields a single one is not reported twice.
    if (!stream_ && (frames != 1 || parser_.pending() > 0)) {
        Received r{Received::Kind::error};
        r.frame.raw.assign(buf, buf + n);
        r.error = parser_.pending() > 0 ? "datagram ends inside a frame"
                                        : "datagram holds " + std::to_string(frames) + " frames";
        // Without this the unfinished tail would be joined to the start of the next datagram.
        parser_.flush();
        queue_.push_back(std::move(r));
    }
    return true;
}

// Sorts one parsed frame: errors and link frames are queued as they are; user data from the outstation
// goes through reassembly and queues a fragment when its last segment arrives.
void Master::accept_frame(Frame f) {
    if (!f.ok()) {
        Received r{Received::Kind::error, std::move(f)};
        // f has been moved from, so the text is read from its new place.
        r.error = r.frame.error;
        queue_.push_back(std::move(r));
        return;
    }
    // User data from another address is queued as a plain link frame; feeding it to the
    // reassembler would mix its segments into the outstation's fragment.
    if (!f.user_data() || f.source != config_.outstation) {
        queue_.push_back(Received{Received::Kind::frame, std::move(f)});
        return;
    }
    Reassembler::Result result = reassembler_.add(f.data);
    // 0x40 is the FIR bit. A new first segment discards frames collected for an abandoned
    // fragment, so the frames delivered with a fragment are those that carried it.
    if (f.data.empty() || (f.data[0] & 0x40)) segment_frames_.clear();
    // A copy, because the error branch below still needs f.
    segment_frames_.push_back(f);
    if (!result.error.empty()) {
        Received r{Received::Kind::error, std::move(f)};
        r.error = result.error;
        queue_.push_back(std::move(r));
    }
    if (result.fragment) {
        Received r{Received::Kind::fragment};
        r.fragment = std::move(*result.fragment);
        r.frames = std::move(segment_frames_);
        segment_frames_.clear();
        queue_.push_back(std::move(r));
    }
}

}  // namespace master
