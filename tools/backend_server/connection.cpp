/*
 * Sends what a connection has to say: replies to calls and numbered tick events. Both coroutines
 * hold the Session through a shared_ptr, so it outlives their waits, and both finish in
 * Session::send, whose lock lets one frame out at a time. The closed flag, set by the reading
 * side, ends the event loops and turns late sends into nothing.
 */
#include "connection.hpp"

#include <chrono>

#include "core/task.hpp"
#include "methods.hpp"

namespace backend_server {

namespace {

namespace asio = boost::asio;
using ns::awaitable;
using ns::Json;

// An event: a "type" and no "id".
std::string tick(long seq, const char* message) {
    Json e = Json::object();
    e["type"] = "tick";
    e["seq"] = seq;
    e["message"] = message;
    return ns::to_wire(e);
}

}  // namespace

awaitable<void> Session::send(std::string text) {
    auto guard = co_await write_lock.scoped_lock();
    // Checked only once the lock is held, because the connection may close while this send waits
    // its turn.
    if (closed) co_return;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

awaitable<void> answer_call(std::shared_ptr<Session> s, Json request) {
    if (s->opt.reply_delay_ms > 0) co_await ns::sleep_for(std::chrono::milliseconds(s->opt.reply_delay_ms));
    Json reply = Json::object();
    reply["id"] = request["id"];
    try {
        const Json params = request.contains("params") ? request["params"] : Json::object();
        const std::string method = request.value("method", "");
        reply["result"] = co_await run_method(s->opt, method, params);
    } catch (const std::exception& e) {
        reply.erase("result");
        reply["error"] = e.what();
    }
    co_await s->send(ns::to_wire(reply));
}

awaitable<void> send_events(std::shared_ptr<Session> s) {
    for (int i = 0; i < s->opt.event_burst && !s->closed; ++i) {
        std::string text = tick(++s->seq, "burst");
        co_await s->send(std::move(text));
    }
    if (s->opt.event_every <= 0) co_return;
    for (;;) {
        // The interval may be a fraction of a second: 0.25 becomes 250000 microseconds.
        co_await ns::sleep_for(std::chrono::microseconds(static_cast<long long>(s->opt.event_every * 1e6)));
        if (s->closed) co_return;
        std::string text = tick(++s->seq, "事件");
        co_await s->send(std::move(text));
    }
}

}  // namespace backend_server
