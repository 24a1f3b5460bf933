// Transport segments of the master: cutting a request, reassembling a response.
#include <stdexcept>

#include "master/master.h"

namespace master {

std::vector<bytes> segment(std::span<const uint8_t> fragment, uint8_t& seq, size_t max_payload) {
    if (max_payload == 0) throw std::runtime_error("segment: payload size 0");
    std::vector<bytes> out;
    size_t pos = 0;
    do {
        size_t n = std::min(max_payload, fragment.size() - pos);
        bool fir = pos == 0;
        bool fin = pos + n == fragment.size();
        bytes s{static_cast<uint8_t>(fin << 7 | fir << 6 | (seq & 0x3F))};
        s.insert(s.end(), fragment.begin() + pos, fragment.begin() + pos + n);
        out.push_back(std::move(s));
        seq = (seq + 1) & 0x3F;
        pos += n;
    } while (pos < fragment.size());
    return out;
}

Reassembler::Result Reassembler::add(std::span<const uint8_t> segment) {
    Result r;
    if (segment.empty()) {
        r.error = "empty segment";
        return r;
    }
    uint8_t header = segment[0];
    bool fin = header & 0x80, fir = header & 0x40;
    uint8_t seq = header & 0x3F;
    auto payload = segment.subspan(1);
    if (fir) {
        if (in_progress_) r.error = "FIR segment interrupts a fragment in progress";
        fragment_.assign(payload.begin(), payload.end());
    } else if (!in_progress_) {
        r.error = "segment without FIR and no fragment in progress";
        return r;
    } else if (seq != expected_) {
        r.error = "segment SEQ " + std::to_string(seq) + ", expected " + std::to_string(expected_);
        in_progress_ = false;
        return r;
    } else {
        fragment_.insert(fragment_.end(), payload.begin(), payload.end());
    }
    in_progress_ = !fin;
    expected_ = (seq + 1) & 0x3F;
    if (fin) r.fragment = std::move(fragment_);
    return r;
}

}  // namespace master
