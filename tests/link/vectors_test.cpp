// The wire cases that every end of the link reads (tests/vectors), run through the service's own
// decoder, encoder and RPC message code.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "link/frame_encoder.hpp"
#include "link/rpc_message.hpp"
#include "tests/vectors/frame_decoder_end.hpp"
#include "tests/vectors/vectors.hpp"

namespace ns {
namespace {

using vectors::Case;
using vectors::Value;

constexpr const char* kEnd = "service";

std::string joined(const std::vector<std::string>& diffs) {
    std::string s;
    for (const auto& d : diffs) s += "\n  " + d;
    return s;
}

Json json_of(const Value& v) { return Json::parse(v.dump()); }

UuidBytes id_of(const Value& c) {
    UuidBytes id{};
    EXPECT_TRUE(parse_uuid(c.at("id").get<std::string>(), id));
    return id;
}

TEST(WireCases, Decoder) {
    const auto cases = vectors::load("decoder.json", kEnd);
    vectors::FrameDecoderEnd fed(false), in_place(true);
    for (const Case& k : cases) {
        if (k.skip) continue;
        const auto c = vectors::decoder_case(k);
        for (auto* end : {&fed, &in_place}) {
            const auto diffs = vectors::run(c, *end);
            EXPECT_TRUE(diffs.empty())
                << c.name << (end == &fed ? " (fed)" : " (in place, split)") << joined(diffs);
        }
    }
}

class Encoder : public vectors::EncoderEnd {
public:
    Bytes frame(const Bytes& payload, bool crc) override { return FrameEncoder::frame(payload, crc); }
    Bytes error_packet(std::uint8_t code, bool crc) override { return FrameEncoder::error_packet(code, crc); }
    Bytes protocol_message(const std::string& text) override { return FrameEncoder::protocol_message(text); }
};

// The frame stream lays a payload out in place and seals it; the same bytes as framing it apart.
class SealedEncoder : public Encoder {
public:
    Bytes frame(const Bytes& payload, bool crc) override {
        Bytes out(FrameEncoder::frame_head(crc));
        out.insert(out.end(), payload.begin(), payload.end());
        out.resize(out.size() + FrameEncoder::frame_tail(crc));
        FrameEncoder::seal_frame(out, crc);
        return out;
    }
};

TEST(WireCases, Encoder) {
    Encoder plain;
    SealedEncoder sealed;
    for (const Case& k : vectors::load("encoder.json", kEnd)) {
        if (k.skip) continue;
        for (auto* end : {static_cast<Encoder*>(&plain), static_cast<Encoder*>(&sealed)}) {
            const auto diffs = vectors::run_encoder(k, *end);
            EXPECT_TRUE(diffs.empty()) << k.name << joined(diffs);
        }
    }
}

Content content_of(const Value& c) {
    if (c.contains("text")) return c["text"].get<std::string>();
    if (c.contains("bytes")) return vectors::bytes(c["bytes"]);
    return json_of(c.at("json"));
}

void check_decoded(const Case& k) {
    const Value& c = k.data;
    const auto m = decode_message(vectors::bytes(c.at("payload")));
    const Value& want = c.at("message");
    if (want.is_null()) {
        EXPECT_FALSE(m) << "dropped";
        return;
    }
    ASSERT_TRUE(m) << "decoded";
    EXPECT_EQ(m->type, want.at("type").get<int>());
    EXPECT_EQ(m->content_type, want.at("content_type").get<int>());
    EXPECT_EQ(uuid_text(m->id), want.at("id").get<std::string>());
    if (want.contains("text")) {
        ASSERT_TRUE(std::holds_alternative<std::string>(m->content)) << "a text";
        EXPECT_EQ(std::get<std::string>(m->content), want["text"].get<std::string>());
    } else if (want.contains("bytes")) {
        ASSERT_TRUE(std::holds_alternative<Bytes>(m->content)) << "bytes";
        EXPECT_EQ(std::get<Bytes>(m->content), vectors::bytes(want["bytes"]));
    } else {
        ASSERT_TRUE(std::holds_alternative<Json>(m->content)) << "a JSON value";
        // Written out, so that the members' order counts too.
        EXPECT_EQ(to_wire(std::get<Json>(m->content)), to_wire(json_of(want.at("json"))));
    }
}

Bytes encoded(const Case& k) {
    const Value& c = k.data;
    const std::string op = c.at("op").get<std::string>();
    if (op == "encode") {
        return encode_message(c.at("type").get<std::uint8_t>(), c.at("content_type").get<std::uint8_t>(),
                              id_of(c), content_of(c));
    }
    if (op == "json_request") {
        Json request = Json::object();
        request["method"] = c.at("method").get<std::string>();
        request["params"] = json_of(c.at("params"));
        return encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id_of(c), request);
    }
    if (op == "binary_request") {
        const Bytes content = encode_binary_request(c.at("method").get<std::string>(),
                                                    json_of(c.at("params")), vectors::bytes(c.at("data")));
        return encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, id_of(c), content);
    }
    ADD_FAILURE() << "unknown op " << op;
    return {};
}

TEST(WireCases, RpcMessages) {
    for (const Case& k : vectors::load("rpc.json", kEnd)) {
        if (k.skip) continue;
        SCOPED_TRACE(k.name);
        const Value& c = k.data;
        const std::string op = c.at("op").get<std::string>();
        if (op == "decode") {
            check_decoded(k);
        } else if (op == "decode_binary_request") {
            const Bytes content = vectors::bytes(c.at("content"));
            const Value& want = c.at("result");
            if (want.value("fails", false)) {
                EXPECT_THROW(decode_binary_request(content), Error);
                continue;
            }
            const BinaryRequest r = decode_binary_request(content);
            EXPECT_EQ(r.method, want.at("method").get<std::string>());
            EXPECT_EQ(to_wire(r.params), to_wire(json_of(want.at("params"))));
            EXPECT_EQ(r.data, vectors::bytes(want.at("data")));
        } else if (c.contains("error")) {
            try {
                encoded(k);
                ADD_FAILURE() << "encoded";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
            }
        } else {
            const Bytes got = encoded(k);
            EXPECT_EQ(vectors::to_hex(got.data(), got.size()), c.at("payload").get<std::string>());
        }
    }
}

}  // namespace
}  // namespace ns
