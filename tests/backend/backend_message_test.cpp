/*
 * Checks how one back-end message is sorted into a kind and how its id is read. A table feeds raw
 * text and the binary flag to classify_backend_message() and compares both results; two further
 * tests cover an id that is not text and binary data that is not UTF-8.
 */
#include "backend/backend_message.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

using namespace ns;
using Kind = BackendMessage::Kind;

TEST(BackendMessage, Classification) {
    struct Case {
        const char* data;
        bool binary;
        Kind kind;
        const char* id;
    };
    const Case cases[] = {
        {"pong", false, Kind::pong, ""},
        {"pong", true, Kind::unparseable, ""},  // a binary "pong" is parsed, never a heartbeat reply
        {"Pong", false, Kind::unparseable, ""},
        {" pong", false, Kind::unparseable, ""},
        {"", false, Kind::unparseable, ""},
        {"{\"type\": \"news\"}", false, Kind::event, ""},
        {"{\"type\": \"news\", \"id\": \"a\"}", false, Kind::reply, "a"},  // both: a reply
        {"{\"id\": \"a\", \"result\": 1}", false, Kind::reply, "a"},
        {"{\"id\": \"a\"}", true, Kind::reply, "a"},
        {"{\"result\": 1}", false, Kind::other, ""},
        {"[1, 2]", false, Kind::other, ""},
        {"\"pong\"", false, Kind::other, ""},
        {"null", false, Kind::other, ""},
        {"{\"type\": null}", false, Kind::event, ""},
        {"{\"a\": 1", false, Kind::unparseable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const BackendMessage m = classify_backend_message(c.data, c.binary);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.id, c.id);
    }
}

TEST(BackendMessage, NonTextIdsMatchNoUuid) {
    // A numeric id still makes the message a reply, but it must not come out as the text "5", or
    // it could match a request whose id is that string. The parsed value keeps the number.
    const BackendMessage m = classify_backend_message("{\"id\": 5}", false);
    EXPECT_EQ(m.kind, Kind::reply);
    EXPECT_NE(m.id, "5");
    EXPECT_EQ(m.value["id"], 5);
}

TEST(BackendMessage, BinaryThatIsNotUtf8Fails) {
    EXPECT_THROW(classify_backend_message(std::string("{\"type\": \"\xff\"}"), true), Error);
}
