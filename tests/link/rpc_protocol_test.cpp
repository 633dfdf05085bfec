/*
 * Runs RpcProtocol on top of MessageStream and a fake transport, all on one thread. Rig owns that
 * chain: a test feeds framed messages in, runs the io_context until nothing is ready, and reads
 * the transport's recorded writes back as RPC messages. Request and reply pairs go through
 * run_dispatch_cases, which repeats each case on a transport that writes at once and on one served
 * by the send loop. The back-pressure tests add StalledHost, whose gates hold writes open so that
 * replies pile up. The rest covers requests made by this end, events and cancellation.
 */
#include "link/rpc_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/task.hpp"
#include "link/crc32.hpp"
#include "link/frame_encoder.hpp"
#include "tests/link/fake_transport.hpp"
#include "tests/link/stdout_capture.hpp"

namespace ns {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::FakeTransport;

// Gives each n its own ID: byte i is n + 17 * i modulo 256, so id_of(1) starts 01 12 23. Two
// different values of n differ in all 16 bytes; since n is a single byte, there are 256 distinct
// IDs.
UuidBytes id_of(std::uint8_t n) {
    UuidBytes id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(n + i * 17);
    return id;
}

// Takes the content as raw bytes and checks nothing, so that invalid JSON, unknown types and
// broken binary requests can be put on the link as easily as valid ones.
Bytes rpc_payload(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id, const Bytes& content) {
    Bytes out(HEADER_SIZE + content.size());
    out[0] = type;
    out[1] = content_type;
    std::copy(id.begin(), id.end(), out.begin() + 2);
    std::copy(content.begin(), content.end(), out.begin() + HEADER_SIZE);
    return out;
}

// The handlers the tests call by name. Between them they cover no result, JSON, text and bytes as
// results, optional and typed parameters, named options, failures of both handler kinds, and two
// asynchronous handlers that finish in the opposite order to their start.
void register_test_methods(RpcProtocol& p) {
    p.register_method("count", immediate("count", [] { return 3; }));
    p.register_method("none", immediate("none", [] {}));
    p.register_method("echo", immediate("echo", [](Json v) { return v; }));
    // Shows how many arguments arrived and what they were: parameters that were not given stay
    // empty and are left out of the array. A JSON null counts as given, so params null yields
    // [null] while absent params yield [].
    p.register_method("collect", immediate("collect", [](std::optional<Json> a, std::optional<Json> b,
                                                         std::optional<Json> c) {
                          Json out = Json::array();
                          for (auto* o : {&a, &b, &c})
                              if (*o) out.push_back(**o);
                          return out;
                      }));
    p.register_method("bytes", immediate("bytes", [](Bytes b) { return b; }));
    // The request's data comes first, then its params in order. The typed parameters make the call
    // fail with a TypeError when a value has the wrong kind.
    p.register_method("bin_args", immediate("bin_args", [](Bytes data, std::string s, std::int64_t n) {
                          Json out = Json::object();
                          out["data"] = to_string(data);
                          out["s"] = s;
                          out["n"] = n;
                          return out;
                      }));
    p.register_method(
        "typed", immediate("typed", [](std::string s, std::int64_t n) { return s + std::to_string(n); }));
    p.register_method(
        "voices", with_named_options("voices", [](Json options) -> awaitable<Json> { co_return options; }));
    p.register_method("fail", immediate("fail", []() -> Json { throw Error("boom"); }));
    p.register_method("fail_empty", immediate("fail_empty", []() -> Json { throw Error(""); }));
    p.register_method("type_in_handler",
                      immediate("type_in_handler", []() -> Json { throw TypeError("cannot use that"); }));
    p.register_method("async_fail", asynchronous("async_fail", []() -> awaitable<Json> {
                          throw Error("async boom");
                          // Not reached, but a co_return in the body is what makes this lambda a
                          // coroutine, so the failure comes out when the call is awaited.
                          co_return nullptr;
                      }));
    p.register_method("slow", asynchronous("slow", []() -> awaitable<std::string> {
                          // Long enough for fast to finish first, and for a test to cancel the
                          // request while it sleeps.
                          co_await sleep_for(30ms);
                          co_return "slow";
                      }));
    p.register_method("fast", asynchronous("fast", []() -> awaitable<std::string> { co_return "fast"; }));
}

struct Rig {
    // The order of the members matters. ms uses io and t, and rpc uses ms, so each is built after
    // what it refers to and destroyed before it.
    asio::io_context io;
    FakeTransport t;
    MessageStream ms{io.get_executor(), t};
    RpcProtocol rpc{io.get_executor(), ms};

    // direct: a transport that writes at once, so that replies may leave from the receive loop's
    // own turn.
    explicit Rig(bool direct = false) {
        t.direct = direct;
        register_test_methods(rpc);
        // Comes last, once the transport's mode is set and the methods are registered, so that no
        // message can be read before the rig is complete.
        ms.start_receiving();
    }
    // Requests and the stream's loops end before they go: live tasks left behind are a fault.
    ~Rig() {
        // Keeps whatever is printed while shutting down out of the test's own output.
        test::StdoutCapture quiet;
        spawn(io.get_executor(), end_all());
        run();
    }
    // The protocol goes first, as its requests send their replies through the stream. Ending the
    // stream before them would take away what they still use.
    awaitable<void> end_all() {
        co_await rpc.shutdown();
        co_await ms.shutdown();
    }
    // Until nothing is ready (waiting tasks hold the loop's work count, so run() would block).
    void run() {
        // An io_context that has run out of work stays stopped until it is restarted, and poll
        // would then return 0 without running anything.
        io.restart();
        // One poll can make further handlers ready, so it is repeated until a pass runs none.
        // Timers that have not expired are not waited for, which is why tests with the slow
        // handler need run_until or run_for.
        while (io.poll() > 0) {
        }
    }
    // For handlers that sleep: until pred holds or two seconds have passed.
    template <class P>
    void run_until(P pred) {
        // Waits for at most 10 ms at a time, so that pred and the deadline are looked at again
        // even when no handler runs. Running out of time is not reported here; the caller's own
        // checks have to notice it.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!pred() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    }
    // One message in one read, run until nothing is ready. Tests that need several messages in the
    // same read, or need to queue some before anything runs, feed the transport directly.
    void feed(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id, const Bytes& content) {
        t.feed(FrameEncoder::frame(rpc_payload(type, content_type, id, content)));
        run();
    }
    // Every frame written so far, read back as an RPC message.
    std::vector<RpcMessage> sent() const {
        // Each recorded write is taken as one whole frame: the 8 bytes in front and the 4 at the
        // end are cut off and the rest is decoded. A write that failed but was recorded shows up
        // too. Where a protocol message such as RESET_CONFIRM is expected among the writes, the
        // test picks the frames out itself.
        std::vector<RpcMessage> out;
        for (const auto& w : t.writes) {
            Bytes payload(w.begin() + 8, w.end() - 4);
            auto m = decode_message(payload);
            EXPECT_TRUE(m) << "undecodable frame of " << w.size() << " bytes";
            if (m) out.push_back(std::move(*m));
        }
        return out;
    }
};

// Brings the three content kinds to one string for comparison. JSON is written out by to_wire, so
// the expected text needs the same spacing and key order, as in {"error": "boom"}. A test that
// cares about the kind has to check content_type as well.
std::string body_of(const RpcMessage& m) {
    if (auto* s = std::get_if<std::string>(&m.content)) return *s;
    if (auto* b = std::get_if<Bytes>(&m.content)) return to_string(*b);
    return to_wire(std::get<Json>(m.content));
}

// Takes the params as text rather than as a Json value, so a request with unparsable or very deep
// params can be built. For "m", "[]" and "xy" the result is a length of 1, m, a length of 2, []
// and then xy.
Bytes binary_request(std::string_view method, std::string_view params_text, std::string_view data) {
    auto be = [](std::size_t v) {
        return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    };
    return test::concat(
        {be(method.size()), bytes_of(method), be(params_text.size()), bytes_of(params_text), bytes_of(data)});
}

// Nested arrays with nothing in them: a depth of 3 gives [[[]]]. With 100000 levels it is valid
// JSON by its grammar and is refused for its depth alone.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// dropped and unhandled both mean that nothing is sent. They differ in what is left on stderr:
// nothing for a dropped message, a report for an unhandled one.
enum class Outcome { reply, dropped, unhandled };

// One request and what should come of it. reply_type and reply count only when the outcome is
// reply; the other cases fill them with 0 and an empty string. prefix serves error texts whose
// wording after a fixed start is left open.
struct DispatchCase {
    const char* name;
    std::uint8_t content_type;
    Bytes content;
    Outcome outcome;
    std::uint8_t reply_type;
    std::string reply;  // exact content, or its prefix when `prefix`
    bool prefix = false;
};

// Each case over both transports: replies written by the send loop, and written at once.
void run_dispatch_cases(const std::vector<DispatchCase>& cases) {
    std::uint8_t n = 0;
    // Builds the full list first, each case twice in a row, so that a single loop body serves both
    // transports. The copies live in the returned vector, which the range-for keeps alive until
    // the loop ends.
    for (const auto& [c, direct] : [&] {
             std::vector<std::pair<DispatchCase, bool>> both;
             for (const auto& c : cases)
                 for (bool d : {false, true}) both.emplace_back(c, d);
             return both;
         }()) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(direct ? "written at once" : "written by the send loop");
        // A fresh link for each run, so that one case cannot leave replies, pending requests or a
        // stopped loop for the next.
        Rig r(direct);
        const UuidBytes id = id_of(++n);
        testing::internal::CaptureStderr();
        test::StdoutCapture out;
        r.feed(RpcTypes::REQUEST, c.content_type, id, c.content);
        EXPECT_EQ(out.lines(), std::vector<std::string>{});
        // Ends the capture before any branch can leave this round. Only one stderr capture may be
        // active at a time, so a round that left it open would break the next one.
        const std::string err = testing::internal::GetCapturedStderr();
        const auto sent = r.sent();
        if (c.outcome != Outcome::reply) {
            EXPECT_TRUE(sent.empty());
            // An unanswered request's task ends with a failure that gets reported; a dropped one leaves no trace.
            EXPECT_EQ(err.empty(), c.outcome == Outcome::dropped) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        // A failure here returns from the helper, and the remaining cases of the table are not
        // run.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, RpcTypes::RESPONSE);
        EXPECT_EQ(sent[0].id, id);
        EXPECT_EQ(int(sent[0].content_type), int(c.reply_type));
        const std::string body = body_of(sent[0]);
        if (c.prefix) {
            // The end is checked too, so the error must still be a complete JSON object that
            // closes with its string, whatever the text in between.
            EXPECT_TRUE(body.starts_with(c.reply)) << body;
            EXPECT_TRUE(body.ends_with("\"}")) << body;
        } else {
            EXPECT_EQ(body, c.reply);
        }
    }
}

constexpr auto J = RpcContentTypes::JSON;
constexpr auto T = RpcContentTypes::TEXT;
constexpr auto B = RpcContentTypes::BINARY;

// Params that are an array are spread over the parameters, and anything else, null included, is
// one argument. So {"text": "abc"} and [{"text": "abc"}] reach collect alike. A handler with named
// options differs: its options must be the first element of an array, values after them are
// ignored, and the same object given directly is a TypeError. For integers, 18446744073709551615
// is held at 9223372036854775807 and true counts as 1.
TEST(RpcDispatch, ArgumentForms) {
    run_dispatch_cases({
        {"params absent: no arguments", J, bytes_of(R"({"method": "collect"})"), Outcome::reply, J, "[]"},
        {"params absent, zero-argument handler", J, bytes_of(R"({"method": "count"})"), Outcome::reply, J,
         "3"},
        {"params object: one argument", J, bytes_of(R"({"method": "collect", "params": {"text": "abc"}})"),
         Outcome::reply, J, R"([{"text": "abc"}])"},
        {"params [object]: the same", J, bytes_of(R"({"method": "collect", "params": [{"text": "abc"}]})"),
         Outcome::reply, J, R"([{"text": "abc"}])"},
        {"params array: positional", J, bytes_of(R"({"method": "collect", "params": [1, "two", null]})"),
         Outcome::reply, J, R"([1, "two", null])"},
        {"params text: one argument", J, bytes_of(R"({"method": "collect", "params": "solo"})"),
         Outcome::reply, J, R"(["solo"])"},
        {"params null: one argument", J, bytes_of(R"({"method": "collect", "params": null})"), Outcome::reply,
         J, "[null]"},
        {"params number: one argument", J, bytes_of(R"({"method": "collect", "params": 5})"), Outcome::reply,
         J, "[5]"},
        {"other members ignored", J, bytes_of(R"({"id": 9, "method": "count", "extra": [1]})"),
         Outcome::reply, J, "3"},
        {"named options", J,
         bytes_of(R"({"method": "voices", "params": [{"Gender": "Female", "Locale": "zh-CN"}, 7]})"),
         Outcome::reply, J, R"({"Gender": "Female", "Locale": "zh-CN"})"},
        {"named options, params []", J, bytes_of(R"({"method": "voices", "params": []})"), Outcome::reply, J,
         "{}"},
        {"named options, params absent", J, bytes_of(R"({"method": "voices"})"), Outcome::reply, J, "{}"},
        {"named-options object given directly", J,
         bytes_of(R"({"method": "voices", "params": {"Gender": "Female"}})"), Outcome::reply, J,
         R"({"error": "TypeError error: )", true},
        {"named-options handler given a positional value", J,
         bytes_of(R"({"method": "voices", "params": [1]})"), Outcome::reply, J,
         R"({"error": "TypeError error: )", true},
        {"object first element to a handler without named options", J,
         bytes_of(R"({"method": "collect", "params": [{"a": 1}, 2]})"), Outcome::reply, J,
         R"([{"a": 1}, 2])"},
        {"binary request: data then params", B, binary_request("bin_args", R"(["s", 4])", "xyz"),
         Outcome::reply, J, R"({"data": "xyz", "s": "s", "n": 4})"},
        {"integer beyond the signed range saturates", J,
         bytes_of(R"({"method": "typed", "params": ["n", 18446744073709551615]})"), Outcome::reply, T,
         "n9223372036854775807"},
        {"boolean as integer", J, bytes_of(R"({"method": "typed", "params": ["n", true]})"), Outcome::reply,
         T, "n1"},
        {"binary request in TEXT that is not UTF-8", T,
         binary_request("bytes", "[]", std::string("\xFF\x00", 2)), Outcome::reply, B,
         std::string("\xFF\x00", 2)},
    });
}

// A binary request's data or a large JSON value reaches the handler without a copy: const&
// parameters see the stored argument, by-value ones get it moved in (a 20 MiB copy cost a host
// 70 ms a call on a VM whose page faults are slow).
TEST(RpcHandlers, ArgumentsReachTheHandlerWithoutACopy) {
    const void* seen = nullptr;
    // The address of the argument's own bytes, which stays the same when the value is moved and
    // changes when it is copied. get_ref returns a reference into the JSON value, so looking does
    // not make a copy itself.
    auto data_of = [](const Arg& a) -> const void* {
        if (auto* b = std::get_if<Bytes>(&a)) return b->data();
        return std::get<Json>(a).get_ref<const std::string&>().data();
    };
    // binary tells which argument the loop builds: a Bytes when true, a JSON string when false. It
    // has to match the handler's parameter, or the call throws.
    struct Case {
        const char* name;
        MethodHandler handler;
        bool binary;
    } cases[] = {
        {"const Arg&, bytes", immediate("h", [&](const Arg& a) { seen = data_of(a); }), true},
        {"const Arg&, text", immediate("h", [&](const Arg& a) { seen = data_of(a); }), false},
        {"Arg by value", immediate("h", [&](Arg a) { seen = data_of(a); }), true},
        {"const Bytes&", immediate("h", [&](const Bytes& b) { seen = b.data(); }), true},
        {"Bytes by value", immediate("h", [&](Bytes b) { seen = b.data(); }), true},
        {"const Json&", immediate("h", [&](const Json& j) { seen = j.get_ref<const std::string&>().data(); }),
         false},
        {"Json by value", immediate("h", [&](Json j) { seen = j.get_ref<const std::string&>().data(); }),
         false},
        {"std::string", immediate("h", [&](std::string s) { seen = s.data(); }), false},
        {"asynchronous, Json by value",
         asynchronous("h",
                      [&](Json j) -> awaitable<void> {
                          seen = j.get_ref<const std::string&>().data();
                          co_return;
                      }),
         false},
    };
    for (auto& c : cases) {
        CallArgs args;
        if (c.binary) {
            // 1 << 20 is 1048576 bytes, on the heap for both kinds of argument. A short
            // std::string may be stored inside the object itself, and its address would then
            // change even when it is moved.
            args.positional.emplace_back(Bytes(1 << 20, 7));
        } else {
            args.positional.emplace_back(Json(std::string(1 << 20, 'a')));
        }
        // Read before the call, because a handler with a by-value parameter moves the argument out
        // of args.
        const void* stored = data_of(args.positional[0]);
        seen = nullptr;
        // An immediate handler runs on args that stay with the caller. An asynchronous one takes
        // them over and needs an io_context to run in; run returns once the coroutine has
        // finished, so seen is set by then.
        if (c.handler.immediate) {
            c.handler.call_now(args);
        } else {
            asio::io_context io;
            asio::co_spawn(io, c.handler.call_async(std::move(args)), asio::detached);
            io.run();
        }
        EXPECT_EQ(seen, stored) << c.name;
    }

    // A borrowed parameter still checks its kind.
    CallArgs text;
    text.positional.emplace_back(Json("abc"));
    // Takes its parameter by reference, so there is no conversion that could reject the JSON
    // string; the check on the stored kind has to do it.
    auto wants_bytes = immediate("wants_bytes", [](const Bytes&) {});
    try {
        wants_bytes.call_now(text);
        ADD_FAILURE() << "a JSON argument passed as bytes";
    } catch (const TypeError& e) {
        // rfind with position 0 can match only at the start, so the result 0 means that the text
        // begins with this prefix. The argument is counted from 1.
        EXPECT_EQ(std::string(e.what()).rfind("wants_bytes() argument 1 must be bytes, not ", 0), 0u)
            << e.what();
    }
}

// The reply's content type follows from what the handler returned, not from the request. A string
// goes out as TEXT without quotes, even when it comes from a handler that returns Json, and bytes
// go out as BINARY. Other JSON values stay JSON, and a handler without a result answers null.
TEST(RpcDispatch, ReplyContentFollowsTheResultKind) {
    run_dispatch_cases({
        {"object: JSON", J, bytes_of(R"({"method": "echo", "params": [{"a": "é"}]})"), Outcome::reply, J,
         R"({"a": "é"})"},
        {"text: TEXT", J, bytes_of(R"({"method": "echo", "params": ["中文"]})"), Outcome::reply, T, "中文"},
        {"typed text result: TEXT", J, bytes_of(R"({"method": "typed", "params": ["a", 1]})"), Outcome::reply,
         T, "a1"},
        {"bytes: BINARY", B, binary_request("bytes", "[]", std::string("\0\x01", 2)), Outcome::reply, B,
         std::string("\0\x01", 2)},
        {"array: JSON", J, bytes_of(R"({"method": "echo", "params": [[1, [2]]]})"), Outcome::reply, J,
         "[1, [2]]"},
        {"integer: JSON", J, bytes_of(R"({"method": "echo", "params": [7]})"), Outcome::reply, J, "7"},
        {"float: JSON", J, bytes_of(R"({"method": "echo", "params": [1.5]})"), Outcome::reply, J, "1.5"},
        {"boolean: JSON", J, bytes_of(R"({"method": "echo", "params": [false]})"), Outcome::reply, J,
         "false"},
        {"null: JSON", J, bytes_of(R"({"method": "echo", "params": [null]})"), Outcome::reply, J, "null"},
        {"no result: JSON null", J, bytes_of(R"({"method": "none"})"), Outcome::reply, J, "null"},
    });
}

// These failures are answered, with the request's own ID and a JSON object holding error. A method
// that is absent or null is looked up as None and true as True, while 5 becomes the text 5. Binary
// requests that cannot be decoded are answered as well, since the message header had already given
// the ID. A TypeError gets a prefix that other failures lack, whether it came from matching the
// arguments or from the handler.
TEST(RpcDispatch, ErrorReplies) {
    run_dispatch_cases({
        {"unknown method", J, bytes_of(R"({"method": "x"})"), Outcome::reply, J,
         R"({"error": "Method not found: x"})"},
        {"method absent", J, bytes_of(R"({"params": []})"), Outcome::reply, J,
         R"({"error": "Method not found: None"})"},
        {"method null", J, bytes_of(R"({"method": null})"), Outcome::reply, J,
         R"({"error": "Method not found: None"})"},
        {"method number", J, bytes_of(R"({"method": 5})"), Outcome::reply, J,
         R"({"error": "Method not found: 5"})"},
        {"method boolean", J, bytes_of(R"({"method": true})"), Outcome::reply, J,
         R"({"error": "Method not found: True"})"},
        {"unknown binary method", B, binary_request("nope", "[]", ""), Outcome::reply, J,
         R"({"error": "Method not found: nope"})"},
        {"empty binary request",
         B,
         {},
         Outcome::reply,
         J,
         R"({"error": "Failed to decode binary request: )",
         true},
        {"binary params an object", B, binary_request("bytes", "{}", ""), Outcome::reply, J,
         R"({"error": "Failed to decode binary request: )", true},
        {"binary params not JSON", B, binary_request("bytes", "[", ""), Outcome::reply, J,
         R"({"error": "Failed to decode binary request: )", true},
        {"binary method not UTF-8", B, binary_request("\xFF", "[]", ""), Outcome::reply, J,
         R"({"error": "Failed to decode binary request: )", true},
        {"binary params nested too deep", B, binary_request("bytes", deep_array(100000), ""), Outcome::reply,
         J, R"({"error": "Failed to decode binary request: params are not valid JSON"})"},
        {"too few arguments", J, bytes_of(R"({"method": "typed", "params": ["a"]})"), Outcome::reply, J,
         R"({"error": "TypeError error: )", true},
        {"too many arguments", J, bytes_of(R"({"method": "typed", "params": ["a", 1, 2]})"), Outcome::reply,
         J, R"({"error": "TypeError error: )", true},
        {"wrong kind", J, bytes_of(R"({"method": "typed", "params": [1, "a"]})"), Outcome::reply, J,
         R"({"error": "TypeError error: )", true},
        {"bytes where text is wanted", B, binary_request("typed", "[1]", ""), Outcome::reply, J,
         R"({"error": "TypeError error: )", true},
        {"arguments to a zero-argument handler", J, bytes_of(R"({"method": "count", "params": [1]})"),
         Outcome::reply, J, R"({"error": "TypeError error: )", true},
        {"type error raised by the handler", J, bytes_of(R"({"method": "type_in_handler"})"), Outcome::reply,
         J, R"({"error": "TypeError error: cannot use that"})"},
        {"handler failure", J, bytes_of(R"({"method": "fail"})"), Outcome::reply, J, R"({"error": "boom"})"},
        {"handler failure without text", J, bytes_of(R"({"method": "fail_empty"})"), Outcome::reply, J,
         R"({"error": ""})"},
        {"asynchronous handler failure", J, bytes_of(R"({"method": "async_fail"})"), Outcome::reply, J,
         R"({"error": "async boom"})"},
    });
}

// A reply the host would refuse (and reset the link for) goes out as an error instead, whatever
// the result's kind.
TEST(RpcDispatch, ResultsLargerThanAHostTakesAreAnsweredWithAnError) {
    // All cases that are too large are exactly one byte over, so this one text serves them all.
    // The size named is that of the reply's content, without header or frame.
    const std::string too_large = "Reply too large for the link: " + std::to_string(kMaxReplyContent + 1) +
                                  " bytes, at most " + std::to_string(kMaxReplyContent);
    struct Case {
        const char* name;
        std::function<Result()> result;
        std::uint8_t content_type;  // of the reply; JSON for the error
        std::size_t size;           // of the reply's content
    };
    const Case cases[] = {
        {"bytes at the limit", [] { return Bytes(kMaxReplyContent, 7); }, B, kMaxReplyContent},
        {"bytes past it", [] { return Bytes(kMaxReplyContent + 1, 7); }, J, 0},
        {"a reply body at the limit",
         [] {
             return ReplyBody{Bytes(kMaxReplyContent, 7), nullptr, std::nullopt};
         },
         B, kMaxReplyContent},
        {"a reply body past it",
         [] {
             return ReplyBody{Bytes(kMaxReplyContent + 1, 7), nullptr, std::nullopt};
         },
         J, 0},
        {"text past it", [] { return std::string(kMaxReplyContent + 1, 'a'); }, J, 0},
        {"JSON past it",
         [] {
             Json list = Json::array();
             // Serialized, the string gains two quotes and two brackets: kMaxReplyContent - 3 + 4
             // is one byte over the limit. The limit thus applies to the text that would be sent,
             // not to the length of the string.
             list.push_back(std::string(kMaxReplyContent - 3, 'a'));
             return list;  // ["..."]
         },
         J, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // c is captured by reference, which holds because the rig and its handlers end within the
        // same round of the loop.
        r.rpc.register_method("large", immediate("large", [&c]() -> Result { return c.result(); }));
        r.feed(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "large"})"));
        const auto sent = r.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].content_type, c.content_type);
        if (c.content_type == J) {
            EXPECT_EQ(body_of(sent[0]), to_wire(Json{{"error", too_large}}));
        } else {
            EXPECT_EQ(std::get<Bytes>(sent[0].content).size(), c.size);
        }
    }
}

// A reply body, in memory or left in its file (read for a transport that cannot send from files,
// as this test's), is framed exactly as the same bytes, its CRC known or not (the frame's is then
// joined from it, else computed), written at once in parts or queued; a file that no longer holds
// its bytes is answered with an error, nothing of the reply having left.
TEST(RpcDispatch, ReplyBodiesAreFramedLikeTheSameBytes) {
    // A file whose stated size can differ from what it holds. With claimed 5 above the real
    // length, it looks like one that was cut short after it was measured.
    struct MemoryFile final : FileBytes {
        std::string data;
        std::uint64_t claimed;
        MemoryFile(std::string d, std::uint64_t c) : data(std::move(d)), claimed(c) {}
        std::uint64_t size() const override { return claimed; }
        // Copies at most n bytes and returns how many there were. A read that crosses the end
        // comes back short, and one at or past the end returns 0; that is how the sender can tell
        // that the claimed size no longer holds.
        std::size_t read_at(std::uint8_t* dst, std::uint64_t offset, std::size_t n) const override {
            if (offset >= data.size()) return 0;
            const std::size_t got = std::min<std::size_t>(n, data.size() - offset);
            std::copy_n(data.data() + offset, got, dst);
            return got;
        }
    };
    // Holds bytes that are not UTF-8, so it can only come back unchanged if it is treated as
    // binary.
    const std::string audio = "\x01\x02 cached audio \xFF";
    struct Case {
        const char* name;
        bool in_file;
        bool crc_known;
        std::uint64_t claimed;
        std::string content;
    };
    // claimed matters only for the file cases and is 0 for the others. The empty body checks that
    // a reply without content is still framed, and 70000 bytes is a size that no longer fits in 16
    // bits.
    const Case cases[] = {
        {"in memory, CRC known", false, true, 0, audio},
        {"in memory, CRC not known", false, false, 0, audio},
        {"in memory, empty", false, false, 0, ""},
        {"in memory, 70000 bytes", false, true, 0, std::string(70000, 'a')},
        {"in a file, CRC known", true, true, audio.size(), audio},
        {"in a file, CRC not known", true, false, audio.size(), audio},
        {"in a file shrunk since measured", true, true, audio.size() + 5, audio},
    };
    for (const bool direct : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? ", written at once" : ""));
            Rig r(direct);
            r.rpc.register_method("body", immediate("body", [&]() -> Result {
                                      ReplyBody body;
                                      if (c.in_file) {
                                          body.file = std::make_shared<MemoryFile>(c.content, c.claimed);
                                      } else {
                                          body.bytes = bytes_of(c.content);
                                      }
                                      // Covers the content alone. The frame's own CRC also takes
                                      // in what precedes the content, so this value cannot be used
                                      // for it as it is.
                                      if (c.crc_known)
                                          body.crc = crc32(bytes_of(c.content).data(), c.content.size());
                                      return body;
                                  }));
            r.feed(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "body"})"));
            // Holds for the shrunk file too: the error is the only write, so no part of the broken
            // reply went out ahead of it.
            ASSERT_EQ(r.t.writes.size(), 1u);
            // True for bodies in memory and for files whose size still matches. The frame is
            // compared byte for byte, CRC included, with one built from the whole content.
            if (!c.in_file || c.claimed == c.content.size()) {
                EXPECT_EQ(r.t.writes[0], FrameEncoder::frame(rpc_payload(RpcTypes::RESPONSE, B, id_of(1),
                                                                         bytes_of(c.content))));
            } else {
                EXPECT_EQ(body_of(r.sent()[0]),
                          to_wire(Json{{"error", "a file changed while it was read for sending"}}));
            }
        }
    }
}

// Without a reply the host learns nothing, so the table separates two cases. Messages that decode
// but are not usable requests, such as a TEXT request, a JSON array or a method that is itself an
// array, fail in the request's task and are reported. Payloads that decode_message refuses go away
// silently, before there is a request at all.
TEST(RpcDispatch, RequestsThatGetNoReply) {
    run_dispatch_cases({
        {"TEXT request", T, bytes_of(R"({"method": "count"})"), Outcome::unhandled, 0, {}},
        {"JSON array", J, bytes_of(R"([{"method": "count"}])"), Outcome::unhandled, 0, {}},
        {"JSON number", J, bytes_of("5"), Outcome::unhandled, 0, {}},
        {"JSON string", J, bytes_of(R"("count")"), Outcome::unhandled, 0, {}},
        {"method an array", J, bytes_of(R"({"method": ["count"]})"), Outcome::unhandled, 0, {}},
        {"method an object", J, bytes_of(R"({"method": {"a": 1}})"), Outcome::unhandled, 0, {}},
        {"invalid JSON", J, bytes_of(R"({"method": )"), Outcome::dropped, 0, {}},
        // copying such params would overflow the stack
        {"JSON nested too deep",
         J,
         bytes_of(R"({"method": "echo", "params": )" + deep_array(100000) + "}"),
         Outcome::dropped,
         0,
         {}},
        {"JSON not UTF-8", J, bytes_of("{\"method\": \"\xFF\"}"), Outcome::dropped, 0, {}},
        {"unknown content type", 3, bytes_of(R"({"method": "count"})"), Outcome::dropped, 0, {}},
    });
}

TEST(RpcDispatch, ShortPayloadAndUnknownMessageTypeAreDropped) {
    Rig r;
    // 17 bytes are one short of a message header. The frame itself is valid, so it gets past the
    // framing and is refused as a message. It is only queued here; the feed below runs both.
    r.t.feed(FrameEncoder::frame(Bytes(17, 0)));
    r.feed(7, J, id_of(1), bytes_of(R"({"method": "count"})"));
    EXPECT_TRUE(r.t.writes.empty());
    r.feed(RpcTypes::REQUEST, J, id_of(2), bytes_of(R"({"method": "count"})"));
    ASSERT_EQ(r.sent().size(), 1u);  // the link carries on
}

TEST(RpcDispatch, RepliesLeaveInTheOrderRequestsFinish) {
    Rig r;
    // Both requests are queued before anything runs, so slow is started first and is still asleep
    // when fast has its answer.
    r.t.feed(
        FrameEncoder::frame(rpc_payload(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "slow"})"))));
    r.t.feed(
        FrameEncoder::frame(rpc_payload(RpcTypes::REQUEST, J, id_of(2), bytes_of(R"({"method": "fast"})"))));
    r.run_until([&] { return r.t.writes.size() == 2; });
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, id_of(2));
    EXPECT_EQ(body_of(sent[0]), "fast");
    EXPECT_EQ(sent[1].id, id_of(1));
    EXPECT_EQ(body_of(sent[1]), "slow");
}

// A request and an error packet in one read: the reset cannot fail its reply (answered in the
// receive loop's turn, it is in flight and leaves whole; as a task, it starts after the read).
TEST(RpcDispatch, RequestBeforeAnErrorPacketInTheSameReadIsStillAnswered) {
    Rig r;
    test::StdoutCapture quiet;
    const Bytes request =
        FrameEncoder::frame(rpc_payload(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "count"})")));
    r.t.write_gate = std::make_shared<Completion<void>>();  // writes take a while, as on a busy socket
    // Joined into one chunk, so that the error packet is handled in the same pass over the bytes
    // as the request before it.
    r.t.feed(test::concat({request, FrameEncoder::error_packet(2)}));
    r.run();
    // Ends the write that was waiting. The gate is then removed, so that later writes do not wait.
    r.t.write_gate->set_value();
    r.t.write_gate.reset();
    r.run();
    ASSERT_EQ(r.t.writes.size(), 2u);
    // The confirmation and the reply may leave in either order; the test asks only that both do,
    // and finds out here which came first.
    const bool confirm_first = r.t.writes[0] == FrameEncoder::protocol_message("RESET_CONFIRM");
    EXPECT_EQ(r.t.writes[confirm_first ? 0 : 1], FrameEncoder::protocol_message("RESET_CONFIRM"));
    const Bytes& frame = r.t.writes[confirm_first ? 1 : 0];
    Bytes payload(frame.begin() + 8, frame.end() - 4);
    const auto reply = decode_message(payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, id_of(1));
    EXPECT_EQ(body_of(*reply), "3");
}

// A request answered within the receive loop's own turn must see what a task of its own would
// have seen: the work started by an earlier event, reply or request in the same read runs first.
TEST(RpcDispatch, AnAnswerAtOnceWaitsForWorkStartedBeforeIt) {
    struct Case {
        const char* name;
        std::uint8_t type;  // of the message before the request
        std::string content;
    } cases[] = {
        {"a host event whose handler starts a task", RpcTypes::EVENT, R"("set")"},
        {"an asynchronous request", RpcTypes::REQUEST, R"({"method": "set"})"},
        {"a reply whose waiter goes on", RpcTypes::RESPONSE, R"({"result": "set"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(true);
        int value = 0;
        // Reads value at the moment it runs. Called ahead of the work before it, it would answer 0
        // instead of 7.
        r.rpc.register_method("get", immediate("get", [&value] { return value; }));
        r.rpc.register_method("set", asynchronous("set", [&value]() -> awaitable<void> {
                                  value = 7;
                                  co_return;
                              }));
        // Takes the pointer as a parameter, not as a capture: a coroutine keeps its parameters in
        // its own frame, while the captures belong to the lambda object.
        auto later = [](int* v) -> awaitable<void> {
            *v = 7;
            co_return;
        };
        r.rpc.register_event_handler(
            "event", [&](std::uint8_t, const Content&) { spawn(r.io.get_executor(), later(&value)); });
        UuidBytes first = id_of(1);
        // A reply needs a request that waits for it, so one is sent first and its ID taken from
        // the wire. The recorded write is then cleared, leaving only answers for the checks below.
        if (c.type == RpcTypes::RESPONSE) {
            auto ask = [](RpcProtocol& rpc, int* v) -> awaitable<void> {
                co_await rpc.send_request("ping", Json::array());
                *v = 7;
            };
            spawn(r.io.get_executor(), ask(r.rpc, &value));
            r.run();
            ASSERT_EQ(r.sent().size(), 1u);
            first = r.sent()[0].id;
            r.t.writes.clear();
        }
        // One read holding both messages: the one that sets the value and, right behind it, the
        // request that reads it.
        r.t.feed(test::concat({FrameEncoder::frame(rpc_payload(c.type, J, first, bytes_of(c.content))),
                               FrameEncoder::frame(rpc_payload(RpcTypes::REQUEST, J, id_of(2),
                                                               bytes_of(R"({"method": "get"})")))}));
        r.run();
        const auto sent = r.sent();
        ASSERT_FALSE(sent.empty());
        // The last message sent, because in the asynchronous case the set request has an answer of
        // its own that leaves before this one.
        EXPECT_EQ(sent.back().id, id_of(2));
        EXPECT_EQ(body_of(sent.back()), "7");
    }
}

// 200 requests arrive in one read, fewer than the 256 IDs that id_of can tell apart. Each asks for
// its own number back, so an answer under the wrong ID, a lost one or a change of order would
// show.
TEST(RpcDispatch, ManyConcurrentRequestsAreAllAnswered) {
    Rig r;
    Bytes all;
    for (int i = 0; i < 200; ++i) {
        const std::string req = R"({"method": "echo", "params": [)" + std::to_string(i) + "]}";
        const Bytes f =
            FrameEncoder::frame(rpc_payload(RpcTypes::REQUEST, J, id_of(std::uint8_t(i)), bytes_of(req)));
        all.insert(all.end(), f.begin(), f.end());
    }
    r.t.feed(all);
    r.run();
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(sent[i].id, id_of(std::uint8_t(i)));
        EXPECT_EQ(body_of(sent[i]), std::to_string(i));
    }
}

TEST(RpcDispatch, FailedResultSendIsAnsweredWithItsText) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        Rig r(direct);
        // The first write fails but is still recorded, so sent() shows the lost result 3 first and
        // then the error that takes its place under the same ID.
        r.t.failing_writes = {0};
        r.feed(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "count"})"));
        const auto sent = r.sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(body_of(sent[0]), "3");
        EXPECT_EQ(sent[1].id, id_of(1));
        EXPECT_EQ(body_of(sent[1]), R"({"error": "write broke"})");
    }
}

// A transport may fail a write with operation_aborted without anyone cancelling (a pipe's I/O
// cancelled under it): that is a failed send, and the request is still answered.
TEST(RpcDispatch, AbortedWriteIsAFailureNotACancellation) {
    // Like the failed write above, but with an error code that asio also uses for cancellation.
    // Taken for a cancelled task, the request would end without its second message.
    Rig r;
    r.t.aborted_writes = {0};
    r.feed(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "count"})"));
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].id, id_of(1));
    EXPECT_EQ(body_of(sent[1]), R"({"error": "Operation canceled"})");
}

TEST(RpcDispatch, CancelledRequestSendsNothing) {
    Rig r;
    // Returns while the handler is still asleep, so the request is in progress when it is
    // cancelled.
    r.feed(RpcTypes::REQUEST, J, id_of(1), bytes_of(R"({"method": "slow"})"));
    asio::use_service<TaskRegistry>(r.io).cancel_all();
    r.io.restart();
    // The time has to pass for real: an answer that came when the sleep ends would show up within
    // these 100 ms.
    r.io.run_for(100ms);  // past the handler's 30 ms
    EXPECT_TRUE(r.t.writes.empty());
}

// A host that has stopped reading: every write waits (recorded when it starts) until it is let go.
// Requests for "big" are answered with replies of a size that fills the mark with
// kMaxRequestsWhileBehind of them; the calls are counted.
struct StalledHost {
    // Divides the mark evenly, so that kBehind replies of this size about reach it. The division
    // rounds down; the first reply, which still counts while it is in flight, makes up for what is
    // lost.
    static constexpr std::size_t kReply =
        MessageStream::kSendHighWater / RpcProtocol::kMaxRequestsWhileBehind;
    static constexpr std::size_t kBehind = RpcProtocol::kMaxRequestsWhileBehind;
    // The first reply leaves from the receive loop's turn (the link is idle then), outside the
    // count of requests in progress: it is in flight, the transport taking nothing of it.
    static constexpr std::size_t kStarted = kBehind + 1;
    Rig& r;
    std::size_t calls = 0;

    // direct: the transport takes nothing at once and owes the whole first reply until read_all.
    StalledHost(Rig& rig, bool direct) : r(rig) {
        // The handler holds this, so no request for big may start once the StalledHost is gone. It
        // also counts its calls, which is how the tests see whether a request was started, apart
        // from whether its answer has left.
        r.rpc.register_method("big", immediate("big", [this] {
                                  ++calls;
                                  return Bytes(kReply, std::uint8_t('a' + calls % 26));
                              }));
        r.rpc.register_method("big_for", immediate("big_for", [this](const Bytes&) {
                                  ++calls;
                                  return Bytes(kReply, std::uint8_t('a' + calls % 26));
                              }));
        // The gate must be in place before the first request is fed, or the first reply would
        // leave at once and nothing would pile up.
        r.t.write_gate = std::make_shared<Completion<void>>();
        if (direct) {
            r.t.takes_at_once = 0;
            r.t.rest_gate = std::make_shared<Completion<void>>();
        }
    }
    // n requests for "big" in one read, IDs 1..n; `binary`: binary requests large enough for
    // their bulk to be taken apart from their front.
    void send_burst(int n, bool binary = false) {
        Bytes all;
        // IDs start at 1 and have to fit in one byte, so n can be at most 255. Tests use 100 for a
        // request of their own beside a burst of 40.
        for (int i = 1; i <= n; ++i) {
            const Bytes content =
                binary ? binary_request("big_for", "[]", std::string(FrameDecoder::kSplitFrom, 'x'))
                       : bytes_of(R"({"method": "big"})");
            const Bytes f = FrameEncoder::frame(
                rpc_payload(RpcTypes::REQUEST, binary ? B : J, id_of(std::uint8_t(i)), content));
            all.insert(all.end(), f.begin(), f.end());
        }
        r.t.feed(all);
        r.run();
    }
    // The write under way ends; the next one waits again.
    void read_one() {
        // The new gate is put in before the old one opens. The other way round, the next write
        // would find no gate and go straight through.
        auto gate = std::exchange(r.t.write_gate, std::make_shared<Completion<void>>());
        gate->set_value();
        r.run();
    }
    void read_all() {
        // Each gate is cleared before it is opened, so that writes started as a result do not wait
        // again. rest_gate is empty unless the transport is direct, and is then skipped.
        for (auto* gate : {&r.t.rest_gate, &r.t.write_gate})
            if (auto g = std::exchange(*gate, nullptr)) g->set_value();
        r.run();
    }
};

// outcome is set only after the send has been awaited, so an empty string means that the event is
// still waiting or has failed.
awaitable<void> send_event(RpcProtocol& rpc, std::string* outcome) {
    Json event = Json::object();
    event["event"] = "still goes";
    co_await rpc.send_json(std::move(event));
    *outcome = "sent";
}

awaitable<void> end_and_record(Rig& r, bool* done) {
    co_await r.end_all();
    *done = true;
}

// While the replies waiting for the host are at the mark, no request starts and nothing more is
// read: the host's next request stays in its own socket. Events still go; once the host reads,
// every request is answered, once, in the order they finished (here: as they came).
TEST(RpcBackPressure, AHostThatStopsReadingStopsNewRequestsAndLosesNothing) {
    // The four combinations of how replies are written and how requests arrive. Large binary
    // requests matter here because their data is taken apart from their front, so the receive loop
    // may have to stop in another place.
    for (auto [direct, binary] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(direct ? "written at once" : "written by the send loop");
        SCOPED_TRACE(binary ? "large binary requests" : "JSON requests");
        Rig r(direct);
        StalledHost host(r, direct);
        host.send_burst(40, binary);
        EXPECT_EQ(host.calls, StalledHost::kStarted);
        EXPECT_GE(r.ms.waiting_bytes(), MessageStream::kSendHighWater);
        // Fed while the link is stopped, so it has to stay in the transport. The read count is
        // taken afterwards and must not move while the loop runs.
        r.t.feed(FrameEncoder::frame(
            rpc_payload(RpcTypes::REQUEST, J, id_of(100), bytes_of(R"({"method": "count"})"))));
        std::string event;
        spawn(r.io.get_executor(), send_event(r.rpc, &event));
        const std::size_t reads = r.t.reads_served;
        r.run();
        EXPECT_EQ(r.t.reads_served, reads);
        EXPECT_EQ(host.calls, StalledHost::kStarted);

        host.read_all();
        EXPECT_EQ(host.calls, 40u);
        EXPECT_EQ(event, "sent");
        EXPECT_EQ(r.ms.waiting_bytes(), 0u);
        std::vector<UuidBytes> answered;
        for (const auto& m : r.sent()) {
            // The event sent in the meantime is among the writes as well, and is skipped so that
            // only answers are put in order.
            if (m.type != RpcTypes::RESPONSE) continue;
            answered.push_back(m.id);
            if (m.id == id_of(100)) {
                EXPECT_EQ(body_of(m), "3");
            } else {
                EXPECT_EQ(std::get<Bytes>(m.content).size(), StalledHost::kReply);
            }
        }
        // IDs 1 to 40, then 100. Comparing whole lists finds a missing answer, a second one and a
        // change of order alike.
        std::vector<UuidBytes> expected;
        for (int i = 1; i <= 40; ++i) expected.push_back(id_of(std::uint8_t(i)));
        expected.push_back(id_of(100));
        EXPECT_EQ(answered, expected);
    }
}

// Once stopped at the mark, requests start again only below the low mark, and then only as many
// as may be in progress while the host is behind.
TEST(RpcBackPressure, RequestsStartAgainBelowTheLowMark) {
    Rig r;
    StalledHost host(r, false);
    host.send_burst(40);
    ASSERT_EQ(host.calls, StalledHost::kStarted);
    // Size of one reply as it counts towards the mark, header and frame included. The division is
    // exact because all the replies are equally large and the first, still in flight, counts in
    // full.
    const std::size_t frame = r.ms.waiting_bytes() / StalledHost::kStarted;
    // Each write that ends takes one reply off what waits; none starts while it is at the low
    // mark or above it.
    std::size_t written = 0;
    // Stops one write short of going below the low mark. If 9 replies were waiting and the mark
    // were worth 4 of them, the loop would write 5, leaving 4, and the next write would be the one
    // that crosses it.
    while ((StalledHost::kStarted - written - 1) * frame >= MessageStream::kSendLowWater) {
        host.read_one();
        ++written;
        EXPECT_EQ(r.ms.waiting_bytes(), (StalledHost::kStarted - written) * frame);
        EXPECT_EQ(host.calls, StalledHost::kStarted) << "after " << written << " written";
    }
    // Below the low mark now: as many start as may be in progress beside those still waiting.
    host.read_one();
    ++written;
    const std::size_t waiting = StalledHost::kStarted - written;
    // Waiting replies use up places too. With kBehind at 8, and so kStarted at 9, and 3 replies
    // still waiting, 8 - 3 = 5 new requests may start, which makes 14 calls in all.
    EXPECT_EQ(host.calls, StalledHost::kStarted + StalledHost::kBehind - waiting);
    host.read_all();
    EXPECT_EQ(host.calls, 40u);
}

// What ends the wait at the mark: the receive loop's cancellation, the link's end (its writes
// fail, the waiting replies with them, and the end of its bytes ends the loop), and a reset.
TEST(RpcBackPressure, TheWaitEndsWithShutdownTheLinksEndOrAReset) {
    enum class End { shutdown, link_closed, reset };
    for (End end : {End::shutdown, End::link_closed, End::reset}) {
        SCOPED_TRACE(int(end));
        Rig r;
        StalledHost host(r, false);
        host.send_burst(40);
        ASSERT_EQ(host.calls, StalledHost::kStarted);
        // Replies that cannot go are failures of their requests, reported on stderr.
        auto quietly = [&r](auto step) {
            testing::internal::CaptureStderr();
            test::StdoutCapture out;
            step();
            r.run();
            testing::internal::GetCapturedStderr();
        };
        if (end == End::shutdown) {
            bool done = false;
            quietly([&] { spawn(r.io.get_executor(), end_and_record(r, &done)); });
            // The gate is still closed at this point, so shutdown has to end without the host
            // reading anything.
            EXPECT_TRUE(done);
            EXPECT_FALSE(r.ms.receive_task().valid());
            EXPECT_EQ(r.rpc.requests_in_progress(), 0u);
        } else if (end == End::link_closed) {
            // Counted from the writes recorded so far, so the failures begin with what is still to
            // be written.
            r.t.fail_from = r.t.writes.size();
            quietly([&] { host.read_all(); });
            EXPECT_EQ(host.calls, 40u);  // started, and answered as far as the link allows
            EXPECT_EQ(r.ms.waiting_bytes(), 0u);
            // Taken before the end of the bytes is fed, so that the loop's task can still be asked
            // about once it has ended.
            auto receiving = r.ms.receive_task();
            quietly([&] { r.t.feed_eof(); });
            EXPECT_TRUE(receiving.done());
        } else {
            // The reset drops the replies; their requests answer with the reset's error, and
            // until the host has read those they are still in progress.
            quietly([&] { r.ms.reset(); });
            // The reply in flight still counts until it has left whole.
            EXPECT_LT(r.ms.waiting_bytes(), MessageStream::kSendLowWater);
            EXPECT_EQ(host.calls, StalledHost::kStarted);
            quietly([&] { host.read_all(); });
            // The request that waited starts; the rest of the read went with the reset.
            EXPECT_EQ(host.calls, StalledHost::kStarted + 1);
            EXPECT_FALSE(r.ms.receive_task().done());
            std::size_t cancelled = 0;
            // Adds 1 for each message whose text is exactly the reset's error, the bool counting
            // as 0 or 1.
            for (const auto& m : r.sent())
                cancelled += body_of(m) == R"({"error": "Send operation cancelled due to reset"})";
            EXPECT_EQ(cancelled, StalledHost::kBehind);  // the reply in flight left whole
        }
    }
}

// A request of this end, answered by the fake peer.
awaitable<void> request_and_record(RpcProtocol& rpc, Json params, std::string* outcome) {
    std::exception_ptr failure;
    Json result;
    try {
        result = co_await rpc.send_request("ping", std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    *outcome = failure ? "error: " + describe(failure) : to_wire(result);
}

// A reply is an object with result or error. Other members are ignored, a missing result counts as
// null, and error wins when both are there. The request stays pending until a reply with its own
// ID arrives, and is gone from the count right after.
TEST(RpcRequests, RoundTrip) {
    struct Case {
        const char* reply;
        const char* outcome;
    } cases[] = {
        {R"({"result": {"pong": true}})", R"({"pong": true})"},
        {R"({"result": 5, "other": 1})", "5"},
        {R"({})", "null"},
        {R"({"error": "nope"})", "error: nope"},
        {R"({"result": 1, "error": "error wins"})", "error: error wins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Rig r;
        std::string outcome;
        spawn(r.io.get_executor(), request_and_record(r.rpc, Json::array({1, "a"}), &outcome));
        r.run();
        auto sent = r.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, RpcTypes::REQUEST);
        EXPECT_EQ(sent[0].content_type, J);
        EXPECT_EQ(body_of(sent[0]), R"({"method": "ping", "params": [1, "a"]})");
        EXPECT_EQ(r.rpc.pending_count(), 1u);
        EXPECT_EQ(outcome, "");
        // A reply under another ID leaves the request waiting.
        r.feed(RpcTypes::RESPONSE, J, id_of(99), bytes_of(R"({"result": "stray"})"));
        EXPECT_EQ(outcome, "");
        // Uses the ID read back from the wire, the only way for the peer to address this request.
        r.feed(RpcTypes::RESPONSE, J, sent[0].id, bytes_of(c.reply));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(r.rpc.pending_count(), 0u);
        EXPECT_EQ(r.t.writes.size(), 1u);  // a RESPONSE is never answered
    }
}

awaitable<void> ask_binary(RpcProtocol& rpc) {
    Json args = Json::array();
    args.push_back("x");
    args.push_back(2);
    co_await rpc.send_request_binary("upload", bytes_of("DATA"), std::move(args));
}

// Reads the sent content back with decode_binary_request, so the data must come last in the bytes
// although send_request_binary takes it before the arguments.
TEST(RpcRequests, BinaryRequestLayout) {
    Rig r;
    spawn(r.io.get_executor(), ask_binary(r.rpc));
    r.run();
    auto sent = r.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content_type, B);
    const auto req = decode_binary_request(std::get<Bytes>(sent[0].content));
    EXPECT_EQ(req.method, "upload");
    EXPECT_EQ(req.params, Json::array({"x", 2}));
    EXPECT_EQ(to_string(req.data), "DATA");
    // Answers the request so that the coroutine can finish; its pending entry goes with it.
    r.feed(RpcTypes::RESPONSE, J, sent[0].id, bytes_of(R"({"result": null})"));
    EXPECT_EQ(r.rpc.pending_count(), 0u);
}

// A request of this end whose caller gives up leaves nothing behind, whether it was waiting for
// its reply or for its frame to be written; a reply that comes later is dropped.
TEST(RpcRequests, CancelledCallerForgetsItsPendingRequest) {
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "waiting for its reply" : "waiting for its frame");
        Rig r;
        // With the gate closed the frame's write does not end, so the caller is cancelled one step
        // earlier than in the other round.
        if (!written) r.t.write_gate = std::make_shared<Completion<void>>();
        std::string outcome;
        auto task = spawn(r.io.get_executor(), request_and_record(r.rpc, Json::array(), &outcome));
        r.run();
        // Already 1 while the frame is still waiting: the request is entered before its write has
        // finished, so a fast reply would find it.
        EXPECT_EQ(r.rpc.pending_count(), 1u);
        task.cancel();
        r.run();
        EXPECT_TRUE(task.done());
        EXPECT_EQ(r.rpc.pending_count(), 0u);
        // Cancelling the caller does not take back a frame whose write has begun. Once the gate
        // opens it completes, so both rounds end with a single frame on the wire.
        if (!written) {
            r.t.write_gate->set_value();
            r.t.write_gate = nullptr;
            r.run();
        }
        ASSERT_EQ(r.sent().size(), 1u);
        r.feed(RpcTypes::RESPONSE, J, r.sent()[0].id, bytes_of(R"({"result": 1})"));
        EXPECT_EQ(r.rpc.pending_count(), 0u);
        EXPECT_EQ(r.t.writes.size(), 1u);
    }
}

// Stray replies leave no output and no answer, whether their content is JSON or binary. The
// request at the end shows that the receive loop is still at work.
TEST(RpcRequests, ResponseWithoutPendingRequestIsIgnored) {
    Rig r;
    test::StdoutCapture out;
    r.feed(RpcTypes::RESPONSE, J, id_of(5), bytes_of(R"({"result": 1})"));
    r.feed(RpcTypes::RESPONSE, B, id_of(6), bytes_of("raw"));
    EXPECT_EQ(out.lines(), std::vector<std::string>{});
    EXPECT_TRUE(r.t.writes.empty());
    r.feed(RpcTypes::REQUEST, J, id_of(7), bytes_of(R"({"method": "count"})"));
    EXPECT_EQ(r.sent().size(), 1u);
}

// The handler gets the content as decode_message produces it, so TEXT that is not UTF-8 arrives as
// Bytes while its content type still says TEXT. Messages that do not decode do not reach the
// handler.
TEST(RpcEvents, ReachTheEventHandlerDecoded) {
    struct Seen {
        int content_type;
        Content content;
    };
    struct Case {
        const char* name;
        std::uint8_t content_type;
        Bytes content;
        bool delivered;
        Content expected;
    } cases[] = {
        {"TEXT", T, bytes_of("héllo"), true, std::string("héllo")},
        {"TEXT not UTF-8", T, bytes_of("\xFF"), true, bytes_of("\xFF")},
        {"JSON", J, bytes_of(R"({"a": [1]})"), true, Json::parse(R"({"a": [1]})")},
        {"JSON scalar", J, bytes_of("true"), true, Json(true)},
        {"BINARY", B, bytes_of(std::string("\0RIFF", 5)), true, bytes_of(std::string("\0RIFF", 5))},
        {"invalid JSON", J, bytes_of("{"), false, {}},
        {"unknown content type", 9, bytes_of("x"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<Seen> seen;
        r.rpc.register_event_handler("event", [&seen](std::uint8_t type, const Content& content) {
            // Copies the content, which the handler is only given by reference.
            seen.push_back({type, content});
        });
        r.feed(RpcTypes::EVENT, c.content_type, id_of(1), c.content);
        EXPECT_TRUE(r.t.writes.empty());
        if (!c.delivered) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].content_type, c.content_type);
        EXPECT_EQ(seen[0].content, c.expected);
    }
}

// Large binary requests and BINARY events are decoded from their front while their bulk stays in
// the buffer it arrived in: what the handlers get is what whole decoding gives, round after round
// (each assembling in the storage the last one handed back).
TEST(RpcDispatch, LargeBinaryMessagesDecodeAsWhole) {
    // The term i >> 11 changes the pattern after every 2048 bytes. Without it the bytes would
    // repeat every 256, and a block that was moved or doubled could go unnoticed.
    auto data_of = [](std::size_t size, std::uint8_t seed) {
        Bytes d(size);
        for (std::size_t i = 0; i < size; ++i) d[i] = std::uint8_t(seed + i * 13 + (i >> 11));
        return d;
    };
    auto binary = [](std::string_view method, std::string_view params, const Bytes& data) {
        return test::concat({binary_request(method, params, ""), data});
    };
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "written at once" : "written by the send loop");
        Rig r(direct);
        std::vector<Bytes> events;
        r.rpc.register_event_handler("event", [&events](std::uint8_t, const Content& content) {
            events.push_back(std::get<Bytes>(content));
        });
        for (std::uint8_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(int(round));
            // Size and pattern both change with the round: 204800, 204801 and 204802 bytes. Bytes
            // left over from the round before, in storage that is used again, would make the
            // comparison fail.
            const Bytes data = data_of(200 * 1024 + round, round);
            r.t.writes.clear();
            // Four ways through the split decoding: a call that gives the data back, a method that
            // does not exist, params that do not parse, and an event. After the two failures the
            // next message must still be read correctly, so their bulk has to be taken off the
            // link as well.
            r.feed(RpcTypes::REQUEST, B, id_of(1), binary("bytes", "[]", data));
            r.feed(RpcTypes::REQUEST, B, id_of(2), binary("nosuch", "[]", data));
            r.feed(RpcTypes::REQUEST, B, id_of(3), binary("bytes", "[", data));
            r.feed(RpcTypes::EVENT, B, id_of(4), data);
            const auto sent = r.sent();
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[0].id, id_of(1));
            // Compared inside EXPECT_TRUE, so a mismatch does not print two buffers of 200 KiB.
            EXPECT_TRUE(std::get<Bytes>(sent[0].content) == data);
            EXPECT_EQ(body_of(sent[1]), R"({"error": "Method not found: nosuch"})");
            EXPECT_EQ(body_of(sent[2]),
                      R"({"error": "Failed to decode binary request: params are not valid JSON"})");
            // events is not cleared between rounds and grows by one each time, unlike the recorded
            // writes.
            ASSERT_EQ(events.size(), round + 1u);
            EXPECT_TRUE(events.back() == data);
        }
    }
}

// An event has no reply in which a failure could be told, so one without a handler is dropped and
// one whose handler throws must not end the receive loop. The request that follows is answered as
// usual.
TEST(RpcEvents, FailingOrMissingHandlerLeavesTheLinkUp) {
    Rig r;
    r.feed(RpcTypes::EVENT, T, id_of(1), bytes_of("nobody listens"));
    r.rpc.register_event_handler("event", [](std::uint8_t, const Content&) { throw Error("handler broke"); });
    test::StdoutCapture out;
    r.feed(RpcTypes::EVENT, T, id_of(2), bytes_of("boom"));
    r.feed(RpcTypes::REQUEST, J, id_of(3), bytes_of(R"({"method": "count"})"));
    EXPECT_EQ(out.lines(), std::vector<std::string>{});
    EXPECT_EQ(r.sent().size(), 1u);
    EXPECT_FALSE(r.ms.receive_task().done());
}

TEST(RpcEvents, OnlyThreeEventNamesExist) {
    Rig r;
    for (const char* name : {"event", "connected", "disconnected"})
        EXPECT_NO_THROW(r.rpc.register_event_handler(name, [](std::uint8_t, const Content&) {}));
    // Names are matched exactly: Event with a capital letter is refused just like an unknown or an
    // empty name.
    for (const char* name : {"x", "Event", ""}) {
        try {
            r.rpc.register_event_handler(name, [](std::uint8_t, const Content&) {});
            ADD_FAILURE() << "accepted " << name;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Event '") + name + "' is not supported.");
        }
    }
}

// Each send is awaited before the next begins, which fixes the order the test relies on when it
// matches messages to types by index.
awaitable<void> send_events(RpcProtocol& rpc) {
    co_await rpc.send_text("Hello, RPC Server!");
    Json data = Json::object();
    data["event"] = "playback_add";
    data["data"] = Json::object({{"queue", 1}});
    co_await rpc.send_json(data);
    co_await rpc.send_binary(bytes_of(std::string("\0\1", 2)));
}

// Each event gets an ID of its own although nobody replies to it. In a version 4 UUID the high
// half of byte 6 is 4 and the top two bits of byte 8 are 10: 0x4A >> 4 is 4, and 0xA3 >> 6 is 2.
TEST(RpcSending, EventsCarryFreshVersion4Ids) {
    Rig r;
    spawn(r.io.get_executor(), send_events(r.rpc));
    r.run();
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::uint8_t types[] = {T, J, B};
    const std::string bodies[] = {"Hello, RPC Server!", R"({"event": "playback_add", "data": {"queue": 1}})",
                                  std::string("\0\1", 2)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].type, RpcTypes::EVENT);
        EXPECT_EQ(sent[i].content_type, types[i]);
        EXPECT_EQ(body_of(sent[i]), bodies[i]);
        EXPECT_EQ(sent[i].id[6] >> 4, 4) << "version";
        EXPECT_EQ(sent[i].id[8] >> 6, 2) << "variant";
    }
    EXPECT_NE(sent[0].id, sent[1].id);
    EXPECT_NE(sent[1].id, sent[2].id);
}

// Unlike send_text and send_json, send_raw takes the content type and the ID from the caller, so a
// type that cannot be encoded gets as far as the encoder.
awaitable<void> send_unsupported(RpcProtocol& rpc, std::string* outcome) {
    std::exception_ptr failure;
    try {
        co_await rpc.send_raw(RpcTypes::EVENT, 7, id_of(1), std::string("x"));
    } catch (...) {
        failure = std::current_exception();
    }
    *outcome = describe(failure);
}

TEST(RpcSending, UnsupportedContentTypeFailsBeforeSending) {
    Rig r;
    std::string outcome;
    spawn(r.io.get_executor(), send_unsupported(r.rpc, &outcome));
    r.run();
    EXPECT_EQ(outcome, "Unsupported content type: 7");
    // The message fails while it is being encoded, so nothing of it reaches the transport.
    EXPECT_TRUE(r.t.writes.empty());
}

}  // namespace
}  // namespace ns
