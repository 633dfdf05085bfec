// Random back-end messages: the classification the session's reader relies on (pong, event,
// reply, unparseable, other), and the key mask over whatever a back-end might call a derived key.
#include <cstdint>
#include <string>

#include "backend/backend_message.hpp"
#include "backend/key_relay.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace ns;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = (fuzz::quiet_stdout(), true);
    (void)once;
    if (size == 0) return 0;
    const bool binary = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    BackendMessage m;
    try {
        m = classify_backend_message(text, binary);
    } catch (const Error&) {
        require(binary && !is_valid_utf8(text), "only a binary message that is not UTF-8 may fail");
        return 0;
    }
    using Kind = BackendMessage::Kind;
    require((m.kind == Kind::pong) == (!binary && text == "pong"), "pong is exactly the text \"pong\"");
    if (m.kind == Kind::event)
        require(m.value.contains("type") && !m.value.contains("id"), "event: a type and no id");
    if (m.kind == Kind::reply) {
        require(m.value.contains("id"), "reply without id");
        if (m.value["id"].is_string())
            require(m.id == m.value["id"].get<std::string>(), "reply key is its id");
    }
    if (m.kind == Kind::event || m.kind == Kind::reply) {
        // What the host receives must be writable as one line.
        try {
            const std::string wire = to_wire(m.value);
            require(wire.find('\n') == std::string::npos, "event written on more than one line");
        } catch (const Error&) {
            // a string that is not valid UTF-8 cannot be written; the forwarder's send fails
        }
    }

    // The mask: either the input comes back unchanged (not Base64) or L + 32 bytes with the stamp.
    const std::uint64_t stamp = 0x0102030405060708ull;
    try {
        const std::string masked = mask_derived_key(text, stamp);
        const Bytes out = base64_decode(masked);
        const Bytes key = base64_decode(text);
        require(out.size() == std::min<std::size_t>(key.size(), 32) + 32, "masked length");
        for (std::size_t i = 0; i < 8; ++i)
            require(out[out.size() - 32 + 4 * i + 3] == static_cast<std::uint8_t>(stamp >> (56 - 8 * i)),
                    "stamp byte");
    } catch (const Error&) {
    }
    return 0;
}
