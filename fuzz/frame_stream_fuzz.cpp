// Drives FrameDecoder directly, as the frame stream's receive loop does (reads of the size it asks
// for, cut shorter by the transport, then events until it needs more), with random bytes, frames
// whole or damaged, error packets, RESET_CONFIRM, large frames and resets from outside, some of
// them landing while a read is pending. Checks, after every event, that the bytes it consumed
// re-encode to what the event says they were, that its state follows the event, and that memory
// stays bounded by the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "link/crc32.hpp"
#include "link/frame_decoder.hpp"
#include "link/message_stream.hpp"

namespace {

using namespace ns;
using fuzz::require;
using Kind = FrameDecoder::Kind;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

class Rig {
public:
    Rig(std::size_t max, bool crc, std::size_t chunk) : d_(max, crc), max_(max), crc_(crc), chunk_(chunk) {
        wire_.reserve(512);
    }

    // Delivers bytes in reads as the receive loop would, processing after each one. The transport
    // hands over at most `chunk` bytes a read (at least `least`) for the first kShortReads reads of
    // each piece, then whatever is asked: boundaries matter near a unit's start, and a long tail of
    // tiny reads would only slow every run down.
    void receive(const std::uint8_t* data, std::size_t size, std::size_t least = 1) {
        constexpr std::size_t kShortReads = 32;
        for (std::size_t reads = 0; size > 0; ++reads) {
            const std::size_t n = d_.read_size();
            std::uint8_t* into = d_.prepare(n);
            const std::size_t most = reads < kShortReads ? std::max(chunk_, least) : n;
            const std::size_t k = std::min({n, most, size});
            std::memcpy(into, data, k);
            commit(data, k);
            data += k;
            size -= k;
        }
    }
    void receive(const Bytes& b, std::size_t least = 1) { receive(b.data(), b.size(), least); }

    // The stream's reset, landing while a read is writing into the buffer when `during` is given.
    void reset(const Bytes& during) {
        if (during.empty()) {
            d_.enter_protocol_mode();
            mark_unit();
            require(clean_protocol(), "reset did not empty the buffer and enter protocol mode");
            return;
        }
        const std::size_t n = d_.read_size();
        std::uint8_t* into = d_.prepare(n);
        d_.enter_protocol_mode();
        mark_unit();
        require(clean_protocol(), "reset did not empty the buffer and enter protocol mode");
        const std::size_t k = std::min({n, chunk_, during.size()});
        std::memcpy(into, during.data(), k);
        commit(during.data(), k);
    }

    bool clean() const { return !d_.protocol_mode() && d_.buffered() == 0 && !d_.expected_length(); }
    bool clean_protocol() const { return d_.protocol_mode() && d_.buffered() == 0; }
    std::size_t frames() const { return frames_; }

private:
    void commit(const std::uint8_t* data, std::size_t k) {
        d_.commit(k);
        wire_.insert(wire_.end(), data, data + k);
        process();
    }

    // Bytes of wire_ the decoder has consumed or dropped.
    std::size_t gone() const { return wire_.size() - d_.buffered(); }
    // A new unit starts where the decoder stands: what came before is settled and forgotten.
    void mark_unit() { wire_.erase(wire_.begin(), wire_.begin() + std::ptrdiff_t(gone())); }
    const std::uint8_t* unit() const { return wire_.data(); }
    std::size_t unit_size() const { return gone(); }

    void process() {
        for (;;) {
            const bool was_protocol = d_.protocol_mode();
            const std::size_t available = wire_.size();
            FrameDecoder::Event e = d_.next();
            if (e.kind == Kind::need_more) break;
            check(e, was_protocol, available);
            react(e);
            mark_unit();
        }
        require(d_.next().kind == Kind::need_more, "events after need_more without new bytes");
        require(d_.buffered() <= max_, "buffer above max_buffer_size after processing");
        require(!(d_.protocol_mode() && d_.expected_length()), "expected_length set in protocol mode");
        const std::size_t bound = 2 * (max_ + ReceiveBuffer::read_size(max_ + 4)) + ReceiveBuffer::kReadSize;
        require(d_.capacity() <= bound, "buffer storage beyond the bound the limit sets");
    }

    // The consumed bytes must be exactly what the event reports.
    void check(const FrameDecoder::Event& e, bool was_protocol, std::size_t available) {
        const std::size_t header = crc_ ? 8 : 4;
        const bool emptied = d_.buffered() == 0 && !d_.expected_length();
        switch (e.kind) {
            case Kind::need_more:
                break;
            case Kind::frame: {
                require(!was_protocol && !d_.protocol_mode() && !d_.expected_length(),
                        "frame outside normal mode");
                const std::size_t length = e.payload.size();
                require(unit_size() == header + length + (crc_ ? 4 : 0),
                        "frame size differs from bytes consumed");
                require(!(length == 5 && le32(e.payload.data()) == FrameDecoder::kErrorHeader),
                        "error packet delivered");
                require(le32(unit()) == length, "length header");
                require(length == 0 || std::memcmp(unit() + header, e.payload.data(), length) == 0,
                        "payload bytes");
                if (crc_) {
                    require(le32(unit() + 4) == crc32(unit(), 4), "frame accepted with a bad length CRC");
                    require(e.received == le32(unit() + header + length), "payload CRC received");
                    require(e.calculated == crc32(e.payload.data(), length), "payload CRC calculated");
                    require(e.crc_failed == (e.received != e.calculated), "payload CRC verdict");
                }
                if (!e.crc_failed) {
                    const Bytes again = FrameEncoder::frame(e.payload, crc_);
                    require(
                        again.size() == unit_size() && std::memcmp(again.data(), unit(), again.size()) == 0,
                        "re-encoding differs");
                }
                ++frames_;
                break;
            }
            case Kind::error_packet:
                require(!was_protocol && !d_.protocol_mode() && emptied, "state after an error packet");
                require(available >= header + 5 && le32(unit()) == 5 &&
                            le32(unit() + header) == FrameDecoder::kErrorHeader &&
                            unit()[header + 4] == e.code,
                        "error packet bytes");
                break;
            case Kind::reset_confirmed: {
                require(was_protocol && !d_.protocol_mode() && emptied, "state after RESET_CONFIRM");
                require(available >= 8 && le32(unit()) == FrameDecoder::kProtocolHeader, "protocol header");
                const std::size_t n = le32(unit() + 4);
                require(n >= 13 && n <= FrameDecoder::kMaxProtocolMessage && available >= 8 + n,
                        "RESET_CONFIRM length");
                require(
                    std::string_view(reinterpret_cast<const char*>(unit() + 8), n).find("RESET_CONFIRM") !=
                        std::string_view::npos,
                    "RESET_CONFIRM text");
                break;
            }
            case Kind::protocol_ignored:
                require(was_protocol && d_.protocol_mode(), "protocol message outside protocol mode");
                require(unit_size() >= 8 && le32(unit()) == FrameDecoder::kProtocolHeader &&
                            unit_size() == 8 + std::size_t(le32(unit() + 4)),
                        "ignored protocol message bytes");
                break;
            case Kind::non_protocol_dropped:
                require(was_protocol && d_.protocol_mode() && emptied, "state after dropping");
                require(available >= 8 && le32(unit()) != FrameDecoder::kProtocolHeader,
                        "dropped a protocol message");
                break;
            case Kind::buffer_overflow:
                require(e.size > max_ && d_.protocol_mode() && emptied, "overflow");
                break;
            case Kind::length_crc_failed:
                require(crc_ && !was_protocol && d_.protocol_mode() && emptied,
                        "state after a damaged header");
                require(available >= 8 && e.received == le32(unit() + 4) &&
                            e.calculated == crc32(unit(), 4) && e.received != e.calculated,
                        "length CRC report");
                break;
            case Kind::invalid_length:
                require(!was_protocol && d_.protocol_mode() && emptied, "state after an invalid length");
                require(e.size > max_ && available >= header && e.size == le32(unit()),
                        "invalid length report");
                break;
        }
    }

    // What the stream does besides printing and writing: its reset, and normal mode again once an
    // error packet has been answered.
    void react(const FrameDecoder::Event& e) {
        if (e.kind == Kind::error_packet) {
            d_.enter_protocol_mode();
            d_.leave_protocol_mode();
        } else if (e.kind == Kind::buffer_overflow || e.kind == Kind::length_crc_failed ||
                   e.kind == Kind::invalid_length) {
            d_.enter_protocol_mode();
        }
    }

    FrameDecoder d_;
    std::size_t max_;
    bool crc_;
    std::size_t chunk_;
    Bytes wire_;  // the bytes received since the unit being parsed began
    std::size_t frames_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool crc = in.ConsumeBool();
    const std::size_t max = in.PickValueInArray<std::size_t>({16, 40, 300, 4096, 16384});
    const std::size_t chunk = in.PickValueInArray<std::size_t>({1, 3, 7, 64, 4096});
    const std::size_t overhead = crc ? 12 : 4;
    Rig rig(max, crc, chunk);
    std::size_t large_budget = 32 << 10;  // bytes of large frames per input, to keep each run short

    while (in.remaining_bytes() > 0) {
        const bool clean = rig.clean();
        const bool clean_protocol = rig.clean_protocol();
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
            case 1:  // raw bytes
                rig.receive(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 80)));
                break;
            case 2: {  // a well-formed frame
                if (max < overhead) break;
                Bytes payload =
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max - overhead));
                const bool is_packet =
                    payload.size() == 5 && le32(payload.data()) == FrameDecoder::kErrorHeader;
                const std::size_t before = rig.frames();
                rig.receive(FrameEncoder::frame(payload, crc));
                if (clean && !is_packet)
                    require(rig.frames() == before + 1 && rig.clean(), "clean frame not delivered");
                break;
            }
            case 3:  // RESET_CONFIRM
                rig.receive(FrameEncoder::protocol_message("RESET_CONFIRM"));
                if (clean_protocol && max >= 21) require(rig.clean(), "RESET_CONFIRM not accepted");
                break;
            case 4: {  // an error packet from the peer
                rig.receive(FrameEncoder::error_packet(in.ConsumeIntegral<std::uint8_t>(), crc));
                if (clean && max >= 5 + overhead)
                    require(rig.clean(), "error packet not answered in normal mode");
                break;
            }
            case 5: {  // a frame with one bit flipped
                Bytes f = FrameEncoder::frame(
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64)), crc);
                f[in.ConsumeIntegralInRange<std::size_t>(0, f.size() - 1)] ^=
                    std::uint8_t(1u << in.ConsumeIntegralInRange(0, 7));
                rig.receive(f);
                break;
            }
            case 6: {  // a reset from outside, maybe while a read is pending
                Bytes during;
                if (in.ConsumeBool())
                    during = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 80));
                rig.reset(during);
                break;
            }
            case 7: {  // a frame large enough to assemble in place
                if (max < 4096 + overhead) break;
                const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(4096, max - overhead);
                const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
                if (length > large_budget) break;
                large_budget -= length;
                const std::size_t before = rig.frames();
                // Reads of a few bytes would only make the run slow: the small frames cover them.
                rig.receive(FrameEncoder::frame(Bytes(length, fill), crc), 1024);
                if (clean) require(rig.frames() == before + 1 && rig.clean(), "large frame not delivered");
                break;
            }
        }
    }
    return 0;
}
