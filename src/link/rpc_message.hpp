#pragma once
// RPC messages: the payload of one frame is an 18-byte header (message type, content type, the 16
// bytes of the request ID) followed by the content. Shared by both ends of the link.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "link/frame_encoder.hpp"

namespace ns {

struct RpcTypes {
    static constexpr std::uint8_t REQUEST = 0;
    static constexpr std::uint8_t RESPONSE = 1;
    static constexpr std::uint8_t EVENT = 2;
};

struct RpcContentTypes {
    static constexpr std::uint8_t TEXT = 0;
    static constexpr std::uint8_t JSON = 1;
    static constexpr std::uint8_t BINARY = 2;
};

inline constexpr std::size_t HEADER_SIZE = 18;

// Decoded content: a text (TEXT), a JSON value (JSON) or bytes (BINARY, and TEXT that is not UTF-8).
using Content = std::variant<std::string, Json, Bytes>;

struct RpcMessage {
    std::uint8_t type;
    std::uint8_t content_type;
    UuidBytes id;
    Content content;
};

// Nothing for a message the layer drops: too short, unknown content type, JSON that is not UTF-8
// or not valid. The message type is not checked here.
std::optional<RpcMessage> decode_message(Bytes payload);
// The same, leaving the payload of TEXT and JSON content with the caller (BINARY content is moved
// out of it), so that the caller decides where a large one is freed.
std::optional<RpcMessage> decode_message_from(Bytes& payload);

// For payloads that arrive apart from their front (FrameDecoder::split_payload): how many leading
// bytes hold what is decoded apart from the bulk, given the first `available` of `length` bytes.
// A BINARY event's header; a binary request's header, method and params (which may be longer
// than `available`). 0 for anything else (the payload stays whole), nothing while the bytes at
// hand do not tell yet.
std::optional<std::size_t> payload_front(const std::uint8_t* payload, std::size_t available,
                                         std::size_t length);

// Header and content as one payload. TEXT takes text or bytes; JSON writes any value on one line
// (bytes as they are; a value that cannot be written becomes {"error": "JSON serialization
// failed: ...", "data": ...}); BINARY takes bytes. Throws Error("Unsupported content type: N").
Bytes encode_message(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                     const Content& content);

// Spare capacity that lets BINARY content be sent where it lies: the header here and a frame's
// header and trailer around it.
inline constexpr std::size_t kSendRoom =
    HEADER_SIZE + FrameEncoder::frame_head(true) + FrameEncoder::frame_tail(true);

// An empty buffer for content of `size` bytes that will be sent where it lies (kSendRoom spare).
inline Bytes content_buffer(std::size_t size) {
    Bytes b;
    b.reserve(size + kSendRoom);
    return b;
}

// The payload of encode_message with `head` bytes before it and `tail` after it, for the frame to
// be written around it. Bytes content with at least head + HEADER_SIZE + tail bytes of spare
// capacity is moved up inside its own allocation instead of copied to a new one.
Bytes encode_message_in_room(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                             Content content, std::size_t head, std::size_t tail);

struct BinaryRequest {
    std::string method;
    Json params;
    Bytes data;
};

// u32 big-endian method length, method, u32 big-endian params length, params JSON text, data.
// Throws Error for a method or params text too long for its length field.
Bytes encode_binary_request(std::string_view method, const Json& params, const Bytes& binary_data);
// The same from params already written as JSON text, with `front` bytes left before it and `tail`
// after it (room for the message's and the frame's headers, so that the data is copied once).
Bytes encode_binary_request(std::string_view method, std::string_view params_text, const std::uint8_t* data,
                            std::size_t size, std::size_t front = 0, std::size_t tail = 0);
// Lenient about lengths that run past the end; throws Error for a method name that is not UTF-8
// or params that are not valid JSON.
BinaryRequest decode_binary_request(Bytes buffer);
// A binary request whose method and params are `front` (the content's first bytes, as
// payload_front counts them) and whose data came apart: the same result as decoding them joined.
BinaryRequest decode_binary_request(std::string_view front, Bytes data);

}  // namespace ns
