#include "shell/notifications.hpp"

#include <optional>
#include <string_view>

#include "core/task.hpp"

namespace ns {

namespace {

// The client outlives the task: its shutdown joins the tasks it owns.
awaitable<void> send_notification(RpcClient* client, Json message, bool ignore_failure) {
    auto failure = co_await failure_of(client->sendJson(std::move(message)));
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
        return std::nullopt;
    }
    Bytes out;
    out.reserve(kHead.size() + data.size() + 1 + kSendRoom);
    out.insert(out.end(), kHead.begin(), kHead.end());
    out.insert(out.end(), data.begin(), data.end());
    out.push_back('}');
    return out;
}

Notify create_on_play_handler(RpcClient& client) { return notifier(client, "playback_start", true); }
Notify create_on_end_handler(RpcClient& client) { return notifier(client, "playback_ended", false); }
Notify create_on_add_handler(RpcClient& client) { return notifier(client, "playback_add", false); }

namespace {

struct ForwarderState {
    std::size_t in_flight = 0;  // sends that did not leave at once and have not ended yet
    WaitQueue sent;             // woken as each send ends
};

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
void forward_now(RpcClient* client, const std::shared_ptr<ForwarderState>& state, const Json& event) {
    std::shared_ptr<Completion<void>> sent;
    try {
        auto text = websocket_event_text(event);
        sent = text ? client->submit_event(RpcContentTypes::JSON, std::move(*text))
                    : client->submit_event(RpcContentTypes::JSON, notification("websocket_event", event));
    } catch (...) {
        sent = std::make_shared<Completion<void>>();
        sent->set_exception(std::current_exception());
    }
    if (sent) client->tasks().spawn(settle(InFlight(state), std::move(sent)));
}

awaitable<void> forward_when_room(RpcClient* client, std::shared_ptr<ForwarderState> state, const Json& event) {
    // One send is always let through, whatever else the host has still to read.
    while (state->in_flight > 0 &&
           (state->in_flight >= kForwardInFlight || client->send_backlog() >= MessageStream::kSendHighWater)) {
        const auto r = co_await state->sent.wait();
        if (r == WaitResult::cancelled) throw_cancelled();
    }
    forward_now(client, state, event);
}

}  // namespace

std::function<awaitable<void>(const Json&)> create_websocket_event_forwarder(RpcClient& client) {
    return [client = &client, state = std::make_shared<ForwarderState>()](const Json& event) {
        return forward_when_room(client, state, event);
    };
}

}  // namespace ns
