// Hex helpers, CRC, link frames and the stream parser of the master.
#include <stdexcept>
#include <utility>

#include "master/master.h"

namespace master {

// high holds the first digit of a pair, or -1 when none is waiting. Whitespace is skipped even
// between the two digits of a byte, so "0 5" and "05" both give 0x05. Empty text gives an empty
// result.
bytes from_hex(std::string_view text) {
    bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::runtime_error("from_hex: bad character '" + std::string(1, c) + "'");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit still waiting here has no partner: "05 6" stops with high at 6 and throws instead of
    // dropping it.
    if (high >= 0) throw std::runtime_error("from_hex: odd number of digits");
    return out;
}

std::string to_hex(std::span<const uint8_t> data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : data) {
        // The separator goes before every byte but the first, so there is no trailing space and
        // empty input gives an empty string.
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bits are consumed lowest first, so the register shifts right and the polynomial is applied when
// a 1 falls out. Empty input leaves the register at 0 and returns 0xFFFF after the complement.
uint16_t crc16(std::span<const uint8_t> data) {
    uint16_t reg = 0;
    for (uint8_t b : data) {
        reg ^= b;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xA6BC : reg >> 1;
    }
    return static_cast<uint16_t>(~reg);
}

namespace {

void put_crc(bytes& out, std::span<const uint8_t> covered) {
    uint16_t crc = crc16(covered);
    out.push_back(crc & 0xFF);
    out.push_back(crc >> 8);
}

// crc must point to two readable bytes, low byte first, the order in which put_crc() writes them.
bool crc_matches(std::span<const uint8_t> covered, const uint8_t* crc) {
    return crc16(covered) == (crc[0] | crc[1] << 8);
}

// Drops the first n buffered bytes and returns them as an error frame.
Frame error_frame(bytes& buffer, size_t n, std::string why) {
    Frame f;
    f.raw.assign(buffer.begin(), buffer.begin() + n);
    f.error = std::move(why);
    buffer.erase(buffer.begin(), buffer.begin() + n);
    return f;
}

}  // namespace

// Each flag becomes 0 or 1 and is shifted to its bit; the mask keeps an oversized function out of
// the flag bits. All four flags with function 3 give 0xF3.
uint8_t link_control(bool dir, bool prm, bool fcb, bool fcv, uint8_t function) {
    return static_cast<uint8_t>(dir << 7 | prm << 6 | fcb << 5 | fcv << 4 | (function & 0x0F));
}

bytes block_user_data(std::span<const uint8_t> data) {
    bytes out;
    for (size_t pos = 0; pos < data.size(); pos += 16) {
        // The last block may be shorter: 20 octets become blocks of 16 and 4, each with its own
        // CRC, 24 bytes in all. Empty data yields no block and no CRC.
        auto block = data.subspan(pos, std::min<size_t>(16, data.size() - pos));
        out.insert(out.end(), block.begin(), block.end());
        put_crc(out, block);
    }
    return out;
}

bytes build_frame(uint8_t control, uint16_t destination, uint16_t source, std::span<const uint8_t> data) {
    // The length byte counts control, addresses and user data: 250 data octets at most.
    if (data.size() > 250) throw std::runtime_error("build_frame: more than 250 octets of user data");
    bytes out{0x05,
              0x64,
              static_cast<uint8_t>(5 + data.size()),
              control,
              static_cast<uint8_t>(destination & 0xFF),
              static_cast<uint8_t>(destination >> 8),
              static_cast<uint8_t>(source & 0xFF),
              static_cast<uint8_t>(source >> 8)};
    // out is both the source and the target. This works because put_crc() finishes the CRC over
    // the 8 header bytes before it appends, so a reallocation cannot disturb the covered span.
    put_crc(out, out);
    bytes blocked = block_user_data(data);
    out.insert(out.end(), blocked.begin(), blocked.end());
    return out;
}

// Adding 15 before dividing rounds the block count up. Length 21 means 16 octets in one block, 28
// bytes in all; length 22 means 17 octets in two blocks, 31 bytes; the maximum 255 gives 292.
size_t frame_size(uint8_t length) {
    if (length <= 5) return 10;
    size_t octets = length - 5u;
    return 10 + octets + 2 * ((octets + 15) / 16);
}

void FrameParser::feed(std::span<const uint8_t> data) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

bytes FrameParser::flush() { return std::exchange(buffer_, {}); }

std::optional<Frame> FrameParser::next() {
    if (buffer_.empty()) return std::nullopt;
    // Bytes before the next start pair (a lone trailing 0x05 may be the start of one).
    size_t start = 0;
    while (start < buffer_.size() &&
           !(buffer_[start] == 0x05 && (start + 1 == buffer_.size() || buffer_[start + 1] == 0x64)))
        ++start;
    if (start > 0) return error_frame(buffer_, start, "bytes without start bytes");
    if (buffer_.size() < 10) return std::nullopt;

    std::span<const uint8_t> header(buffer_.data(), 10);
    // The header is verified before its length byte is used, so a damaged length cannot make the
    // parser wait for bytes that never come. Only these 10 bytes are dropped, and the next call
    // searches for a start pair right after them.
    if (!crc_matches(header.first(8), &buffer_[8])) return error_frame(buffer_, 10, "bad header CRC");
    if (buffer_[2] < 5) return error_frame(buffer_, 10, "length byte below 5");
    size_t size = frame_size(buffer_[2]);
    // Nothing has been removed yet, so a later call with more bytes starts again from the same
    // header.
    if (buffer_.size() < size) return std::nullopt;

    Frame f;
    f.length = buffer_[2];
    f.control = buffer_[3];
    f.destination = static_cast<uint16_t>(buffer_[4] | buffer_[5] << 8);
    f.source = static_cast<uint16_t>(buffer_[6] | buffer_[7] << 8);
    for (size_t pos = 10, block = 0; pos < size; ++block) {
        // What remains, less the 2 CRC bytes, bounds the block. With 20 octets size is 34: at pos
        // 10 n is 16, at pos 28 n is 4, and pos then reaches 34 and ends the loop.
        size_t n = std::min<size_t>(16, size - pos - 2);
        std::span<const uint8_t> octets(&buffer_[pos], n);
        if (!crc_matches(octets, &buffer_[pos + n]))
            return error_frame(buffer_, size, "bad CRC of user data block " + std::to_string(block));
        f.data.insert(f.data.end(), octets.begin(), octets.end());
        pos += n + 2;
    }
    f.raw.assign(buffer_.begin(), buffer_.begin() + size);
    buffer_.erase(buffer_.begin(), buffer_.begin() + size);
    return f;
}

}  // namespace master
