#pragma once
// The wire forms the link sends, the counterpart of FrameDecoder: frames (u32 length, u32 CRC of
// the length, payload, u32 CRC of the payload, little-endian), error packets (frames with the
// payload EE EE EE EE <code>) and the unframed protocol message. Shared by both ends of the link.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "link/file_bytes.hpp"

namespace ns {

struct FrameEncoder {
    static Bytes frame(const std::uint8_t* payload, std::size_t size, bool enable_crc = true);
    static Bytes frame(const Bytes& payload, bool enable_crc = true) {
        return frame(payload.data(), payload.size(), enable_crc);
    }
    // A payload laid out as frame_head() unwritten bytes, the payload, frame_tail() unwritten
    // bytes, becomes its frame when seal_frame writes the length and CRCs around it.
    static constexpr std::size_t frame_head(bool enable_crc) { return enable_crc ? 8 : 4; }
    static constexpr std::size_t frame_tail(bool enable_crc) { return enable_crc ? 4 : 0; }
    // `payload_crc`, when given, is the payload's CRC known already (not computed again).
    static void seal_frame(Bytes& laid_out, bool enable_crc = true,
                           std::optional<std::uint32_t> payload_crc = std::nullopt);
    // A frame whose payload is `front` past its frame_head() bytes, then the unit's body or file
    // (WriteUnit): writes the head into `front` and, with CRCs, the trailer into `back` from the
    // payload's CRC, which the caller knows (unused without CRCs).
    static void seal_unit(WriteUnit& unit, bool enable_crc, std::uint32_t payload_crc);
    static Bytes error_packet(std::uint8_t code, bool enable_crc = true);
    static Bytes protocol_message(std::string_view text);
};

}  // namespace ns
