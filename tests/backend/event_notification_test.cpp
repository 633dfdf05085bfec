// The "websocket_event" notification is put together around the event's own text; it must be
// byte for byte what the link writes for notification("websocket_event", event).
#include <gtest/gtest.h>

#include "link/rpc_message.hpp"
#include "shell/notifications.hpp"

namespace {

using namespace ns;

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(WebSocketEventText, SameBytesAsTheNotificationValue) {
    const char* events[] = {
        R"({"type": "tick", "seq": 1, "message": "burst"})",
        R"({"type": "x", "nested": {"a": [1, -2, 3.25, 1e300, 18446744073709551615, true, null, {}, []]}})",
        R"({"z": 1, "type": "order kept", "a": 2})",
        R"({"type": "text", "s": "quote \" backslash \\ newline \n tab \t control \u0001 slash \/ 中文 é 😀"})",
        R"({})",
        R"([1, 2])",
        R"("just a string")",
        R"(null)",
    };
    const UuidBytes id{};
    for (const char* text : events) {
        SCOPED_TRACE(text);
        const auto event = parse_json(text);
        ASSERT_TRUE(event);
        const auto laid = websocket_event_text(*event);
        ASSERT_TRUE(laid);
        const Bytes expected = encode_message(RpcTypes::EVENT, RpcContentTypes::JSON, id,
                                              notification("websocket_event", *event));
        EXPECT_EQ(text_of(encode_message(RpcTypes::EVENT, RpcContentTypes::JSON, id, *laid)),
                  text_of(expected));
        EXPECT_GE(laid->capacity() - laid->size(), kSendRoom) << "no room to be framed where it lies";
    }
}

// A value to_wire() refuses leaves the notification to the link's own fallback text.
TEST(WebSocketEventText, NothingForAValueThatCannotBeWritten) {
    Json event = Json::object();
    event["type"] = std::string("\xFF\xFE");
    EXPECT_FALSE(websocket_event_text(event));
}

}  // namespace
