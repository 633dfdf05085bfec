// Writing a message and the closing handshake.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

template <class Next>
awaitable<void> WsImpl<Next>::write(bool binary, std::string data) {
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

template <class Next>
awaitable<void> WsImpl<Next>::close_handshake(std::uint16_t code, std::string reason) {
    auto guard = co_await write_lock.scoped_lock();
    if (!ws.is_open()) co_return;
    websocket::close_reason cr(code);
    cr.reason = reason;
    boost::system::error_code ec;
    co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
}

template awaitable<void> WsImpl<TlsNext>::write(bool, std::string);
template awaitable<void> WsImpl<TcpNext>::write(bool, std::string);
template awaitable<void> WsImpl<TlsNext>::close_handshake(std::uint16_t, std::string);
template awaitable<void> WsImpl<TcpNext>::close_handshake(std::uint16_t, std::string);

}  // namespace ns::net::detail
