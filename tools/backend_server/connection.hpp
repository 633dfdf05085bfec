#pragma once
// One WebSocket connection of backend_server and what it sends: call answers and events. The
// sending side lives in connection.cpp, apart from the reading side in session.cpp, so the two
// compile side by side.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "net/transport.hpp"
#include "options.hpp"

namespace backend_server {

using WsStream = boost::beast::websocket::stream<ns::net::Transport>;

// One connection: the reader answers pings at once and starts a task per call; writes go out one
// at a time.
struct Session : std::enable_shared_from_this<Session> {
    Session(WsStream s, const Options& o) : ws(std::move(s)), opt(o) {}
    WsStream ws;
    const Options& opt;
    ns::AsyncMutex write_lock;
    bool closed = false;
    long seq = 0;

    // Nothing once the connection is closed.
    ns::awaitable<void> send(std::string text);
};

// Answers one call (late with --reply-delay).
ns::awaitable<void> answer_call(std::shared_ptr<Session> s, ns::Json request);
// The --event-burst events, then one every --event-every seconds until the connection closes.
ns::awaitable<void> send_events(std::shared_ptr<Session> s);

}  // namespace backend_server
