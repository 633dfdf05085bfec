/*
 * Converts between RPC messages and their bytes: a header of type, content type and 16 ID bytes,
 * then content as text, JSON or binary. Decoding checks the header's content type and moves a
 * binary payload out rather than copying it; encoding lays down the content behind reserved room
 * and fills in the header last. Binary requests nest a second layout in the content: method and
 * params, each behind a 32-bit big-endian length, then the data up to the end. payload_front()
 * finds where that data starts while a payload is still arriving, so the two parts can be decoded
 * separately.
 */
#include "link/rpc_message.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"

namespace ns {

std::optional<RpcMessage> decode_message(Bytes payload) { return decode_message_from(payload); }

// Takes the payload's storage only when the content stays bytes (BINARY, or TEXT that is not
// UTF-8). Otherwise, and whenever it returns nullopt, the payload is left untouched for the
// caller.
std::optional<RpcMessage> decode_message_from(Bytes& payload) {
    if (payload.size() < HEADER_SIZE) return std::nullopt;
    RpcMessage m;
    m.type = payload[0];
    m.content_type = payload[1];
    std::memcpy(m.id.data(), payload.data() + 2, 16);
    // A view into payload, so it must not be used after an erase or move below.
    std::string_view body(reinterpret_cast<const char*>(payload.data()) + HEADER_SIZE,
                          payload.size() - HEADER_SIZE);
    switch (m.content_type) {
        case RpcContentTypes::TEXT:
            if (is_valid_utf8(body)) {
                m.content = std::string(body);
            } else {
                // Text that is not UTF-8 is kept as raw bytes, where JSON in the same state
                // rejects the whole message.
                payload.erase(payload.begin(), payload.begin() + HEADER_SIZE);
                m.content = std::move(payload);
            }
            break;
        case RpcContentTypes::JSON: {
            if (!is_valid_utf8(body)) return std::nullopt;
            auto v = parse_json(body);
            if (!v) return std::nullopt;
            m.content = std::move(*v);
            break;
        }
        case RpcContentTypes::BINARY:
            // In place: a large payload is moved down once instead of copied to a new allocation.
            payload.erase(payload.begin(), payload.begin() + HEADER_SIZE);
            m.content = std::move(payload);
            break;
        default:
            return std::nullopt;
    }
    return m;
}

namespace {

std::string text_form(const Content& c) {
    if (auto* s = std::get_if<std::string>(&c)) return *s;
    if (auto* b = std::get_if<Bytes>(&c)) {
        std::string s = "<";
        s += std::to_string(b->size());
        s += " bytes>";
        return s;
    }
    return std::get<Json>(c).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

void append_json(Bytes& out, const Content& c) {
    if (auto* b = std::get_if<Bytes>(&c)) return append(out, *b);
    std::string text;
    try {
        // Not one conditional expression: with a temporary as its other arm, it copies the value.
        const Json* j = std::get_if<Json>(&c);
        text = j ? to_wire(*j) : to_wire(Json(std::get<std::string>(c)));
    } catch (const std::exception& e) {
        // The message still goes out as valid JSON, an object with the error and a text form of
        // the data, instead of the exception reaching the caller.
        Json fallback = Json::object();
        fallback["error"] = std::string("JSON serialization failed: ") + e.what();
        std::string data = text_form(c);
        // Invalid UTF-8 could make serializing the fallback fail as well. The dump replaces the
        // bad bytes and escapes to ASCII; its result is quoted, so data then carries quotes of its
        // own.
        if (!is_valid_utf8(data)) data = Json(data).dump(-1, ' ', true, Json::error_handler_t::replace);
        fallback["data"] = data;
        text = to_wire(fallback);
    }
    // Appended only once the text is complete, so a failed attempt leaves no partial output.
    append(out, text);
}

// The content as it travels after the header, appended to `out`: one copy of its bytes.
void append_body(Bytes& out, std::uint8_t content_type, const Content& content) {
    switch (content_type) {
        case RpcContentTypes::TEXT:
            if (auto* b = std::get_if<Bytes>(&content)) {
                append(out, *b);
            } else if (auto* j = std::get_if<Json>(&content); j && !j->is_string()) {
                append_json(out, content);
            } else {
                // A JSON value that gets here is a string, and goes out without quotes or escapes.
                append(out, j ? j->get_ref<const std::string&>() : std::get<std::string>(content));
            }
            break;
        case RpcContentTypes::JSON:
            append_json(out, content);
            break;
        case RpcContentTypes::BINARY:
            if (auto* b = std::get_if<Bytes>(&content)) {
                append(out, *b);
            } else {
                append(out, text_form(content));
            }
            break;
        default:
            throw Error("Unsupported content type: " + std::to_string(content_type));
    }
}

void put_header(std::uint8_t* at, std::uint8_t type, std::uint8_t content_type, const UuidBytes& id) {
    at[0] = type;
    at[1] = content_type;
    std::memcpy(at + 2, id.data(), id.size());
}

}  // namespace

Bytes encode_message(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                     const Content& content) {
    Bytes out(HEADER_SIZE);
    if (auto* b = std::get_if<Bytes>(&content)) out.reserve(HEADER_SIZE + b->size());
    append_body(out, content_type, content);
    // Written after the body, because appending may have reallocated out and an earlier pointer
    // would dangle.
    put_header(out.data(), type, content_type, id);
    return out;
}

// The result is head bytes, header, content, tail bytes, with head and tail left for the caller to
// fill. With head 8, tail 4 and 10 content bytes, the header starts at 8, the content at 26, and
// the whole is 40 bytes.
Bytes encode_message_in_room(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                             Content content, std::size_t head, std::size_t tail) {
    const std::size_t front = head + HEADER_SIZE;
    Bytes out;
    auto* b = std::get_if<Bytes>(&content);
    // JSON content given as bytes is its text already: it goes as it stands, as the others do.
    if (b &&
        (content_type == RpcContentTypes::BINARY || content_type == RpcContentTypes::TEXT ||
         content_type == RpcContentTypes::JSON) &&
        b->capacity() - b->size() >= front + tail) {
        // Moved up inside its own allocation: a fresh megabyte buffer costs more in page faults
        // than the move does.
        out = std::move(*b);
        // The capacity check counted the tail too, so neither this insert nor the final resize
        // reallocates.
        out.insert(out.begin(), front, 0);
    } else {
        if (b) out.reserve(front + b->size() + tail);
        out.resize(front);
        append_body(out, content_type, content);
    }
    put_header(out.data() + head, type, content_type, id);
    out.resize(out.size() + tail);
    return out;
}

namespace {

void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The value of up to four big-endian bytes at `offset`; fewer present read as what is there.
std::uint64_t be_value(std::string_view b, std::size_t offset) {
    // Bytes 0, 0, 1, 2 give 258, and so do 1, 2 alone at the end; an offset past the end gives 0.
    // The 64-bit result lets callers add to a length without wrapping at 32 bits.
    std::uint64_t v = 0;
    for (std::size_t i = offset; i < offset + 4 && i < b.size(); ++i)
        v = (v << 8) | static_cast<std::uint8_t>(b[i]);
    return v;
}

std::string_view slice(std::string_view b, std::size_t from, std::size_t len) {
    // substr() would throw for a start past the end; here that is an empty slice, and a length
    // running over is cut.
    if (from >= b.size()) return {};
    return b.substr(from, std::min(len, b.size() - from));
}

// Method and params of a binary request's content; where its data starts.
std::uint64_t decode_front(std::string_view content, BinaryRequest& r) {
    // For method "play" and params "[]", m is 4, params_at 8 and p 2, so the data starts at 14.
    // Lengths past the end are cut by slice(), so the returned offset may lie beyond the content
    // and callers must compare it before use.
    const std::uint64_t m = be_value(content, 0);
    const std::uint64_t params_at = 4 + m;
    const std::uint64_t p = params_at < content.size() ? be_value(content, params_at) : 0;
    std::string_view method = slice(content, 4, m);
    if (!is_valid_utf8(method)) throw Error("method name is not valid UTF-8");
    r.method = std::string(method);
    std::string_view params = slice(content, params_at + 4, p);
    if (!is_valid_utf8(params)) throw Error("params are not valid UTF-8");
    auto parsed = parse_json(params);
    if (!parsed) {
        throw Error(params.empty() ? "params are empty, not a JSON array" : "params are not valid JSON");
    }
    r.params = std::move(*parsed);
    return params_at + 4 + p;
}

}  // namespace

Bytes encode_binary_request(std::string_view method, const Json& params, const Bytes& binary_data) {
    return encode_binary_request(method, to_wire(params), binary_data.data(), binary_data.size());
}

Bytes encode_binary_request(std::string_view method, std::string_view params_text, const std::uint8_t* data,
                            std::size_t size, std::size_t front, std::size_t tail) {
    // A longer section would be read back with its length cut to 32 bits: another request.
    if (method.size() > 0xFFFFFFFFu) throw Error("method name too long for a binary request");
    if (params_text.size() > 0xFFFFFFFFu) throw Error("params too long for a binary request");
    Bytes out;
    // The 8 is the two length fields. Reserving everything, tail included, means one allocation
    // and one copy of the data.
    out.reserve(front + 8 + method.size() + params_text.size() + size + tail);
    out.resize(front);
    put_be32(out, static_cast<std::uint32_t>(method.size()));
    out.insert(out.end(), method.begin(), method.end());
    put_be32(out, static_cast<std::uint32_t>(params_text.size()));
    out.insert(out.end(), params_text.begin(), params_text.end());
    if (size > 0) out.insert(out.end(), data, data + size);
    out.resize(out.size() + tail);
    return out;
}

BinaryRequest decode_binary_request(Bytes buffer) {
    BinaryRequest r;
    const std::uint64_t data_at = decode_front(as_view(buffer), r);
    // An offset at or past the end means no data, and r.data stays empty. The erase is fine here
    // because method and params no longer refer to the buffer.
    if (data_at < buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(data_at));
        r.data = std::move(buffer);
    }
    return r;
}

// For content already split at payload_front()'s offset: front is the part between message header
// and data. The offset decode_front() returns is not needed, as data is taken whole.
BinaryRequest decode_binary_request(std::string_view front, Bytes data) {
    BinaryRequest r;
    decode_front(front, r);
    r.data = std::move(data);
    return r;
}

// Returns the offset of the data within the payload, 0 when the payload should be kept whole, or
// nullopt when more bytes must arrive first. Here length is the full payload's size and available
// what has come so far.
std::optional<std::size_t> payload_front(const std::uint8_t* payload, std::size_t available,
                                         std::size_t length) {
    if (length <= HEADER_SIZE) return 0;
    if (available < HEADER_SIZE) return std::nullopt;
    if (payload[1] != RpcContentTypes::BINARY) return 0;
    if (payload[0] == RpcTypes::EVENT) return HEADER_SIZE;
    if (payload[0] != RpcTypes::REQUEST) return 0;
    // Its lengths, once they are there; any that run past the end leave the request whole, for
    // the lenient decoding of the whole to deal with.
    const std::string_view content(reinterpret_cast<const char*>(payload) + HEADER_SIZE,
                                   available - HEADER_SIZE);
    const std::uint64_t size = length - HEADER_SIZE;
    if (size < 4) return 0;
    // be_value() would read a partly arrived length as a smaller number, so all four bytes must be
    // present first.
    if (content.size() < 4) return std::nullopt;
    const std::uint64_t params_at = 4 + be_value(content, 0);
    // Tested against the full size before the arrived part: a length field that cannot fit would
    // otherwise be waited for in vain.
    if (params_at + 4 > size) return 0;
    if (params_at + 4 > content.size()) return std::nullopt;
    const std::uint64_t data_at = params_at + 4 + be_value(content, params_at);
    // Data starting exactly at the end is still a split, with empty data. For "play" and "[]" the
    // result is 18 + 14 = 32, known once 30 bytes are there.
    if (data_at > size) return 0;
    return HEADER_SIZE + data_at;
}

}  // namespace ns
