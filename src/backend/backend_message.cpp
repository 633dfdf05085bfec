/*
 * Sorts an incoming back-end message by its shape and, for a reply, works out the key that leads
 * to its pending call. Checks run from the bare heartbeat text through UTF-8 and JSON parsing to
 * the object's members.
 */
#include "backend/backend_message.hpp"

#include "core/encoding.hpp"
#include "core/errors.hpp"

namespace ns {

std::string reply_key(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    std::string key(1, '\x01');  // never a UUID text, so it matches no pending call
    key += to_wire(id);
    return key;
}

BackendMessage classify_backend_message(std::string_view data, bool binary) {
    BackendMessage m;
    if (!binary && data == "pong") {
        m.kind = BackendMessage::Kind::pong;
        return m;
    }
    if (binary && !is_valid_utf8(data)) throw Error("'utf-8' codec can't decode the binary message");
    auto parsed = parse_json(data);
    if (!parsed) {
        m.kind = BackendMessage::Kind::unparseable;
        return m;
    }
    if (!parsed->is_object()) return m;
    const bool has_type = parsed->contains("type");
    const auto id = parsed->find("id");
    // An "id" outweighs a "type": {"type":"x","id":"7"} is a reply with key "7". A null "id" still
    // counts as present.
    if (has_type && id == parsed->end()) {
        m.kind = BackendMessage::Kind::event;
        m.value = std::move(*parsed);
    } else if (id != parsed->end()) {
        m.kind = BackendMessage::Kind::reply;
        m.id = reply_key(*id);
        m.value = std::move(*parsed);
    }
    return m;
}

}  // namespace ns
