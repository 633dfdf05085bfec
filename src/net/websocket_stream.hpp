#pragma once
// The Beast stream behind a WebSocket handle, over TLS or plain TCP. Its operations are defined and
// instantiated in files of their own (websocket_handshake_{tls,tcp}.cpp, websocket_read.cpp,
// websocket_write.cpp): in one file they were the slowest of the build, and an edit to one of them
// now recompiles only that one. Includes Beast: never include this from a public header.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "core/async_mutex.hpp"
#include "net/net_detail.hpp"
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
    AsyncMutex write_lock;  // one write-type frame (message or close) in flight
    std::optional<CloseInfo> peer_close;
};

namespace detail {

namespace websocket = beast::websocket;

using TlsNext = beast::ssl_stream<beast::tcp_stream>;
using TcpNext = beast::tcp_stream;

template <class Next>
struct WsImpl final : WebSocket::Impl {
    template <class... A>
    explicit WsImpl(A&&... a) : ws(std::forward<A>(a)...) {}

    static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

    SSL* ssl() {
        if constexpr (kTls) {
            return ws.next_layer().native_handle();
        } else {
            return nullptr;
        }
    }

    // Defined and instantiated for TlsNext and TcpNext in websocket_handshake_{tls,tcp}.cpp,
    // websocket_read.cpp and websocket_write.cpp.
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

    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
};

}  // namespace detail
}  // namespace ns::net
