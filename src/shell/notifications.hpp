#pragma once
// Notifications to the host: each is a JSON EVENT {"event": name, "data": data}, sent so that the
// caller (a player hook, the back-end listener) does not wait for the link.
#include <functional>
#include <optional>

#include "core/json.hpp"
#include "shell/rpc_client.hpp"

namespace ns {

using Notify = std::function<void(const Json&)>;

Json notification(const char* event, const Json& data);
// The text of the "websocket_event" notification of `event`, as to_wire() writes it, with spare
// capacity for its frame (content_buffer); nothing when the event cannot be written (the link's own
// fallback text applies then).
std::optional<Bytes> websocket_event_text(const Json& event);

// The player's notifications, each sent by a task of its own. "playback_start": a failed send is
// ignored.
Notify create_on_play_handler(RpcClient& client);
// "playback_ended" and "playback_add": a failed send is left unhandled (reported on stderr).
Notify create_on_end_handler(RpcClient& client);
Notify create_on_add_handler(RpcClient& client);
// "playback_paused" and "playback_resumed" (the queue status): as "playback_ended".
Notify create_on_paused_handler(RpcClient& client);
Notify create_on_resumed_handler(RpcClient& client);
// "playback_boundary" (the event's data): many a second while words play, so a failed send is
// ignored, as for "playback_start".
Notify create_on_boundary_handler(RpcClient& client);
// "speak_failed" {"task_id", "error"}: as "playback_ended".
Notify create_on_speak_failed_handler(RpcClient& client);
// "websocket_event": forwards a back-end event unchanged, written at once when the link can take
// it, else queued behind the frames before it; a failed send is left unhandled. While the host is
// behind (the link's own mark, MessageStream::kSendHighWater, of bytes waiting for it, or
// kForwardInFlight events not yet written), the listener waits before it starts another send:
// the back-end session's reader waits with it, so the next events stay in the back-end's
// connection instead of piling up here.
inline constexpr std::size_t kForwardInFlight = 64;
class WebSocketEventForwarder {
public:
    using Listener = std::function<awaitable<void>(const Json&)>;
    // The client must outlive the forwarder.
    explicit WebSocketEventForwarder(RpcClient& client);
    // Lets go of the client: a listener call still waiting for room ends without sending, and
    // later calls forward nothing.
    ~WebSocketEventForwarder();
    WebSocketEventForwarder(const WebSocketEventForwarder&) = delete;
    WebSocketEventForwarder& operator=(const WebSocketEventForwarder&) = delete;

    // What the back-end session calls for each event; it may outlive the forwarder.
    const Listener& listener() const { return listener_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    Listener listener_;
};

}  // namespace ns
