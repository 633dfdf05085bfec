// Random RPC payloads: decoding, binary requests, the JSON writer, and dispatch over a frame
// stream whose writes must all be well-formed RESPONSEs to requests that were made, or the
// RESET_CONFIRM owed for a payload that is an error packet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "fuzz/fuzz_support.hpp"
#include "link/frame_encoder.hpp"
#include "link/rpc_protocol.hpp"
#include "tests/link/fake_transport.hpp"

namespace {

using namespace ns;
using fuzz::require;

// Between them the handlers take no argument, any JSON, typed and optional values, raw bytes and
// named options, and two can throw, so random requests reach results and failures, immediate and
// asynchronous.
void register_methods(RpcProtocol& p) {
    p.register_method("count", immediate("count", [] { return 3; }));
    p.register_method("echo", immediate("echo", [](Json v) { return v; }));
    p.register_method("pair", immediate("pair", [](std::string s, std::optional<std::int64_t> n) {
                          return s + std::to_string(n.value_or(0));
                      }));
    p.register_method("bytes", immediate("bytes", [](Bytes b, std::optional<double> d) {
                          if (d && *d < 0) throw Error("negative");
                          return b;
                      }));
    p.register_method(
        "voices", with_named_options("voices", [](Json options) -> awaitable<Json> { co_return options; }));
    p.register_method("async", asynchronous("async", [](Json v, std::optional<bool> fail) -> awaitable<Json> {
                          if (fail && *fail) throw TypeError("asked to fail");
                          co_return v;
                      }));
    p.register_event_handler("event", [](std::uint8_t, const Content&) {});
}

// An empty result from parse_json fails here just as a different value does.
void check_json_round_trip(const Json& v) {
    const std::string wire = to_wire(v);
    require(wire.find('\n') == std::string::npos, "JSON written on more than one line");
    auto back = parse_json(wire);
    require(back && *back == v, "JSON writer output does not read back as the same value");
}

void check_binary_request(const Bytes& content) {
    BinaryRequest r;
    try {
        r = decode_binary_request(content);
    } catch (const Error&) {
        // Random bytes need not form a binary request, so ns::Error is an accepted outcome;
        // another exception type would escape and end the run.
        return;
    }
    check_json_round_trip(r.params);
    // Compares the decoded fields, not the bytes, so input that spells the same params differently
    // still passes.
    const BinaryRequest again = decode_binary_request(encode_binary_request(r.method, r.params, r.data));
    require(again.method == r.method && again.params == r.params && again.data == r.data,
            "binary request round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

// Feeds one framed payload at a time, tallying the replies each may earn, then checks the
// collected writes against those tallies. The tallies are upper limits: a missing reply is not
// reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    asio::io_context io;
    test::FakeTransport t;
    MessageStream ms(io.get_executor(), t);
    RpcProtocol rpc(io.get_executor(), ms);
    register_methods(rpc);
    ms.start_receiving();

    std::map<UuidBytes, int> requests;  // request ID -> how many REQUESTs carried it
    int error_packets = 0;
    while (in.remaining_bytes() > 0) {
        Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1024));
        if (payload.size() == 5 && payload[0] == 0xEE && payload[1] == 0xEE && payload[2] == 0xEE &&
            payload[3] == 0xEE) {
            // The frame decoder takes such a payload, for example EE EE EE EE 07, as an error
            // packet even inside a well-formed frame.
            ++error_packets;
        }
        auto m = decode_message(payload);
        if (m) {
            if (auto* j = std::get_if<Json>(&m->content)) check_json_round_trip(*j);
            if (auto* b = std::get_if<Bytes>(&m->content)) check_binary_request(*b);
            // Counts per ID, because random input may repeat one.
            if (m->type == RpcTypes::REQUEST) ++requests[m->id];
        }
        t.feed(FrameEncoder::frame(payload));
        // Running out of work stops the context, and a stopped one runs no handlers until it is
        // restarted.
        io.restart();
        while (io.poll() > 0) {
        }
    }

    std::map<UuidBytes, int> answers;
    const Bytes reset_confirm = FrameEncoder::protocol_message("RESET_CONFIRM");
    int confirms = 0;
    for (const auto& w : t.writes) {
        if (w == reset_confirm) {
            require(++confirms <= error_packets, "RESET_CONFIRM without an error packet");
            continue;
        }
        require(w.size() >= 12, "short frame");
        // Strips the 4-byte length, its 4-byte CRC and the trailing 4-byte payload CRC: a 30-byte
        // write leaves 18 bytes. Under 12 bytes the two iterators would cross, hence the check
        // before.
        Bytes payload(w.begin() + 8, w.end() - 4);
        auto m = decode_message(payload);
        require(m.has_value(), "reply does not decode");
        require(m->type == RpcTypes::RESPONSE, "only RESPONSEs are sent");
        // An ID never requested reads as 0 here, so its first reply already fails; two requests
        // under one ID allow two replies.
        require(++answers[m->id] <= requests[m->id], "more replies than requests under an ID");
    }
    return 0;
}
