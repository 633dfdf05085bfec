// Reading one message.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

template <class Next>
awaitable<std::optional<WebSocketMessage>> WsImpl<Next>::read_one() {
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

template awaitable<std::optional<WebSocketMessage>> WsImpl<TlsNext>::read_one();
template awaitable<std::optional<WebSocketMessage>> WsImpl<TcpNext>::read_one();

}  // namespace ns::net::detail
