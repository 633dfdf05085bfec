#pragma once
// What one incoming back-end message is: the heartbeat's "pong", an event (a "type" and no "id"),
// a reply (an "id"), text that is not JSON, or anything else (ignored).
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ns {

struct BackendMessage {
    enum class Kind { pong, event, reply, unparseable, other };
    Kind kind = Kind::other;
    Json value;      // the event or the reply object
    std::string id;  // a reply's "id" as the key of its pending call
};

// `binary` messages are read as UTF-8 JSON text and never count as "pong"; a binary message that is
// not valid UTF-8 throws Error (the reader ends on it).
BackendMessage classify_backend_message(std::string_view data, bool binary);

// The key under which a reply's pending call waits: its "id" text, or the id's wire form when the
// server sent another kind of value (it then matches no call).
std::string reply_key(const Json& id);

}  // namespace ns
