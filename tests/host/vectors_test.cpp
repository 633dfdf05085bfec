// The wire cases that every end of the link reads (tests/vectors), run through the C++ host
// library's own receive side (LinkReader, as its session feeds it), its framing and its messages.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.hpp"
#include "messages.hpp"
#include "session.hpp"
#include "tests/vectors/frame_decoder_end.hpp"
#include "tests/vectors/vectors.hpp"

namespace {

using native_service::Content;
using native_service::detail::LinkReader;
using native_service::detail::Session;
using ns::vectors::Case;
using ns::vectors::Value;

// Passed to every load below; the loops then drop the cases that come back with skip set.
constexpr const char* kEnd = "cpp_host";

// Puts each difference on its own indented line, so the result can follow a case name in a failure
// message. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& diffs) {
    std::string s;
    for (const auto& d : diffs) s += "\n  " + d;
    return s;
}

// A malformed id is recorded as a test failure but does not stop the case, because EXPECT_TRUE is
// not fatal.
ns::UuidBytes id_of(const Value& c) {
    ns::UuidBytes id{};
    EXPECT_TRUE(ns::parse_uuid(c.at("id").get<std::string>(), id));
    return id;
}

// A laid-out message as its frame's payload.
ns::Bytes payload_of(const ns::Bytes& laid_out) {
    // Needs a buffer of at least kFrameHead + kFrameTail bytes; with a shorter one the two
    // iterators would cross. The head and tail are left out because the message cases give payload
    // bytes only.
    return ns::Bytes(laid_out.begin() + Session::kFrameHead, laid_out.end() - Session::kFrameTail);
}

// Lets the shared decoder cases drive a LinkReader. The reader exists only after start, so start
// has to come before read, protocol_mode or buffered, which dereference the optional unchecked.
class ReaderEnd : public ns::vectors::DecoderEnd {
public:
    void start(const ns::vectors::DecoderCase& c) override {
        // emplace destroys the reader of the case before, so one ReaderEnd can serve all the cases
        // without buffered bytes or mode carrying over.
        reader_.emplace(c.max_buffer_size, c.crc);
        // The mode is set before any bytes arrive, so the first chunk is already read in it.
        if (c.start_in_protocol_mode) reader_->enter_protocol_mode();
    }
    std::vector<std::string> read(const ns::Bytes& bytes) override {
        // The bytes are written straight into the room that prepare hands out, and count as
        // received only once commit is told their number.
        std::memcpy(reader_->prepare(bytes.size()), bytes.data(), bytes.size());
        reader_->commit(bytes.size());
        std::vector<std::string> out;
        // One chunk may complete several events or none, so the reader is drained until it asks
        // for more. need_more ends the loop and is not listed as an event. A frame cut between two
        // chunks shows up in the read that brings its end.
        for (;;) {
            const auto e = reader_->next();
            if (e.kind == ns::FrameDecoder::Kind::need_more) break;
            out.push_back(ns::vectors::event_text(e));
        }
        return out;
    }
    bool protocol_mode() const override { return reader_->protocol_mode(); }
    std::size_t buffered() const override { return reader_->unconsumed(); }

private:
    std::optional<LinkReader> reader_;
};

TEST(HostWireCases, Decoder) {
    ReaderEnd end;
    // Counts the cases really run. Without it the test would pass with nothing checked if the list
    // were empty or every case were skipped.
    int ran = 0;
    for (const Case& k : ns::vectors::load("decoder.json", kEnd)) {
        if (k.skip) continue;
        const auto c = ns::vectors::decoder_case(k);
        const auto diffs = ns::vectors::run(c, end);
        EXPECT_TRUE(diffs.empty()) << c.name << joined(diffs);
        ++ran;
    }
    EXPECT_GT(ran, 0);
}

// The session seals a payload where it lies, with CRCs; error packets and RESET_CONFIRM are the
// link's own.
class Encoder : public ns::vectors::EncoderEnd {
public:
    // Covers two ways of framing: without CRCs the encoder builds the frame from the payload,
    // while with CRCs the payload is first placed between room for head and tail and then sealed
    // in place.
    ns::Bytes frame(const ns::Bytes& payload, bool crc) override {
        if (!crc) return ns::FrameEncoder::frame(payload, false);
        // The buffer must have its final size, kFrameHead + payload + kFrameTail, before
        // seal_frame runs, as that call gets nothing but the buffer.
        ns::Bytes out(Session::kFrameHead);
        out.insert(out.end(), payload.begin(), payload.end());
        out.resize(out.size() + Session::kFrameTail);
        ns::FrameEncoder::seal_frame(out);
        return out;
    }
    ns::Bytes error_packet(std::uint8_t code, bool crc) override {
        return ns::FrameEncoder::error_packet(code, crc);
    }
    ns::Bytes protocol_message(const std::string& text) override {
        return ns::FrameEncoder::protocol_message(text);
    }
};

TEST(HostWireCases, Encoder) {
    Encoder end;
    for (const Case& k : ns::vectors::load("encoder.json", kEnd)) {
        if (k.skip) continue;
        const auto diffs = ns::vectors::run_encoder(k, end);
        EXPECT_TRUE(diffs.empty()) << k.name << joined(diffs);
    }
}

// What a decoded message holds, in the cases' form.
Value message_value(ns::RpcMessage& m) {
    Value v = Value::object();
    v["type"] = m.type;
    v["content_type"] = m.content_type;
    v["id"] = ns::uuid_text(m.id);
    // Noted before to_public, which takes the message by non-const reference and so is free to
    // take the content out of it.
    const bool bytes = std::holds_alternative<ns::Bytes>(m.content);
    Content c = native_service::detail::to_public(m);
    if (bytes) {
        v["bytes"] = ns::vectors::to_hex(c.bytes.data(), c.bytes.size());
    } else if (m.content_type == ns::RpcContentTypes::TEXT) {
        // Text and JSON both arrive in c.json; only the content type tells which key the case
        // expects.
        v["text"] = c.json;
    } else {
        v["json"] = c.json;
    }
    return v;
}

// Picks the host function by the case's op. Apart from decode, each branch compares the payload in
// hex, without the frame's head and tail. An encode case for anything but an event matches no
// branch.
TEST(HostWireCases, Messages) {
    for (const Case& k : ns::vectors::load("rpc.json", kEnd)) {
        if (k.skip) continue;
        const Value& c = k.data;
        const std::string op = c.at("op").get<std::string>();
        // Adds the case name to any failure in this pass, including one raised inside id_of.
        SCOPED_TRACE(k.name);
        if (op == "decode") {
            ns::Bytes payload = ns::vectors::bytes(c.at("payload"));
            auto m = ns::decode_message_from(payload);
            // A payload that does not decode becomes null, so a case expects a refusal by giving
            // null as its message.
            const Value got = m ? message_value(*m) : Value(nullptr);
            // Comparing the dumped text is stricter than comparing values: 1 and 1.0 print
            // differently.
            EXPECT_EQ(got.dump(), c.at("message").dump());
        } else if (op == "json_request") {
            const auto laid = native_service::detail::json_request(
                id_of(c), c.at("method").get<std::string>(), c.at("params"));
            EXPECT_EQ(ns::vectors::to_hex(payload_of(laid).data(), payload_of(laid).size()),
                      c.at("payload").get<std::string>());
        } else if (op == "binary_request") {
            const auto laid =
                native_service::detail::binary_request(id_of(c), c.at("method").get<std::string>(),
                                                       c.at("params"), ns::vectors::bytes(c.at("data")));
            EXPECT_EQ(ns::vectors::to_hex(payload_of(laid).data(), payload_of(laid).size()),
                      c.at("payload").get<std::string>());
        } else if (op == "encode" && c.at("type") == ns::RpcTypes::EVENT) {
            // A host writes requests and events only; replies are the service's.
            Content event;
            event.type = static_cast<native_service::ContentType>(c.at("content_type").get<int>());
            // Text and JSON share the json field, with event.type set above telling them apart;
            // bytes have a field of their own.
            if (c.contains("text")) event.json = c["text"];
            if (c.contains("json")) event.json = c["json"];
            if (c.contains("bytes")) event.bytes = ns::vectors::bytes(c["bytes"]);
            const auto laid = native_service::detail::event_message(id_of(c), event);
            EXPECT_EQ(ns::vectors::to_hex(payload_of(laid).data(), payload_of(laid).size()),
                      c.at("payload").get<std::string>());
        }
    }
}

}  // namespace
