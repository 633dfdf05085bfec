/*
 * Builds outgoing bytes in memory and does no I/O. A payload that is already laid out with room
 * around it is sealed in place, while a bare one is first copied into such a layout and then
 * sealed the same way. Error packets go through that framing too, but protocol messages bypass it
 * and carry no CRC.
 */
#include "link/frame_encoder.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "link/crc32.hpp"
#include "link/frame_decoder.hpp"

namespace ns {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The frame's length, and with CRCs the length's CRC, for a payload of `size` bytes.
void put_head(std::uint8_t* out, std::uint64_t size, bool enable_crc) {
    // The length field is 32 bits; a longer payload would desynchronise the stream.
    if (size > 0xFFFFFFFFu) throw Error("'I' format requires 0 <= number <= 4294967295");
    put_u32(out, static_cast<std::uint32_t>(size));
    // The CRC covers the four length bytes as just encoded, so the length has to be written first.
    if (enable_crc) put_u32(out + 4, crc32(out, 4));
}

}  // namespace

void FrameEncoder::seal_frame(Bytes& laid_out, bool enable_crc, std::optional<std::uint32_t> payload_crc) {
    const std::size_t head = frame_head(enable_crc), tail = frame_tail(enable_crc);
    if (laid_out.size() < head + tail) throw Error("a laid-out frame is shorter than its header and trailer");
    const std::size_t size = laid_out.size() - head - tail;
    std::uint8_t* out = laid_out.data();
    put_head(out, size, enable_crc);
    if (enable_crc) put_u32(out + head + size, payload_crc ? *payload_crc : crc32(out + head, size));
}

void FrameEncoder::seal_unit(WriteUnit& unit, bool enable_crc, std::uint32_t payload_crc) {
    const std::size_t head = frame_head(enable_crc);
    if (unit.front.size() < head) throw Error("a unit's front is shorter than its frame's header");
    // Whatever `back` already holds is left out of the length, since the next line resizes it to
    // the trailer: 4 bytes with CRCs, none without.
    put_head(unit.front.data(), unit.size() - unit.back.size() - head, enable_crc);
    unit.back.resize(frame_tail(enable_crc));
    if (enable_crc) put_u32(unit.back.data(), payload_crc);
}

Bytes FrameEncoder::frame(const std::uint8_t* payload, std::size_t size, bool enable_crc) {
    // Tested before the allocation, so an oversized payload costs no buffer or copy.
    if (size > 0xFFFFFFFFu) throw Error("'I' format requires 0 <= number <= 4294967295");
    Bytes out(frame_head(enable_crc) + size + frame_tail(enable_crc));
    if (size) std::memcpy(out.data() + frame_head(enable_crc), payload, size);
    seal_frame(out, enable_crc);
    return out;
}

// With CRCs the packet takes 8 + 5 + 4 = 17 bytes, without them 4 + 5 = 9.
Bytes FrameEncoder::error_packet(std::uint8_t code, bool enable_crc) {
    const std::uint8_t payload[5] = {0xEE, 0xEE, 0xEE, 0xEE, code};
    return frame(payload, sizeof payload, enable_crc);
}

// "RESET_CONFIRM" has 13 characters, so it becomes 21 bytes: FF FF FF FF, 0D 00 00 00, then the
// text without a terminator.
Bytes FrameEncoder::protocol_message(std::string_view text) {
    Bytes out(8 + text.size());
    put_u32(out.data(), FrameDecoder::kProtocolHeader);
    put_u32(out.data() + 4, static_cast<std::uint32_t>(text.size()));
    std::memcpy(out.data() + 8, text.data(), text.size());
    return out;
}

}  // namespace ns
