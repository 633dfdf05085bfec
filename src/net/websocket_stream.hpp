#pragma once
// The Beast stream behind a WebSocket handle, over TLS or plain TCP. Each of the two is
// instantiated in a file of its own (websocket_tls.cpp, websocket_tcp.cpp): together they were the
// slowest file of the build. Includes Beast: never include this from a public header.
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

    detail::Endpoint ep;
    AsyncMutex write_lock;  // one write-type frame (message or close) in flight
    std::optional<CloseInfo> peer_close;
};

namespace detail {

namespace websocket = beast::websocket;

std::shared_ptr<WebSocket::Impl> make_tls_websocket(const Executor& ex, asio::ssl::context& ctx);
std::shared_ptr<WebSocket::Impl> make_tcp_websocket(const Executor& ex);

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

    awaitable<void> handshake(const WebSocketOptions& options) override {
        co_await connect_tcp(beast::get_lowest_layer(ws), ep);
        if constexpr (kTls) co_await tls_handshake(ws.next_layer(), ep);
        ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws.read_message_max(options.max_message_size);
        ws.auto_fragment(false);
        websocket::response_type res;
        boost::system::error_code ec;
        co_await ws.async_handshake(res, ep.host_header(), ep.target, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return;
        const bool cancelled = co_await cancelled_now();
        if (cancelled) throw_cancelled();
        if (ec == websocket::error::upgrade_declined) {
            Headers fields;
            for (const auto& f : res) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
            const int status = static_cast<int>(res.result_int());
            throw NetError(ErrorKind::http_status,
                           "Server rejected WebSocket connection: HTTP " + std::to_string(status), status,
                           std::move(fields));
        }
        if (ec.category() == asio::error::get_ssl_category())
            throw NetError(ErrorKind::tls, "TLS failure with " + ep.where() + ": " + tls_failure_text(ec, ssl()));
        throw NetError(ErrorKind::other, "WebSocket handshake with " + ep.where() + " failed: " + ec.message());
    }

    awaitable<std::optional<WebSocketMessage>> read_one() override {
        buffer.clear();
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) {
            peer_close = CloseInfo{static_cast<std::uint16_t>(ws.reason().code), std::string(ws.reason().reason.c_str())};
            close_socket();
            co_return std::nullopt;
        }
        if (ec) {
            close_socket();
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            throw_io_failure(ec, ep.where(), ssl());
        }
        WebSocketMessage msg;
        msg.binary = ws.got_binary();
        msg.data = beast::buffers_to_string(buffer.data());
        co_return msg;
    }

    awaitable<void> write(bool binary, std::string data) override {
        auto guard = co_await write_lock.scoped_lock();
        ws.binary(binary);
        boost::system::error_code ec;
        co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close_socket();
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            if (ec == websocket::error::closed)
                throw NetError(ErrorKind::connection_lost, "WebSocket connection to " + ep.where() + " is closed");
            throw_io_failure(ec, ep.where(), ssl());
        }
    }

    awaitable<void> close_handshake(std::uint16_t code, std::string reason) override {
        auto guard = co_await write_lock.scoped_lock();
        if (!ws.is_open()) co_return;
        websocket::close_reason cr(code);
        cr.reason = reason;
        boost::system::error_code ec;
        co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    }

    void close_socket() override {
        auto& lowest = beast::get_lowest_layer(ws);
        if (lowest.socket().is_open()) lowest.close();
    }

    bool is_open() const override { return ws.is_open() && beast::get_lowest_layer(ws).socket().is_open(); }

    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
};

}  // namespace detail
}  // namespace ns::net
