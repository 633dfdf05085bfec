// Writing a message and the closing handshake.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

awaitable<void> WsImpl::write(bool binary, std::string data) {
    auto guard = co_await write_lock.scoped_lock();
    // Set under the lock: the type is state of the stream, and another queued send could change it
    // before this message starts.
    ws.binary(binary);
    boost::system::error_code ec;
    co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // Part of a frame may already be sent, so nothing more can follow on this connection.
        close_socket();
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancel_requested(state)) throw_cancelled();
        if (ec == websocket::error::closed)
            throw NetError(ErrorKind::connection_lost,
                           "WebSocket connection to " + ep.where() + " is closed");
        throw_io_failure(ec, ep.where(), ssl());
    }
}

awaitable<void> WsImpl::close_handshake(std::uint16_t code, std::string reason) {
    auto guard = co_await write_lock.scoped_lock();
    // Checked after the wait for the lock, since the write or close ahead may have ended the
    // connection.
    if (!ws.is_open()) co_return;
    websocket::close_reason cr(code);
    cr.reason = reason;
    boost::system::error_code ec;
    // ec is ignored: WebSocket::close() closes the socket whatever the outcome.
    co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ns::net::detail
