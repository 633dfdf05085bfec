#include "backend/websocket_manager.hpp"

#include <boost/container/small_vector.hpp>

#include "backend/backend_log.hpp"
#include "backend/backend_message.hpp"
#include "core/encoding.hpp"

namespace ns {

namespace {

// A server's message as a log line shows it: whole when short, else its start and its size, so
// one bad message cannot fill the log with megabytes.
std::string log_excerpt(const std::string& message) {
    constexpr std::size_t kShown = 1024;
    if (message.size() <= kShown) return message;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a character
    return message.substr(0, cut) + "... (" + std::to_string(message.size()) + " bytes)";
}

Json outcome(bool success, const char* member, const std::string& text) {
    Json r = Json::object();
    r["success"] = success;
    r[member] = text;
    return r;
}

enum class Failure { tls, refused, closed, other };

// Sorts a stored exception by its type, by throwing it again. The pointer must not be null, as
// rethrowing a null one is undefined, so callers test it first or come here only after a catch.
Failure kind_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const BackendTlsError&) {
        return Failure::tls;
    } catch (const BackendRefused&) {
        return Failure::refused;
    } catch (const BackendConnectionClosed&) {
        return Failure::closed;
    } catch (...) {
        return Failure::other;
    }
}

// What a step of a connection attempt met.
ReconnectFsm::Outcome attempt_outcome(const std::exception_ptr& e) {
    using Event = ReconnectFsm::Event;
    try {
        std::rethrow_exception(e);
    } catch (const BackendTlsError&) {
        return {Event::tls_failure, describe(e)};
    } catch (const BackendRefused& r) {
        return {Event::refused, describe(e), r.status()};
    } catch (...) {
        return {Event::failed, describe(e)};
    }
}

ReconnectLog& session_log() {
    static LoggerLog log(backend_log());
    return log;
}

}  // namespace

WebSocketManager::WebSocketManager(Executor ex, std::shared_ptr<BackendConnector> connector,
                                   KeyDeriveCache& cache, Settings settings)
    : ex_(ex),
      connector_(std::move(connector)),
      cache_(cache),
      settings_(std::move(settings)),
      tasks_(ex),
      fsm_(session_log(), {settings_.url, settings_.ca_bundle}) {}

// Tries the configured bundle first and the system's store second. A failure of the bundle is only
// logged; a failure of both leaves as an exception, which connect() treats like a failed open.
BackendConnector::Context WebSocketManager::create_ssl_context() {
    const std::string& bundle = settings_.ca_bundle;
    try {
        auto ctx = connector_->bundle_context(bundle);
        backend_log().info("Using CA bundle for WebSocket TLS: " + bundle);
        return ctx;
    } catch (const std::exception& e) {
        backend_log().error("Failed to create SSL context with CA bundle " + bundle + ": " + e.what());
    }
    try {
        auto ctx = connector_->system_context();
        backend_log().info("Fallback to system default SSL context");
        return ctx;
    } catch (const std::exception& e2) {
        backend_log().error(std::string("Failed to create default SSL context: ") + e2.what());
        throw;
    }
}

Json WebSocketManager::adopt(Connection ws, const std::string& message) {
    websocket = ws;
    state_ = WebSocketConnectionState::CONNECTED;
    if (!stopped_) {
        tasks_.spawn(message_handler(ws));
        if (ping_task.valid()) ping_task.cancel();
        ping_task = tasks_.spawn(ping_handler());
    }
    return outcome(true, "message", message);
}

awaitable<Json> WebSocketManager::connect(std::optional<std::string> new_token) {
    using Action = ReconnectFsm::Attempt::Action;
    auto guard = co_await lock.scoped_lock();
    if (state_ == WebSocketConnectionState::CONNECTED && websocket)
        co_return outcome(true, "message", "Already connected");
    state_ = WebSocketConnectionState::CONNECTING;

    BackendConnector::Headers headers;
    if (new_token && !new_token->empty()) {
        headers.emplace_back("Authorization", "Bearer " + *new_token);
        token = new_token;
    }

    ReconnectFsm::Attempt attempt;
    ReconnectFsm::Outcome out;
    Connection ws;
    BackendConnector::Context bundle_ctx;
    for (;;) {
        const Action a = fsm_.resume(attempt, out);
        out = {ReconnectFsm::Event::done};
        // A cancellation goes on to the caller; a failure puts the session in "error".
        try {
            switch (a) {
                case Action::open:
                case Action::open_with_bundle: {
                    // Named first: a temporary of a conditional inside a co_await statement is
                    // destroyed twice by GCC 12.
                    auto ctx = bundle_ctx;
                    if (a == Action::open) ctx = create_ssl_context();
                    ws = co_await connector_->connect(settings_.url, headers, std::move(ctx));
                    out = {ReconnectFsm::Event::opened};
                    break;
                }
                case Action::build_bundle_context:
                    bundle_ctx = connector_->bundle_context(settings_.ca_bundle);
                    break;
                case Action::start_reconnect:
                    start_reconnect();
                    break;
                case Action::adopt:
                    co_return adopt(std::move(ws), attempt.answer());
                case Action::fail:
                    co_return outcome(false, "error", attempt.answer());
            }
        } catch (...) {
            out = attempt_outcome(current_failure());
            state_ = WebSocketConnectionState::ERROR;
        }
    }
}

awaitable<Json> WebSocketManager::disconnect(bool should_reconnect) {
    auto guard = co_await lock.scoped_lock();
    fsm_.set_should_reconnect(should_reconnect);
    if (websocket) {
        auto ws = std::exchange(websocket, nullptr);
        co_await ws->close();
    }
    if (ping_task.valid()) {
        ping_task.cancel();
        ping_task = {};
    }
    if (reconnect_task.valid()) {
        reconnect_task.cancel();
        reconnect_task = {};
    }
    state_ = WebSocketConnectionState::DISCONNECTED;
    cache_.clear();
    co_return outcome(true, "message", "Disconnected");
}

Json WebSocketManager::get_status() const {
    Json s = Json::object();
    s["state"] = state_;
    // Whole zeros until the first "pong", as the host has always seen them.
    s["latency_ms"] = latency == 0 ? Json(0) : Json(latency);
    s["last_pong_time"] = last_pong_time == 0 ? Json(0) : Json(last_pong_time);
    s["auth_failed"] = fsm_.state().auth_failed;
    s["reconnect_attempts"] = fsm_.state().reconnect_attempts;
    // Present only after the first pong, so the host must not expect this member in every status.
    if (last_pong_time != 0) s["last_pong_elapsed"] = wall_time() - last_pong_time;
    return s;
}

void WebSocketManager::add_event_listener(EventListenerPtr listener) {
    for (const auto& l : event_listeners)
        if (l == listener) return;
    event_listeners.push_back(std::move(listener));
}

// Removing an unknown listener does nothing. One removed while an event is being delivered may
// still receive that event, since delivery works on a copy of the list.
void WebSocketManager::remove_event_listener(const EventListenerPtr& listener) {
    std::erase(event_listeners, listener);
}

void WebSocketManager::start_reconnect() {
    // The running loop is cancelled even when it is the caller: it stops at its next wait.
    if (reconnect_task.valid()) reconnect_task.cancel();
    if (fsm_.start_reconnect() && !stopped_) reconnect_task = tasks_.spawn(reconnect_loop());
}

awaitable<void> WebSocketManager::reconnect_loop() {
    using Action = ReconnectFsm::Loop::Action;
    using Event = ReconnectFsm::Event;
    ReconnectFsm::Loop loop;
    ReconnectFsm::Outcome out;
    for (;;) {
        std::exception_ptr failure;
        try {
            switch (fsm_.resume(loop, out)) {
                case Action::wait:
                    co_await sleep_for(settings_.reconnect_interval);
                    out = {Event::timer};
                    break;
                case Action::connect: {
                    const Json result = co_await connect(token);
                    if (result.value("success", false)) {
                        out = {Event::connected};
                    } else {
                        out = {Event::connect_failed,
                               display_text(result.contains("error") ? result["error"] : Json())};
                    }
                    break;
                }
                case Action::stop:
                    co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        // An aborted wait is the loop's end only when the loop was asked to stop.
        const bool asked = cancel_requested(co_await asio::this_coro::cancellation_state);
        if (asked && is_cancellation(failure)) {
            out = {Event::cancelled};
        } else {
            out = {Event::failed, describe(failure)};
        }
    }
}

// Pings at once and then after each interval; while disconnected it skips the ping but keeps
// ticking. A failed send ends the heartbeat without touching the state, and the next adopt()
// starts a new one.
awaitable<void> WebSocketManager::ping_handler() {
    std::string error;
    try {
        for (;;) {
            if (state_ == WebSocketConnectionState::CONNECTED && websocket) {
                // Taken before the send, so the latency includes the time the send takes. A pong
                // is measured against the latest ping.
                last_ping_time = wall_time();
                // A copy keeps the connection alive during the send, even if disconnect() empties
                // the member meanwhile.
                auto ws = websocket;
                co_await ws->send_text("ping");
            }
            co_await sleep_for(settings_.ping_interval);
        }
    } catch (...) {
        error = current_failure_text();
    }
    backend_log().error("Ping handler error: " + error);
}

awaitable<void> WebSocketManager::handle_event_message(Json event) {
    // A copy: a listener may add or remove listeners while it runs. Held inline for the usual
    // one or two, so an event costs no allocation for it.
    const boost::container::small_vector<EventListenerPtr, 2> listeners(event_listeners.begin(),
                                                                        event_listeners.end());
    for (const auto& l : listeners) {
        std::string error;
        try {
            if (auto* plain = std::get_if<0>(l.get())) {
                (*plain)(event);
            } else {
                co_await std::get<1> (*l)(event);
            }
            continue;
        } catch (...) {
            error = current_failure_text();
        }
        backend_log().error("Error in event listener: " + error);
    }
}

awaitable<void> WebSocketManager::message_handler(Connection ws) {
    if (!websocket) {
        backend_log().warning("WebSocket is None, message handler exiting.");
        co_return;
    }
    std::exception_ptr failure;
    try {
        for (;;) {
            auto frame = co_await ws->read();
            if (!frame) co_return;  // a clean close: the state stays as it is
            BackendMessage m = classify_backend_message(frame->data, frame->binary);
            switch (m.kind) {
                case BackendMessage::Kind::pong:
                    last_pong_time = wall_time();
                    if (last_ping_time != 0) latency = (last_pong_time - last_ping_time) * 1000;
                    break;
                case BackendMessage::Kind::unparseable:
                    backend_log().warning("Received unparseable message: " + log_excerpt(frame->data));
                    break;
                case BackendMessage::Kind::event:
                    co_await handle_event_message(std::move(m.value));
                    break;
                case BackendMessage::Kind::reply: {
                    std::shared_ptr<PendingCall> slot;
                    if (auto it = response_waiters.find(m.id); it != response_waiters.end())
                        slot = it->second;
                    if (slot && !slot->reply) {
                        slot->reply = std::move(m.value);
                        slot->answered.notify_all();
                    }
                    break;
                }
                case BackendMessage::Kind::other:
                    break;
            }
        }
    } catch (...) {
        failure = current_failure();
    }
    if (kind_of(failure) == Failure::closed) {
        // A reader of a connection that was replaced meanwhile speaks for nothing current.
        if (ws != websocket) co_return;
        backend_log().info("WebSocket connection closed: " + describe(failure));
        state_ = WebSocketConnectionState::DISCONNECTED;
        cache_.clear();
        if (fsm_.reconnects_after_loss()) start_reconnect();
        co_return;
    }
    backend_log().error("WebSocket message handler error: " + describe(failure));
}

void WebSocketManager::connection_closed_by_call() {
    state_ = WebSocketConnectionState::DISCONNECTED;
    cache_.clear();
    if (fsm_.reconnects_after_loss()) start_reconnect();
}

awaitable<Json> WebSocketManager::call_method(std::string method, Json params) {
    if (state_ != WebSocketConnectionState::CONNECTED || !websocket) throw Error("WebSocket not connected");
    auto ws = websocket;
    const std::string id = uuid_text(uuid4());
    Json request = Json::object();
    request["id"] = id;
    request["method"] = std::move(method);
    request["params"] = (params.is_null() || params.empty()) ? Json::object() : std::move(params);
    auto slot = std::make_shared<PendingCall>();
    response_waiters[id] = slot;

    std::exception_ptr failure;
    Json reply;
    try {
        co_await ws->send_text(to_wire(request));
        // Waited for here, with the limit on the wait itself: no task and timer of their own,
        // whose ending would cost the reply further turns of the loop.
        const auto deadline = std::chrono::steady_clock::now() + settings_.call_timeout;
        while (!slot->reply) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) throw TimeoutError();
            const auto r = co_await slot->answered.wait(left);
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        reply = std::move(*slot->reply);
    } catch (...) {
        failure = std::current_exception();
    }

    // The slot goes however the call ended, cancellation included.
    response_waiters.erase(id);
    if (is_cancellation(failure)) std::rethrow_exception(failure);

    if (failure) {
        switch (kind_of(failure)) {
            case Failure::closed:
                connection_closed_by_call();
                throw Error("WebSocket connection closed");
            default:
                break;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const TimeoutError&) {
            throw Error("WebSocket request timeout");
        } catch (...) {
        }
        throw Error("WebSocket communication error: " + describe(failure));
    }
    if (reply.contains("error")) {
        throw Error("WebSocket communication error: Server error: " + display_text(reply["error"]));
    }
    if (auto it = reply.find("result"); it != reply.end()) co_return *it;
    co_return Json::object();
}

awaitable<void> WebSocketManager::shutdown() {
    // Set before the tasks are cancelled, so that adopt() and start_reconnect() add no new ones to
    // the group while it is being joined.
    stopped_ = true;
    tasks_.cancel_all();
    co_await tasks_.join();
}

}  // namespace ns
