/*
 * Checks the RPC payload codec on plain byte buffers, with no link running. Expected messages are
 * laid out by hand in message rather than by the encoder, so a mistake made alike in encoding and
 * decoding does not cancel out. The tables cover whole messages, encoding inside room left for a
 * frame, and the inner layout of binary requests. The split that payload_front computes is tested
 * on its own and also used to decode the same requests in two pieces.
 */
#include "link/rpc_message.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "tests/link/fake_transport.hpp"

namespace ns {
namespace {

using test::bytes_of;
using test::concat;

// Sixteen different byte values, so an ID copied from the wrong offset, cut short or reversed does
// not compare equal.
const UuidBytes kId = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Lays out a payload without the encoder: type at byte 0, content type at byte 1, the 16 ID bytes
// at 2 to 17, the content from HEADER_SIZE on. With content "audio" that makes 18 + 5 = 23 bytes.
// Neither type byte is checked, which lets the tables build messages the decoder has to refuse.
Bytes message(std::uint8_t type, std::uint8_t content_type, std::string_view content) {
    Bytes out(HEADER_SIZE + content.size());
    out[0] = type;
    out[1] = content_type;
    std::copy(kId.begin(), kId.end(), out.begin() + 2);
    std::copy(content.begin(), content.end(), out.begin() + HEADER_SIZE);
    return out;
}

// Big-endian, highest byte first: 300 is 0x0000012C and gives 00 00 01 2C.
Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// A payload is dropped when it is shorter than the header, has an unknown content type, or claims
// JSON that does not parse as a whole. TEXT is more lenient: content that is not valid UTF-8, an
// encoded surrogate included, still arrives, but as Bytes instead of a string. Empty TEXT is a
// valid message while empty JSON is not.
TEST(DecodeMessage, ContentByType) {
    enum Kind { dropped, text, json, bytes };
    struct Case {
        const char* name;
        Bytes payload;
        Kind kind;
        std::string text_or_bytes;  // for text and bytes
        Json value;                 // for json
    } cases[] = {
        {"17 bytes", Bytes(17, 0), dropped, {}, {}},
        {"header only, TEXT", message(RpcTypes::EVENT, RpcContentTypes::TEXT, ""), text, "", {}},
        {"TEXT", message(RpcTypes::REQUEST, RpcContentTypes::TEXT, "héllo"), text, "héllo", {}},
        {"TEXT that is not UTF-8",
         message(RpcTypes::EVENT, RpcContentTypes::TEXT, "a\xFF"),
         bytes,
         "a\xFF",
         {}},
        {"TEXT with a surrogate",
         message(RpcTypes::EVENT, RpcContentTypes::TEXT, "\xED\xA0\x80"),
         bytes,
         "\xED\xA0\x80",
         {}},
        {"JSON object",
         message(RpcTypes::REQUEST, RpcContentTypes::JSON, R"({"b": 1, "a": [true, null]})"),
         json,
         {},
         Json::parse(R"({"b": 1, "a": [true, null]})")},
        {"JSON scalar", message(RpcTypes::RESPONSE, RpcContentTypes::JSON, " 42 "), json, {}, 42},
        {"JSON string", message(RpcTypes::RESPONSE, RpcContentTypes::JSON, R"("中")"), json, {}, "中"},
        {"JSON empty", message(RpcTypes::REQUEST, RpcContentTypes::JSON, ""), dropped, {}, {}},
        {"JSON invalid", message(RpcTypes::REQUEST, RpcContentTypes::JSON, "{\"a\":"), dropped, {}, {}},
        {"JSON trailing garbage", message(RpcTypes::REQUEST, RpcContentTypes::JSON, "{} x"), dropped, {}, {}},
        {"JSON not UTF-8", message(RpcTypes::EVENT, RpcContentTypes::JSON, "\"\xFF\""), dropped, {}, {}},
        {"JSON with a byte order mark",
         message(RpcTypes::EVENT, RpcContentTypes::JSON, "\xEF\xBB\xBF{}"),
         dropped,
         {},
         {}},
        {"BINARY",
         message(RpcTypes::EVENT, RpcContentTypes::BINARY, std::string("\0\xFF", 2)),
         bytes,
         std::string("\0\xFF", 2),
         {}},
        {"content type 3", message(RpcTypes::EVENT, 3, "x"), dropped, {}, {}},
        {"content type 255", message(RpcTypes::EVENT, 255, "x"), dropped, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decode_message(c.payload);
        if (c.kind == dropped) {
            EXPECT_FALSE(m);
            continue;
        }
        // Ends the whole test on failure, not just this case, since the lines below dereference m.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, c.payload[0]);
        EXPECT_EQ(m->content_type, c.payload[1]);
        EXPECT_EQ(m->id, kId);
        switch (c.kind) {
            case text:
                EXPECT_EQ(std::get<std::string>(m->content), c.text_or_bytes);
                break;
            case bytes:
                EXPECT_EQ(std::get<Bytes>(m->content), bytes_of(c.text_or_bytes));
                break;
            case json:
                EXPECT_EQ(std::get<Json>(m->content), c.value);
                break;
            default:
                break;
        }
    }
}

// decode_message passes the type byte through unjudged: 9 comes back as 9, although an unknown
// content type would have dropped the message.
TEST(DecodeMessage, UnknownMessageTypeIsLeftToTheCaller) {
    auto m = decode_message(message(9, RpcContentTypes::TEXT, "x"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 9);
}

// The kind of content decides how it becomes the requested type. Under JSON a string is quoted and
// escaped, while Bytes are taken as already serialized and go out unparsed, even the broken {raw.
// Under TEXT a JSON string loses its quotes. Serialized JSON has a space after each comma and
// colon and keeps the order of its keys: z stays before a.
TEST(EncodeMessage, ContentByType) {
    struct Case {
        const char* name;
        std::uint8_t content_type;
        Content content;
        std::string body;
    } cases[] = {
        {"TEXT from text", RpcContentTypes::TEXT, std::string("héllo"), "héllo"},
        {"TEXT from bytes", RpcContentTypes::TEXT, bytes_of("a\xFF"), "a\xFF"},
        {"TEXT from a JSON string", RpcContentTypes::TEXT, Json("中文"), "中文"},
        {"JSON object, one line", RpcContentTypes::JSON,
         Json::parse(R"({"z": 1, "a": {"k": [1, 2.5, "é"]}})"), R"({"z": 1, "a": {"k": [1, 2.5, "é"]}})"},
        {"JSON array", RpcContentTypes::JSON, Json::parse("[1,[],{}]"), "[1, [], {}]"},
        {"JSON null", RpcContentTypes::JSON, Json(nullptr), "null"},
        {"JSON from text", RpcContentTypes::JSON, std::string("a\"b"), R"("a\"b")"},
        {"JSON from bytes, as they are", RpcContentTypes::JSON, bytes_of("{raw"), "{raw"},
        {"BINARY", RpcContentTypes::BINARY, bytes_of(std::string("\0\x01\xFF", 3)),
         std::string("\0\x01\xFF", 3)},
        {"BINARY empty", RpcContentTypes::BINARY, Bytes{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_message(RpcTypes::RESPONSE, c.content_type, kId, c.content),
                  message(RpcTypes::RESPONSE, c.content_type, c.body));
    }
}

// The reply path lays the payload out for its frame; it must put the same bytes on the wire as
// framing a separate payload, and Bytes given spare capacity must stay in their own buffer.
TEST(EncodeMessage, InRoomFramesTheSameBytes) {
    const std::pair<std::uint8_t, Content> contents[] = {
        {RpcContentTypes::BINARY, bytes_of(std::string("\0\x01\xFF audio", 9))},
        {RpcContentTypes::BINARY, Bytes{}},
        {RpcContentTypes::TEXT, bytes_of("a\xFF")},
        {RpcContentTypes::TEXT, std::string("héllo")},
        {RpcContentTypes::JSON, Json::parse(R"({"error": "x"})")},
        {RpcContentTypes::JSON, bytes_of("{raw")},
    };
    for (const bool crc : {true, false}) {
        for (const auto& [type, content] : contents) {
            // With room 0 the buffer may have no space for the frame and can be replaced; with
            // kSendRoom the payload has to be laid out inside it.
            for (const std::size_t room : {std::size_t(0), kSendRoom}) {
                SCOPED_TRACE(std::to_string(type) + (crc ? " crc" : " no crc") + " room " +
                             std::to_string(room));
                Content given = content;
                const std::uint8_t* buffer = nullptr;
                if (auto* b = std::get_if<Bytes>(&given)) {
                    // The address is taken after reserve, which may itself move the bytes to
                    // another allocation.
                    b->reserve(b->size() + room);
                    buffer = b->data();
                }
                Bytes laid =
                    encode_message_in_room(RpcTypes::RESPONSE, type, kId, std::move(given),
                                           FrameEncoder::frame_head(crc), FrameEncoder::frame_tail(crc));
                // The encoder leaves space for head and tail around the payload; only after
                // sealing is the buffer a complete frame that can be compared.
                FrameEncoder::seal_frame(laid, crc);
                EXPECT_EQ(laid,
                          FrameEncoder::frame(encode_message(RpcTypes::RESPONSE, type, kId, content), crc));
                if (buffer && room && type != RpcContentTypes::JSON) {
                    EXPECT_EQ(laid.data(), buffer);
                }
            }
        }
    }
}

// An unsupported type is reported by exception, with its number in the text. Kept as an int, it
// also prints as a number in the failure note, where a uint8_t would be streamed as a character.
TEST(EncodeMessage, UnsupportedContentTypeFails) {
    for (int type : {3, 7, 255}) {
        try {
            encode_message(RpcTypes::EVENT, std::uint8_t(type), kId, std::string("x"));
            ADD_FAILURE() << "no failure for " << type;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported content type: " + std::to_string(type));
        }
    }
}

// A string that is not UTF-8 cannot be serialized as JSON. Instead of throwing, the encoder sends
// an object with the reason under error, so the receiver still gets valid JSON.
TEST(EncodeMessage, ValueThatCannotBeWrittenBecomesAnErrorObject) {
    Json bad = Json::object();
    bad["text"] = "a\xFF";
    const Bytes out = encode_message(RpcTypes::EVENT, RpcContentTypes::JSON, kId, bad);
    const std::string body(out.begin() + HEADER_SIZE, out.end());
    auto parsed = Json::parse(body);
    ASSERT_TRUE(parsed.is_object());
    // error has to be the first key in the text; keys sorted by name would put data before it.
    EXPECT_EQ(parsed.begin().key(), "error");
    EXPECT_TRUE(parsed["error"].get<std::string>().starts_with("JSON serialization failed: ")) << body;
    EXPECT_TRUE(parsed.contains("data"));
    EXPECT_EQ(body.find('\n'), std::string::npos);
}

// Method and params each follow their own 32-bit length, and the data takes the rest without one:
// [1, "a"] is 8 characters, hence be32(8). The 300-byte name needs a second length byte, and with
// params [] and no data the size is 4 + 300 + 4 + 2 = 310.
TEST(BinaryRequest, EncodeLayout) {
    const Bytes out = encode_binary_request("m", Json::parse(R"([1, "a"])"), bytes_of("xy"));
    EXPECT_EQ(out, concat({be32(1), bytes_of("m"), be32(8), bytes_of(R"([1, "a"])"), bytes_of("xy")}));
    const Bytes big = encode_binary_request(std::string(300, 'n'), Json::array(), {});
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), be32(300));
    EXPECT_EQ(big.size(), 4u + 300 + 4 + 2);
}

// A method length past the end is an error, while a params length past the end takes what is left:
// 256 is claimed, two bytes follow, and [] is read as the params with no data. Params of length 0
// fail because empty text is not JSON. The data may hold bytes that are not UTF-8.
TEST(BinaryRequest, Decode) {
    struct Case {
        const char* name;
        Bytes buffer;
        bool ok;
        std::string method;
        Json params;
        std::string data;
    } cases[] = {
        {"round trip",
         encode_binary_request("tts", Json::parse(R"([1, "é", {"k": null}])"),
                               bytes_of(std::string("\0\xFF", 2))),
         true, "tts", Json::parse(R"([1, "é", {"k": null}])"), std::string("\0\xFF", 2)},
        {"empty method", concat({be32(0), be32(2), bytes_of("[]")}), true, "", Json::array(), ""},
        {"params length past the end", concat({be32(1), bytes_of("m"), be32(256), bytes_of("[]")}), true, "m",
         Json::array(), ""},
        {"params object (dispatch rejects it)", concat({be32(1), bytes_of("m"), be32(2), bytes_of("{}")}),
         true, "m", Json::object(), ""},
        {"data not UTF-8", concat({be32(1), bytes_of("m"), be32(2), bytes_of("[]\xC0\x80")}), true, "m",
         Json::array(), "\xC0\x80"},
        {"empty buffer", {}, false, {}, {}, {}},
        {"method length cut short", {0x00, 0x05}, false, {}, {}, {}},
        {"method length past the end", concat({be32(9), bytes_of("ab")}), false, {}, {}, {}},
        {"method length 0xFFFFFFFF", concat({be32(0xFFFFFFFFu), bytes_of("abc")}), false, {}, {}, {}},
        {"params length cut short", concat({be32(1), bytes_of("m"), Bytes{0x00, 0x00}}), false, {}, {}, {}},
        {"empty params", concat({be32(1), bytes_of("m"), be32(0), bytes_of("data")}), false, {}, {}, {}},
        {"method not UTF-8", concat({be32(1), Bytes{0xFF}, be32(2), bytes_of("[]")}), false, {}, {}, {}},
        {"params not UTF-8",
         concat({be32(1), bytes_of("m"), be32(3), bytes_of("[\xFF]")}),
         false,
         {},
         {},
         {}},
        {"params not JSON", concat({be32(1), bytes_of("m"), be32(1), bytes_of("[")}), false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded whole, and with its front apart from its data wherever payload_front sets one.
        const Bytes payload = concat({message(RpcTypes::REQUEST, RpcContentTypes::BINARY, ""), c.buffer});
        const auto front = payload_front(payload.data(), payload.size(), payload.size());
        ASSERT_TRUE(front);
        // A front of 0 means nothing is set apart, and a front as long as the payload leaves no
        // data behind it; whole decoding is then the one path tested.
        const bool apart = *front > 0 && *front < payload.size();
        // Takes the request from two places: head is a view of the bytes from the end of the
        // message header up to front, the data a separate buffer with the rest. The view points
        // into payload, which outlives the call.
        auto decode_apart = [&] {
            const std::string_view head(reinterpret_cast<const char*>(payload.data()) + HEADER_SIZE,
                                        *front - HEADER_SIZE);
            return decode_binary_request(head,
                                         Bytes(payload.begin() + std::ptrdiff_t(*front), payload.end()));
        };
        if (!c.ok) {
            EXPECT_THROW(decode_binary_request(c.buffer), Error);
            if (apart) {
                EXPECT_THROW(decode_apart(), Error);
            }
            continue;
        }
        for (const BinaryRequest& r :
             apart ? std::vector<BinaryRequest>{decode_binary_request(c.buffer), decode_apart()}
                   : std::vector<BinaryRequest>{decode_binary_request(c.buffer)}) {
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.params, c.params);
            EXPECT_EQ(to_string(r.data), c.data);
        }
    }
}

// How much of a large payload is decoded apart from its bulk: a BINARY event's header, a binary
// request's header, method and params; nothing for other messages or lengths past the end, and
// no answer yet while the bytes at hand do not tell.
TEST(PayloadFront, WhatIsSetApart) {
    const Bytes request =
        message(RpcTypes::REQUEST, RpcContentTypes::BINARY,
                to_string(concat({be32(3), bytes_of("tts"), be32(2), bytes_of("[]"), bytes_of("DATA")})));
    const Bytes past = message(RpcTypes::REQUEST, RpcContentTypes::BINARY,
                               to_string(concat({be32(3), bytes_of("tts"), be32(99), bytes_of("[]")})));
    // available may be less than the payload's size. An empty optional asks for more bytes, unlike
    // 0, the final answer that nothing is set apart. With HEADER_SIZE + 8 bytes, the method length
    // and tts use 7, so a single byte of the params length is there.
    struct Case {
        const char* name;
        Bytes payload;
        std::size_t available;
        std::optional<std::size_t> front;
    } cases[] = {
        {"BINARY event", message(RpcTypes::EVENT, RpcContentTypes::BINARY, "audio"), 23, HEADER_SIZE},
        {"binary request", request, request.size(), HEADER_SIZE + 4 + 3 + 4 + 2},
        {"binary request, params length not there yet", request, HEADER_SIZE + 8, std::nullopt},
        {"binary request, method length not there yet", request, HEADER_SIZE + 3, std::nullopt},
        {"header not there yet", request, HEADER_SIZE - 1, std::nullopt},
        {"params past the end", past, past.size(), 0},
        {"JSON request", message(RpcTypes::REQUEST, RpcContentTypes::JSON, "{}"), 20, 0},
        {"TEXT event", message(RpcTypes::EVENT, RpcContentTypes::TEXT, "abc"), 21, 0},
        {"BINARY response", message(RpcTypes::RESPONSE, RpcContentTypes::BINARY, "abc"), 21, 0},
        {"nothing after the header", message(RpcTypes::EVENT, RpcContentTypes::BINARY, ""), HEADER_SIZE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payload_front(c.payload.data(), c.available, c.payload.size()), c.front);
    }
}

}  // namespace
}  // namespace ns
