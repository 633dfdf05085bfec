#include "shell/notifications.hpp"

#include <optional>
#include <string_view>

#include "core/task.hpp"

namespace ns {

namespace {

// A task of the client's own group: the client's shutdown joins it before the client goes.
awaitable<void> send_notification(RpcClient* client, Json message, bool ignore_failure) {
    auto failure = co_await failure_of(client->sendJson(std::move(message)));
    // Silent on purpose for "playback_start" (as the host expects) and "playback_boundary"; the others' failures end
    // their tasks and are reported as unhandled there.
    if (failure && !ignore_failure) std::rethrow_exception(failure);
}

Notify notifier(RpcClient& client, const char* event, bool ignore_failure) {
    return [client = &client, event, ignore_failure](const Json& data) {
        client->tasks().spawn(send_notification(client, notification(event, data), ignore_failure));
    };
}

}  // namespace

Json notification(const char* event, const Json& data) {
    Json j = Json::object();
    j["event"] = event;
    j["data"] = data;
    return j;
}

// Put together around the event's own text instead of from a copy of the event.
std::optional<Bytes> websocket_event_text(const Json& event) {
    static constexpr std::string_view kHead = R"({"event": "websocket_event", "data": )";
    std::string data;
    try {
        data = to_wire(event);
    } catch (const std::exception&) {
        return std::nullopt;  // not lost: the caller sends it as a value, with the link's fallback
    }
    Bytes out = content_buffer(kHead.size() + data.size() + 1);
    out.insert(out.end(), kHead.begin(), kHead.end());
    out.insert(out.end(), data.begin(), data.end());
    out.push_back('}');
    return out;
}

Notify create_on_play_handler(RpcClient& client) { return notifier(client, "playback_start", true); }
Notify create_on_end_handler(RpcClient& client) { return notifier(client, "playback_ended", false); }
Notify create_on_add_handler(RpcClient& client) { return notifier(client, "playback_add", false); }
Notify create_on_paused_handler(RpcClient& client) { return notifier(client, "playback_paused", false); }
Notify create_on_resumed_handler(RpcClient& client) { return notifier(client, "playback_resumed", false); }
Notify create_on_boundary_handler(RpcClient& client) { return notifier(client, "playback_boundary", true); }
Notify create_on_speak_failed_handler(RpcClient& client) { return notifier(client, "speak_failed", false); }

// The forwarder's client for as long as the forwarder lives, and what its sends share.
struct WebSocketEventForwarder::State {
    RpcClient* client = nullptr;  // null once the forwarder has gone
    std::size_t in_flight = 0;    // sends that did not leave at once and have not ended yet
    WaitQueue sent;               // woken as each send ends, and when the forwarder goes
};

namespace {

using ForwarderState = WebSocketEventForwarder::State;

// Counts one send from the moment it is started until its task's frame goes, even when the task
// is cancelled before it runs.
class InFlight {
public:
    explicit InFlight(std::shared_ptr<ForwarderState> s) : s_(std::move(s)) { ++s_->in_flight; }
    InFlight(InFlight&& o) noexcept = default;
    ~InFlight() {
        if (!s_) return;
        --s_->in_flight;
        s_->sent.notify_all();
    }

private:
    std::shared_ptr<ForwarderState> s_;
};

// Waits for a send that did not leave at once; its failure is left unhandled, as a send's own.
awaitable<void> settle(InFlight, std::shared_ptr<Completion<void>> sent) { co_await sent->wait(); }

// Written in the caller's turn, or queued behind the frames before it: in order either way, and
// no task unless the link could not take it whole.
void forward_now(RpcClient& client, const std::shared_ptr<ForwarderState>& state, const Json& event) {
    std::shared_ptr<Completion<void>> sent;
    try {
        auto text = websocket_event_text(event);
        sent = text ? client.submit_event(RpcContentTypes::JSON, std::move(*text))
                    : client.submit_event(RpcContentTypes::JSON, notification("websocket_event", event));
    } catch (...) {
        // Failed like a send that was started: its task reports it.
        sent = std::make_shared<Completion<void>>();
        sent->set_exception(std::current_exception());
    }
    if (sent) client.tasks().spawn(settle(InFlight(state), std::move(sent)));
}

// The event by value: the caller's may be gone by the time there is room.
awaitable<void> forward_when_room(std::shared_ptr<ForwarderState> state, Json event) {
    // One send is always let through, whatever else the host has still to read.
    while (state->client && state->in_flight > 0 &&
           (state->in_flight >= kForwardInFlight ||
            state->client->send_backlog() >= MessageStream::kSendHighWater)) {
        const auto r = co_await state->sent.wait();
        if (r == WaitResult::cancelled) throw_cancelled();
    }
    // No client: the link is going away, and the event with it.
    if (state->client) forward_now(*state->client, state, event);
}

}  // namespace

WebSocketEventForwarder::WebSocketEventForwarder(RpcClient& client)
    : state_(std::make_shared<State>()),
      listener_([state = state_](const Json& event) { return forward_when_room(state, event); }) {
    state_->client = &client;
}

WebSocketEventForwarder::~WebSocketEventForwarder() {
    state_->client = nullptr;
    state_->sent.notify_all();
}

}  // namespace ns
