#pragma once
// WebSocket client connections over plain TCP (ws://) or TLS (wss://).
//
// Threads: a connection lives on the executor of the coroutine that connected it (the event loop)
// and is used from there only. At most one read may be pending at a time; sends and close may be
// called from several tasks at once (they are queued, one frame in flight).
// Cancellation: cancelling the task that awaits connect(), read() or send_text() aborts that step
// and leaves the connection unusable (its socket is closed); a cancelled read is how a reader task
// is stopped.
// Ownership: WebSocket is a move-only handle that owns the connection; destroying it closes the
// socket at once (no closing handshake: call close() first for a clean one).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "net/net_error.hpp"
#include "net/tls_context.hpp"

namespace ns::net {

struct WebSocketOptions {
    std::string url;  // ws://host[:port]/path?query or wss://...
    Headers headers;  // added to the upgrade request (User-Agent, Authorization, Origin, Cookie, ...)
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(20);  // TCP, TLS and upgrade
    std::optional<TlsContext> tls;  // for wss; system_default() when absent
    std::size_t max_message_size = 64 * 1024 * 1024;
};

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

struct CloseInfo {
    std::uint16_t code = 0;  // 1005 when the peer's close frame carried no code
    std::string reason;
};

class WebSocket {
public:
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // Throws NetError: kind http_status (with the response's status and headers) when the server
    // declines the upgrade, kind tls for TLS failures, kind timeout past connect_limit.
    static awaitable<WebSocket> connect(WebSocketOptions options);

    awaitable<void> send_text(std::string text);
    awaitable<void> send_binary(std::string data);

    // The next message; nothing when the peer closed cleanly (see peer_close()). Throws NetError
    // kind connection_lost for a drop without a closing handshake, kind timeout past the limit.
    awaitable<std::optional<WebSocketMessage>> read();
    awaitable<std::optional<WebSocketMessage>> read(std::chrono::steady_clock::duration limit);

    // A clean closing handshake with code and reason, waiting at most `limit` for the peer; the
    // socket is closed afterwards in any case. Never throws but for cancellation.
    awaitable<void> close(std::uint16_t code = 1000, std::string reason = {},
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

    // The peer's close frame, once read() has reported a clean close.
    std::optional<CloseInfo> peer_close() const;
    bool is_open() const;

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ns::net
