#pragma once
// The link's own FrameDecoder as an end of the wire cases (vectors.hpp): fed by feed(), or by
// in-place reads with large payloads split as the frame stream splits them.
#include <cstring>
#include <optional>

#include "link/frame_decoder.hpp"
#include "link/rpc_message.hpp"
#include "tests/vectors/vectors.hpp"

namespace ns::vectors {

inline std::string event_text(const FrameDecoder::Event& e) {
    using Kind = FrameDecoder::Kind;
    switch (e.kind) {
        case Kind::need_more:
            return "need_more";
        case Kind::frame: {
            Bytes payload = e.head;
            payload.insert(payload.end(), e.payload.begin(), e.payload.end());
            const std::string p = shown(payload.data(), payload.size());
            if (!e.crc_failed) return "frame " + p;
            return "damaged_frame " + p + " " + std::to_string(e.received) + " " +
                   std::to_string(e.calculated);
        }
        case Kind::error_packet:
            return "error_packet " + std::to_string(e.code);
        case Kind::reset_confirmed:
            return "reset_confirmed";
        case Kind::protocol_ignored:
            return "protocol_ignored";
        case Kind::non_protocol_dropped:
            return "non_protocol_dropped";
        case Kind::buffer_overflow:
            return "buffer_overflow " + std::to_string(e.size);
        case Kind::length_crc_failed:
            return "length_crc_failed " + std::to_string(e.received) + " " + std::to_string(e.calculated);
        case Kind::invalid_length:
            return "invalid_length " + std::to_string(e.size);
    }
    return "?";
}

class FrameDecoderEnd : public DecoderEnd {
public:
    // in_place: reads land through prepare()/commit() and large payloads are split by
    // payload_front, as in the frame stream; otherwise feed() and whole payloads.
    explicit FrameDecoderEnd(bool in_place) : in_place_(in_place) {}

    void start(const DecoderCase& c) override {
        decoder_.emplace(c.max_buffer_size, c.crc);
        if (in_place_) decoder_->split_payload = payload_front;
        if (c.start_in_protocol_mode) decoder_->enter_protocol_mode();
    }

    std::vector<std::string> read(const Bytes& bytes) override {
        if (in_place_) {
            std::memcpy(decoder_->prepare(bytes.size()), bytes.data(), bytes.size());
            decoder_->commit(bytes.size());
        } else {
            decoder_->feed(bytes.data(), bytes.size());
        }
        std::vector<std::string> out;
        for (;;) {
            const auto e = decoder_->next();
            if (e.kind == FrameDecoder::Kind::need_more) break;
            out.push_back(event_text(e));
        }
        return out;
    }

    bool protocol_mode() const override { return decoder_->protocol_mode(); }
    std::size_t buffered() const override { return decoder_->unconsumed(); }

private:
    bool in_place_;
    std::optional<FrameDecoder> decoder_;
};

}  // namespace ns::vectors
