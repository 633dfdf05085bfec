// Requests and replies over the real link: greeting, error replies, dropped messages, the exact
// bytes of a reply, ordering, volume.
#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// The tests drive a freshly started service through connect(), which takes in the greeting, and
// then match answers to requests by the UUID each request carried. Most requests name a method the
// service lacks, because "Method not found: <name>" comes back at once and shows how the name was
// decoded. To show that something got no reply, a test sends a marker request afterwards and waits
// for the marker's reply before looking. Frames are compared with bytes built by the fixture's
// zlib helpers, so the service's own framing is not used to check itself. TearDown then closes the
// link and expects exit status 0.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    // Starting from an object makes an empty member list yield {} and not null. A repeated key
    // keeps the last value, since members are assigned in order.
    Json j = Json::object();
    for (auto& [k, v] : members) j[k] = v;
    return j;
}

TEST_F(ServiceTest, GreetsWithTextEventUnderFreshV4IdAfterConsoleLines) {
    connect();
    const Message& g = *greeting;
    // Number 0 means that no message reached the host before the greeting.
    EXPECT_EQ(g.seq, 0u);
    EXPECT_EQ(g.type, RpcTypes::EVENT);
    EXPECT_EQ(g.content_type, RpcContentTypes::TEXT);
    EXPECT_EQ(g.body(), "Hello, RPC Server!");
    // In a version 4 UUID the high half of byte 6 is 4 and the top two bits of byte 8 are 10: 0x4A
    // >> 4 gives 4, and 0xB3 & 0xC0 gives 0x80. The other bits are random, so the ID can be
    // checked for form but not for value.
    EXPECT_EQ(g.id[6] >> 4, 4) << uuid_text(g.id);
    EXPECT_EQ(g.id[8] & 0xC0, 0x80) << uuid_text(g.id);

    // It is the first frame on the wire.
    Bytes payload{RpcTypes::EVENT, RpcContentTypes::TEXT};
    // The payload is type, content type, the 16 ID bytes and then the text: 2 + 16 + 18 = 36
    // bytes. zframe adds a length and two checksums of 4 bytes each, so the expected frame has 48
    // bytes.
    payload.insert(payload.end(), g.id.begin(), g.id.end());
    const std::string text = "Hello, RPC Server!";
    payload.insert(payload.end(), text.begin(), text.end());
    const Bytes expected = zframe(payload);
    // slice() cuts at the end of the data, so a wire that is too short fails the comparison and is
    // not read past its end.
    EXPECT_EQ(slice(host->wire(), 0, expected.size()), expected);

    // The greeting travels over the socket and this line over the console, so having the greeting
    // does not mean that the line has been read yet.
    ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
    // One snapshot serves both searches, because their iterators are compared below. If the
    // PIPE_NAME line were missing, its iterator would be end() and the less-than check would fail
    // too.
    const auto out = service->lines(Stream::out);
    const auto pipe_line = std::find(out.begin(), out.end(), "PIPE_NAME: " + socket);
    const auto connected = std::find(out.begin(), out.end(), "Connected to server successfully");
    EXPECT_LT(pipe_line, connected);
}

TEST_F(ServiceTest, FailedRequestsGetErrorReplyUnderTheirOwnId) {
    struct Case {
        const char* name;
        std::uint8_t content_type;
        Content content;
        std::string expected;
        bool prefix_only;
    };
    const Bytes data{1, 2, 3};
    Bytes bad_params{0, 0, 0, 1, 'x', 0, 0, 0, 3, 'a', 'b', 'c'};
    const std::vector<Case> cases = {
        {"unknown method", RpcContentTypes::JSON,
         object({{"method", "noSuchMethod"}, {"params", Json::array()}}), "Method not found: noSuchMethod",
         false},
        {"no params member", RpcContentTypes::JSON, object({{"method", "alsoMissing"}}),
         "Method not found: alsoMissing", false},
        {"no method member", RpcContentTypes::JSON, object({{"params", Json::array({1})}}),
         "Method not found: None", false},
        {"null method", RpcContentTypes::JSON, object({{"method", nullptr}}), "Method not found: None",
         false},
        {"number as method", RpcContentTypes::JSON, object({{"method", 5}}), "Method not found: 5", false},
        {"non-ASCII method", RpcContentTypes::JSON, object({{"method", "播放"}}), "Method not found: 播放",
         false},
        {"binary request", RpcContentTypes::BINARY,
         encode_binary_request("noSuchBinary", Json::array({1}), data), "Method not found: noSuchBinary",
         false},
        {"TEXT that is not UTF-8 reads as a binary request", RpcContentTypes::TEXT,
         encode_binary_request("viaText", Json::array(), Bytes{0xFF, 0xFE}), "Method not found: viaText",
         false},
        {"empty binary request", RpcContentTypes::BINARY, Bytes{}, "Failed to decode binary request: ", true},
        {"binary params an object", RpcContentTypes::BINARY,
         encode_binary_request("x", object({{"a", 1}}), data), "Failed to decode binary request: ", true},
        {"binary params not JSON", RpcContentTypes::BINARY, bad_params,
         "Failed to decode binary request: ", true},
        {"simulateTimeout without its argument", RpcContentTypes::JSON,
         object({{"method", "simulateTimeout"}, {"params", Json::array()}}), "TypeError error: ", true},
        {"simulateTimeout with two arguments", RpcContentTypes::JSON,
         object({{"method", "simulateTimeout"}, {"params", Json::array({1, 2})}}), "TypeError error: ", true},
    };
    connect();
    std::vector<UuidBytes> ids;
    for (const auto& c : cases) {
        ids.push_back(uuid4());
        host->send_message(RpcTypes::REQUEST, c.content_type, ids.back(), c.content);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string error = error_of(ids[i]);
        if (cases[i].prefix_only) {
            EXPECT_TRUE(error.starts_with(cases[i].expected)) << error;
            EXPECT_GT(error.size(), cases[i].expected.size()) << "the failure is described";
        } else {
            EXPECT_EQ(error, cases[i].expected);
        }
        EXPECT_EQ(host->replies_to(ids[i]).size(), 1u);
    }
}

// The handler takes one argument of any kind: the data of a binary request is such an argument.
TEST_F(ServiceTest, BinaryRequestToSimulateTimeoutIsNotRejected) {
    connect();
    // The params are empty, so the three data bytes are the single argument. With none or two the
    // same method answers with a TypeError. It must be sent before the marker for the marker's
    // reply to say anything about it.
    const auto slow = host->request_binary("simulateTimeout", Json::array(), Bytes{1, 2, 3});
    const auto marker = host->request("marker");
    ASSERT_EQ(error_of(marker), "Method not found: marker");
    // An immediate rejection would have left before the marker's reply.
    auto early = host->wait_reply(slow, 500ms);
    // The message after << is evaluated only when the check fails, which is when early holds a
    // reply, so the dereference never meets an empty optional.
    EXPECT_FALSE(early) << "answered at once: " << early->body();
}

TEST_F(ServiceTest, MalformedAndUnansweredMessagesLeaveTheLinkWorking) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    auto payload = [](std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                      std::string_view body) {
        Bytes p{type, content_type};
        p.insert(p.end(), id.begin(), id.end());
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    using T = RpcTypes;
    using C = RpcContentTypes;
    std::vector<UuidBytes> ids(16);
    for (auto& id : ids) id = uuid4();
    const std::vector<Case> cases = {
        {"TEXT request", payload(T::REQUEST, C::TEXT, ids[0], "hello")},
        {"JSON that does not parse", payload(T::REQUEST, C::JSON, ids[1], "{\"method\": ")},
        {"JSON that is not UTF-8", payload(T::REQUEST, C::JSON, ids[2], "{\"method\": \"\xff\"}")},
        {"JSON array request", payload(T::REQUEST, C::JSON, ids[3], "[1, 2]")},
        {"JSON string request", payload(T::REQUEST, C::JSON, ids[4], "\"noSuchMethod\"")},
        {"method an array", payload(T::REQUEST, C::JSON, ids[5], "{\"method\": [1]}")},
        {"method an object", payload(T::REQUEST, C::JSON, ids[6], "{\"method\": {\"a\": 1}}")},
        {"RESPONSE from the host", payload(T::RESPONSE, C::JSON, ids[7], "{\"result\": 1}")},
        {"TEXT event", payload(T::EVENT, C::TEXT, ids[8], "hi from the host")},
        {"JSON event", payload(T::EVENT, C::JSON, ids[9], "{\"event\": \"x\"}")},
        {"BINARY event that is not audio", payload(T::EVENT, C::BINARY, ids[10], "not audio")},
        {"unknown content type", payload(T::REQUEST, 7, ids[11], "{\"method\": \"noSuchMethod\"}")},
        {"unknown message type", payload(9, C::JSON, ids[12], "{\"method\": \"noSuchMethod\"}")},
        {"shorter than a header", Bytes(10, 0)},
        {"empty payload", Bytes{}},
        {"header only", payload(T::REQUEST, C::TEXT, ids[13], "")},
    };
    connect();
    for (const auto& c : cases) host->send_payload(c.payload);
    // Replies leave in the order the requests finish; these fail at once, so anything owed to
    // the cases above would come before the markers' replies.
    const auto first = host->request("marker1");
    ASSERT_EQ(error_of(first), "Method not found: marker1");
    const auto second = host->request("marker2");
    ASSERT_EQ(error_of(second), "Method not found: marker2");

    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(host->replies_to(ids[i]).empty()) << i;
    EXPECT_EQ(host->messages().size(), 3u) << "greeting and the two markers only";
    for (const auto& line : service->lines(Stream::out))
        EXPECT_FALSE(line.starts_with("[MessageStream]")) << line;
}

TEST_F(ServiceTest, ReplyFrameIsByteExact) {
    connect();
    const UuidBytes id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::size_t mark = host->wire().size();
    host->request(id, "nope播放", Json::array({1, "二"}));
    ASSERT_TRUE(host->wait_reply(id, kWait));

    Bytes payload{0x01, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                  0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::string body = "{\"error\": \"Method not found: nope\xE6\x92\xAD\xE6\x94\xBE\"}";
    payload.insert(payload.end(), body.begin(), body.end());
    Bytes expected = le(static_cast<std::uint32_t>(payload.size()));
    put_le(expected, zcrc(expected));
    expected.insert(expected.end(), payload.begin(), payload.end());
    put_le(expected, zcrc(payload));
    const Bytes wire = host->wire();
    EXPECT_EQ(wire.size(), mark + expected.size());
    EXPECT_EQ(slice(wire, mark, expected.size()), expected);
}

TEST_F(ServiceTest, TwoHundredConcurrentRequestsAreAllAnswered) {
    connect();
    constexpr int kCount = 200;
    std::vector<UuidBytes> ids(kCount);
    Bytes all;
    for (int i = 0; i < kCount; ++i) {
        ids[i] = uuid4();
        // Every tenth request, 20 of the 200, calls a real method without its argument, so that
        // two kinds of failure are mixed: i = 19 must give a TypeError and i = 20 "Method not
        // found: m20".
        const Bytes f = i % 10 == 9 ? request_frame(ids[i], "simulateTimeout", Json::array())
                                    : request_frame(ids[i], "m" + std::to_string(i), Json::array({i}));
        all.insert(all.end(), f.begin(), f.end());
    }
    host->send_raw(std::move(all));  // one write: the service reads them in a burst
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        // Replies may arrive in any order, as the lookup goes by ID. The number in the method name
        // shows that no reply was swapped with another's.
        const std::string error = error_of(ids[i]);
        if (i % 10 == 9) {
            EXPECT_TRUE(error.starts_with("TypeError error: ")) << error;
        } else {
            EXPECT_EQ(error, "Method not found: m" + std::to_string(i));
        }
    }
    // 200 replies and the greeting make 201.
    EXPECT_EQ(host->messages().size(), kCount + 1u) << "one reply each, nothing else";
}

TEST_F(ServiceTest, LargeBinaryRequestAndEventPassThrough) {
    connect();
    // 20 << 20 is 20,971,520 bytes, far more than one socket read delivers, so the service has to
    // collect the frame from many pieces.
    Bytes big(20 << 20);
    // The values run 7, 138, 13 and so on, repeating after 256 bytes, so the data is not one
    // constant byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto id = host->request_binary("bigUpload", Json::array({"meta"}), big);
    EXPECT_EQ(error_of(id), "Method not found: bigUpload");
    // This event is owed no reply, so the request after it is what shows that the service consumed
    // the whole frame and found the start of the next.
    host->send_message(RpcTypes::EVENT, RpcContentTypes::BINARY, uuid4(), big);
    const auto after = host->request("afterBig");
    EXPECT_EQ(error_of(after), "Method not found: afterBig");
    for (const auto& line : service->lines(Stream::out))
        EXPECT_FALSE(line.starts_with("[MessageStream]") || line.starts_with("Buffer size")) << line;
}

}  // namespace
}  // namespace e2e
