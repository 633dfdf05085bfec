#pragma once
// The Beast stream behind a WebSocket handle, over TLS or plain TCP (one Transport type for both).
// Its operations are defined in files of their own (websocket_handshake.cpp, websocket_read.cpp,
// websocket_write.cpp): in one file they were the slowest of the build, and an edit to one of them
// now recompiles only that one. Includes Beast: never include this from a public header.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "core/async_mutex.hpp"
#include "net/net_detail.hpp"
#include "net/transport.hpp"
#include "net/websocket_client.hpp"

namespace ns::net {

struct WebSocket::Impl {
    virtual ~Impl() = default;
    virtual awaitable<void> handshake(const WebSocketOptions& options) = 0;
    virtual awaitable<std::optional<WebSocketMessage>> read_one() = 0;
    virtual awaitable<void> write(bool binary, std::string data) = 0;
    virtual awaitable<void> close_handshake(std::uint16_t code, std::string reason) = 0;
    virtual void close_socket() = 0;
    virtual bool is_open() const = 0;

    Endpoint ep;
    std::size_t max_message = 0;  // WebSocketOptions::max_message_size
    AsyncMutex write_lock;        // one write-type frame (message or close) in flight
    std::optional<CloseInfo> peer_close;
};

namespace detail {

namespace websocket = beast::websocket;

struct WsImpl final : WebSocket::Impl {
    // Plain TCP with an executor alone, TLS with a context too.
    template <class... A>
    explicit WsImpl(A&&... a) : ws(std::forward<A>(a)...) {}

    SSL* ssl() { return ws.next_layer().ssl(); }

    // Defined in websocket_handshake.cpp, websocket_read.cpp and websocket_write.cpp.
    awaitable<void> handshake(const WebSocketOptions& options) override;
    awaitable<std::optional<WebSocketMessage>> read_one() override;
    awaitable<void> write(bool binary, std::string data) override;
    awaitable<void> close_handshake(std::uint16_t code, std::string reason) override;

    void close_socket() override {
        auto& lowest = beast::get_lowest_layer(ws);
        if (lowest.socket().is_open()) lowest.close();
    }

    bool is_open() const override { return ws.is_open() && beast::get_lowest_layer(ws).socket().is_open(); }

    // The most one read step appends: a large message arrives in a few steps, each bounded.
    static constexpr std::size_t kReadPiece = std::size_t(1) << 20;

    websocket::stream<Transport> ws;
    beast::flat_buffer buffer;
};

}  // namespace detail
}  // namespace ns::net
