// A DNP3 master, written apart from the outstation's code: its own CRC, framing, transport and object
// decoding, so that a mistake shared with the outstation cannot hide. The system tests and the
// benchmarks drive the daemon with it, and qelvar-probe is built on it. Errors are exceptions
// (std::runtime_error with a readable message), containers are STL.
//
// Link qelvar_master and compile the callers with exceptions (not with qelvar_flags, whose
// -fno-exceptions would break EXPECT_THROW and skip destructors when a wait throws).
//
// Usage (the caller creates and connects the socket, for example inside the outstation's network
// namespace):
//
//   using namespace master;
//   Master m(fd, {.master = 1, .outstation = 10});
//   Response r = m.exchange(read_class({1, 2, 3, 0}), 2s);   // next SEQ, waits for the response of that SEQ
//   if (r.con()) m.confirm(r);
//   for (const Object& o : r.objects) ...                     // o.group, o.index, o.value, o.flags, o.time
//   Frame f = m.link_exchange(LINK_RESET, 1s);                // f.func() == LINK_ACK
//   Response u = m.wait_unsolicited(5s);  m.confirm(u);
//   m.request(control(DIRECT_OPERATE_NR, {{.index = 0, .code = LATCH_ON}}));
//   EXPECT_FALSE(m.receive(300ms));                           // nothing within 300 ms
//
// Everything the master receives goes into one queue in arrival order: receive() takes the oldest item;
// exchange(), wait_unsolicited() and wait_link() take the first item they look for and leave the others
// queued, so an unsolicited response that overtakes a solicited one is kept for wait_unsolicited().
// Free functions build and parse the wire format without a socket (frames, segments, fragments).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace master {

using bytes = std::vector<uint8_t>;

// "05 64 0A" (spaces optional) to bytes; throws on an odd digit count or a non-hex character.
bytes from_hex(std::string_view text);
// Bytes as upper-case hex pairs separated by spaces.
std::string to_hex(std::span<const uint8_t> data);
bytes concat(std::initializer_list<std::span<const uint8_t>> parts);

// DNP3 CRC-16 (reflected polynomial 0xA6BC, initial 0, complemented), computed bit by bit.
uint16_t crc16(std::span<const uint8_t> data);

// ---- Link layer ----

enum link_function : uint8_t {
    LINK_RESET = 0,  // primary functions
    LINK_TEST = 2,
    LINK_CONFIRMED_DATA = 3,
    LINK_UNCONFIRMED_DATA = 4,
    LINK_REQUEST_STATUS = 9,
    LINK_ACK = 0,  // secondary functions
    LINK_NACK = 1,
    LINK_STATUS = 11,
};

// Control byte: DIR 0x80, PRM 0x40, FCB 0x20, FCV/DFC 0x10, function in the low 4 bits.
uint8_t link_control(bool dir, bool prm, bool fcb, bool fcv, uint8_t function);
// User data cut into blocks of 16 octets, each followed by its CRC (low byte first).
bytes block_user_data(std::span<const uint8_t> data);
// A complete frame: header with its CRC, then the user data blocked. Throws above 250 octets of data.
bytes build_frame(uint8_t control, uint16_t destination, uint16_t source, std::span<const uint8_t> data = {});
// Size on the wire of a frame with this length byte (10 for a header-only frame).
size_t frame_size(uint8_t length);

// A received frame, or a stretch of received bytes that is not one (error not empty).
struct Frame {
    uint8_t length = 0;
    uint8_t control = 0;
    uint16_t destination = 0;
    uint16_t source = 0;
    bytes data;         // user data, block CRCs removed
    bytes raw;          // the bytes exactly as received
    std::string error;  // empty for a good frame; else why raw was rejected

    bool ok() const { return error.empty(); }
    bool dir() const { return control & 0x80; }
    bool prm() const { return control & 0x40; }
    bool fcb() const { return control & 0x20; }
    bool fcv() const { return control & 0x10; }  // DFC in a secondary frame
    uint8_t func() const { return control & 0x0F; }
    bool user_data() const {
        return prm() && (func() == LINK_CONFIRMED_DATA || func() == LINK_UNCONFIRMED_DATA);
    }
};

// Splits a received byte stream into frames and checks every CRC. Bytes before a start pair, a frame
// with a bad header CRC or length byte (its 10 header bytes are dropped) and a frame with a bad block CRC
// (dropped whole, its extent taken from the length byte) come out as error frames.
class FrameParser {
  public:
    void feed(std::span<const uint8_t> data);
    // The next frame or error; nullopt while the bytes fed so far end inside a frame.
    std::optional<Frame> next();
    size_t pending() const { return buffer_.size(); }
    // Takes the bytes of an unfinished frame (a datagram that ended inside one).
    bytes flush();

  private:
    bytes buffer_;
};

// ---- Transport layer ----

// Segments of a fragment, each a transport header (FIN 0x80, FIR 0x40, SEQ) and up to max_payload bytes.
// seq is the SEQ of the first segment and is advanced (mod 64) by one per segment.
std::vector<bytes> segment(std::span<const uint8_t> fragment, uint8_t& seq, size_t max_payload = 249);

// Reassembles the segments of one sender. A FIR restarts; a segment out of sequence or without a fragment
// in progress is an error and abandons the fragment in progress.
class Reassembler {
  public:
    struct Result {
        std::optional<bytes> fragment;  // set when this segment completed a fragment
        std::string error;              // set when the segment was refused
    };
    Result add(std::span<const uint8_t> segment);
    bool in_progress() const { return in_progress_; }

  private:
    bytes fragment_;
    bool in_progress_ = false;
    uint8_t expected_ = 0;
};

// ---- Application layer ----

enum function_code : uint8_t {
    CONFIRM = 0,
    READ = 1,
    WRITE = 2,
    SELECT = 3,
    OPERATE = 4,
    DIRECT_OPERATE = 5,
    DIRECT_OPERATE_NR = 6,
    COLD_RESTART = 13,
    ENABLE_UNSOLICITED = 20,
    DISABLE_UNSOLICITED = 21,
    DELAY_MEASURE = 23,
    RECORD_CURRENT_TIME = 24,
    RESPONSE = 129,
    UNSOLICITED_RESPONSE = 130,
};

// IIN word: IIN1 in bits 0..7, IIN2 in bits 8..15.
namespace iin {
constexpr uint16_t ALL_STATIONS = 0x0001, CLASS_1_EVENTS = 0x0002, CLASS_2_EVENTS = 0x0004,
                   CLASS_3_EVENTS = 0x0008, NEED_TIME = 0x0010, LOCAL_CONTROL = 0x0020,
                   DEVICE_TROUBLE = 0x0040, DEVICE_RESTART = 0x0080, NO_FUNC_CODE_SUPPORT = 0x0100,
                   OBJECT_UNKNOWN = 0x0200, PARAMETER_ERROR = 0x0400, EVENT_BUFFER_OVERFLOW = 0x0800,
                   ALREADY_EXECUTING = 0x1000, CONFIG_CORRUPT = 0x2000;
}

// Control codes and status codes of a control relay output block.
enum crob_code : uint8_t { PULSE_ON = 0x01, PULSE_OFF = 0x02, LATCH_ON = 0x03, LATCH_OFF = 0x04 };
enum control_status : uint8_t {
    STATUS_SUCCESS = 0,
    STATUS_TIMEOUT = 1,
    STATUS_NO_SELECT = 2,
    STATUS_NOT_SUPPORTED = 4,
    STATUS_OUT_OF_RANGE = 12
};

struct Crob {
    uint32_t index = 0;
    uint8_t code = LATCH_ON;
    uint8_t count = 1;
    uint32_t on_ms = 0;
    uint32_t off_ms = 0;
    uint8_t status = 0;
};

// Builds a request fragment: application control (FIR and FIN set, CON, UNS, SEQ), function code, then
// object headers and object bytes in the order given. Converts to bytes.
class Fragment {
  public:
    explicit Fragment(uint8_t function, uint8_t seq = 0);
    Fragment& con(bool on = true);
    Fragment& uns(bool on = true);
    Fragment& fir(bool on);
    Fragment& fin(bool on);
    // Object header with the range field of the qualifier's range code: 0/1/2 start a, stop b (1, 2, 4
    // bytes), 7/8/9 count a (1, 2, 4 bytes), others nothing. Prefixes belong to the objects: add them.
    Fragment& header(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t a = 0, uint32_t b = 0);
    Fragment& u8(uint32_t v);
    Fragment& u16(uint32_t v);
    Fragment& u32(uint32_t v);
    Fragment& u48(uint64_t v);
    Fragment& raw(std::span<const uint8_t> data);
    operator bytes() const { return bytes_; }

  private:
    bytes bytes_;
};

// Request fragments with SEQ 0 (Master::exchange() stamps its own SEQ; with_seq() sets one).
bytes read_class(std::initializer_list<int> classes);  // g60 v(class + 1), qualifier 0x06, in order
bytes read_objects(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t a = 0, uint32_t b = 0);
bytes confirm(uint8_t seq, bool uns);
bytes write_time(uint64_t ms);                // g50v1, qualifier 0x07 count 1
bytes write_time_last_recorded(uint64_t ms);  // g50v3, qualifier 0x07 count 1
bytes write_iin_clear(uint8_t bit = 7);       // g80v1 index bit set to 0 (bit 7: DEVICE_RESTART)
bytes delay_measure();
bytes record_current_time();
bytes enable_unsolicited(std::initializer_list<int> classes);  // g60 v(class + 1), qualifier 0x06
bytes disable_unsolicited(std::initializer_list<int> classes);
// SELECT, OPERATE, DIRECT_OPERATE or DIRECT_OPERATE_NR of g12v1 objects with an index prefix (qualifier
// 0x17 or 0x28): one header of count 1 per CROB, or with one_header a single header of them all.
bytes control(uint8_t function, const std::vector<Crob>& crobs, uint8_t qualifier = 0x28,
              bool one_header = false);
bytes request(uint8_t function, std::span<const uint8_t> objects = {});  // raw object bytes
bytes with_seq(bytes fragment, uint8_t seq);

// One decoded object. Fields that the object does not carry stay 0.
struct Object {
    uint8_t group = 0;
    uint8_t variation = 0;
    uint32_t index = 0;  // from the range, the count (from 0) or the index prefix
    uint8_t flags = 0;   // flag byte as sent (binary objects: state in bit 7); g13: the status byte
    int64_t value = 0;   // binary state 0/1, analog (signed) or counter (unsigned) value, g52 delay
    uint64_t time = 0;   // 48-bit ms time (events, g50, g51) or 16-bit relative time (g2v3)
    uint8_t status = 0;  // control status: g12v1 status byte, g13 bits 0..6
    Crob crob{};         // g12v1 echo
};

struct ObjectHeader {
    uint8_t group = 0, variation = 0, qualifier = 0;
    uint32_t start = 0, stop = 0;  // range qualifiers
    uint32_t count = 0;            // objects under the header
    size_t first = 0;              // position of its first object in Response::objects
    bool decoded = true;           // false: unknown object, last header of the fragment, no bytes after it
};

// A message from the outstation: 4-byte application header (control, function, IIN), then objects.
struct Response {
    uint8_t control = 0;
    uint8_t function = 0;
    uint16_t iin = 0;
    std::vector<ObjectHeader> headers;
    std::vector<Object> objects;
    bytes raw;  // the whole fragment

    bool fir() const { return control & 0x80; }
    bool fin() const { return control & 0x40; }
    bool con() const { return control & 0x20; }
    bool uns() const { return control & 0x10; }
    uint8_t seq() const { return control & 0x0F; }
    bytes object_data() const { return bytes(raw.begin() + 4, raw.end()); }
    std::vector<Object> of(uint8_t group) const;
};

// Decodes a fragment from the outstation. Throws when the header is short, an object header is
// truncated, an object is unknown with bytes after it, or the bytes do not match a header's range/count.
Response parse_response(std::span<const uint8_t> fragment);
// "g2v2 i2 f81 v1 t123456789AB": the object in one line, for test assertions and messages.
std::string describe(const Object& o);

// ---- Master over a socket ----

// A point in time for the waits; converts from a duration measured from now.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    template <class Rep, class Period>
    Deadline(std::chrono::duration<Rep, Period> from_now)
        : at(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now)) {}
    int ms_left() const;  // 0 when passed
};

struct MasterConfig {
    uint16_t master = 1;
    uint16_t outstation = 10;
    bool confirmed_user_data = false;  // requests as CONFIRMED USER DATA with FCB (reset the link first)
    size_t segment_payload = 249;      // fragment bytes per transport segment of a request
    bool merge_frames = false;         // all frames of one request in a single write
    size_t split_piece = 0;            // when above 0, every write is cut into pieces of this size
    std::chrono::milliseconds piece_gap{0};  // pause between pieces, so the outstation reads them apart
    bool nodelay = true;                     // TCP_NODELAY (Nagle off) on a TCP socket
    std::optional<sockaddr_in> udp_peer{};   // destination of an unconnected UDP socket
};

// What receive() yields. On a datagram socket every datagram must hold exactly one frame; one that ends
// inside a frame or holds several is reported as an error (the frames it holds are still queued).
struct Received {
    enum class Kind { frame, fragment, error, closed } kind = Kind::frame;
    Frame frame{};                // frame: a link frame that carries no fragment; error: the bad bytes
    bytes fragment{};             // fragment: the reassembled application fragment
    std::vector<Frame> frames{};  // fragment: the frames that carried it
    std::string error{};          // error: frame or transport error; closed: why

    Response response() const { return parse_response(fragment); }
};
std::string describe(const Received& r);

class Master {
  public:
    // Takes ownership of fd: a connected TCP socket, or a UDP socket (connected, or with udp_peer).
    explicit Master(int fd, MasterConfig config = {});
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    MasterConfig& config() { return config_; }
    int fd() const { return fd_; }
    void close();
    void set_nodelay(bool on);

    // Bytes as given, cut into pieces when the config asks for it.
    void send(std::span<const uint8_t> data);
    // A header-only primary frame to the outstation.
    void send_link(uint8_t function, bool fcb = false, bool fcv = false);
    // RESET (FCB state then 1), TEST (current FCB, then toggled) or REQUEST STATUS; returns the reply.
    Frame link_exchange(uint8_t function, Deadline deadline);

    // The frames that carry a request fragment (transport SEQ and, for confirmed data, FCB advance).
    std::vector<bytes> request_frames(std::span<const uint8_t> fragment);
    // Sends a fragment unchanged (its own SEQ).
    void request(std::span<const uint8_t> fragment);
    // Sends the fragment with the next application SEQ and returns the response (129) with that SEQ.
    Response exchange(std::span<const uint8_t> fragment, Deadline deadline);
    // The next unsolicited response (130).
    Response wait_unsolicited(Deadline deadline);
    // CONFIRM of a response: its SEQ, UNS as in the response.
    void confirm(const Response& r);
    // The next link frame that carries no user data (ACK, NACK, LINK STATUS, ...).
    Frame wait_link(Deadline deadline);

    // The oldest received item; nullopt when nothing arrives before the deadline.
    std::optional<Received> receive(Deadline deadline);
    size_t queued() const { return queue_.size(); }

    uint8_t next_seq();  // application SEQ for the next exchange, 0..15
    bool fcb() const { return fcb_; }
    void set_fcb(bool fcb) { fcb_ = fcb; }
    const sockaddr_in& last_sender() const { return sender_; }  // source of the last UDP datagram

  private:
    template <class Pred>
    Received take(Pred match, Deadline deadline, const char* what);
    bool fill(Deadline deadline);
    void accept_frame(Frame f);
    void write_all(std::span<const uint8_t> data);

    int fd_;
    MasterConfig config_;
    bool stream_ = true;
    bool closed_ = false;
    FrameParser parser_;
    Reassembler reassembler_;
    std::vector<Frame> segment_frames_;
    std::deque<Received> queue_;
    uint8_t app_seq_ = 0;
    uint8_t transport_seq_ = 0;
    bool fcb_ = true;
    sockaddr_in sender_{};
};

}  // namespace master
