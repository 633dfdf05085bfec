#include "shell/notifications.hpp"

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

Notify create_on_play_handler(RpcClient& client) { return notifier(client, "playback_start", true); }
Notify create_on_end_handler(RpcClient& client) { return notifier(client, "playback_ended", false); }
Notify create_on_add_handler(RpcClient& client) { return notifier(client, "playback_add", false); }
Notify create_websocket_event_forwarder(RpcClient& client) { return notifier(client, "websocket_event", false); }

}  // namespace ns
