#pragma once
// The one session to the back-end service: connect with a bearer token over verified TLS, a
// heartbeat with latency, one reader per connection that matches replies to calls and hands
// events to listeners, and reconnection within a budget after a loss.
//
// Event-loop thread only. The manager owns every task it starts (reader, heartbeat, reconnection
// loops) and must outlive them: call shutdown() before destroying it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/backend_connection.hpp"
#include "backend/key_relay.hpp"
#include "backend/reconnect_fsm.hpp"
#include "core/async_mutex.hpp"
#include "core/completion.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace ns {

struct WebSocketConnectionState {
    static constexpr const char* DISCONNECTED = "disconnected";
    static constexpr const char* CONNECTING = "connecting";
    static constexpr const char* CONNECTED = "connected";
    static constexpr const char* ERROR = "error";
};

// A listener of back-end events: plain (returns at once) or asynchronous (awaited). Registered by
// pointer: the same listener is in the list at most once.
using EventListener =
    std::variant<std::function<void(const Json&)>, std::function<awaitable<void>(const Json&)>>;
using EventListenerPtr = std::shared_ptr<const EventListener>;

class WebSocketManager {
public:
    struct Settings {
        std::string url = "wss://localhost:8765/ws";  // built from WS_SERVER_HOST
        std::string ca_bundle;                        // the CA bundle file trusted first
        std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(10);
        std::chrono::steady_clock::duration reconnect_interval = std::chrono::seconds(5);
        std::chrono::steady_clock::duration call_timeout = std::chrono::seconds(60);
    };

    WebSocketManager(Executor ex, std::shared_ptr<BackendConnector> connector, KeyDeriveCache& cache,
                     Settings settings);

    awaitable<Json> connect(std::optional<std::string> token);
    awaitable<Json> disconnect(bool should_reconnect = false);
    Json get_status() const;

    // The back-end's "result" for one request, or Error with one of the session's failure texts.
    awaitable<Json> call_method(std::string method, Json params = Json::object());

    void add_event_listener(EventListenerPtr listener);
    void remove_event_listener(const EventListenerPtr& listener);

    // Cancels every task of the session and waits for them; the connection is left as it is.
    awaitable<void> shutdown();

    const std::string& state() const { return state_; }
    const Settings& settings() const { return settings_; }

private:
    using Connection = std::shared_ptr<BackendConnection>;

    BackendConnector::Context create_ssl_context();
    Json adopt(Connection ws, const std::string& message);
    void start_reconnect();
    awaitable<void> message_handler(Connection ws);
    awaitable<void> ping_handler();
    awaitable<void> reconnect_loop();
    awaitable<void> handle_event_message(Json event);
    void connection_closed_by_call();

    Executor ex_;
    std::shared_ptr<BackendConnector> connector_;
    KeyDeriveCache& cache_;
    Settings settings_;
    TaskGroup tasks_;
    bool stopped_ = false;  // after shutdown(): a connect that finishes late starts nothing

    Connection websocket;
    std::string state_ = WebSocketConnectionState::DISCONNECTED;
    AsyncMutex lock;
    Task<void> ping_task;
    double last_pong_time = 0;
    double last_ping_time = 0;
    double latency = 0;
    // A call waiting for its reply, which the reader puts here.
    struct PendingCall {
        std::optional<Json> reply;
        WaitQueue answered;
    };
    // Pending calls by request id. Registered, looked up and removed between two waits on the loop's
    // thread, so no lock guards it.
    std::unordered_map<std::string, std::shared_ptr<PendingCall>> response_waiters;
    std::optional<std::string> token;
    std::vector<EventListenerPtr> event_listeners;
    Task<void> reconnect_task;
    // The reconnection policy, its flags (should_reconnect, reconnect_attempts, auth_failed,
    // ssl_context_fallback_used) and its log lines. connect() and the loops perform the I/O it asks
    // for and feed back how it went.
    ReconnectFsm fsm_;
};

// One listener, in the manager's list for as long as its owner holds this. A listener already
// running when this goes runs to its end. The manager must outlive it.
class EventListenerSubscription {
public:
    EventListenerSubscription(WebSocketManager& manager, EventListenerPtr listener)
        : manager_(manager), listener_(std::move(listener)) {
        manager_.add_event_listener(listener_);
    }
    ~EventListenerSubscription() { manager_.remove_event_listener(listener_); }
    EventListenerSubscription(const EventListenerSubscription&) = delete;
    EventListenerSubscription& operator=(const EventListenerSubscription&) = delete;

private:
    WebSocketManager& manager_;
    EventListenerPtr listener_;
};

}  // namespace ns
