// Reading one message.
#include <algorithm>

#include "net/websocket_stream.hpp"

namespace ns::net::detail {

awaitable<std::optional<WebSocketMessage>> WsImpl::read_one() {
    buffer.clear();
    boost::system::error_code ec;
    // Read in pieces against our own limit rather than Beast's: past its limit Beast closes the
    // connection itself, and what the caller then hears is how that closing went (over TLS, often
    // "application data after close notify"), not that the message was too large.
    do {
        const std::size_t room = max_message - std::min(buffer.size(), max_message);
        co_await ws.async_read_some(buffer, std::clamp<std::size_t>(room + 1, 1, kReadPiece),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && buffer.size() > max_message) {
            close_socket();
            throw NetError(
                ErrorKind::other,
                "Message from " + ep.where() + " larger than " + std::to_string(max_message) + " bytes",
                "message larger than " + std::to_string(max_message) + " bytes");
        }
    } while (!ec && !ws.is_message_done());
    if (ec == websocket::error::closed) {
        peer_close =
            CloseInfo{static_cast<std::uint16_t>(ws.reason().code), std::string(ws.reason().reason.c_str())};
        close_socket();
        co_return std::nullopt;
    }
    if (ec) {
        close_socket();
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancel_requested(state)) throw_cancelled();
        throw_io_failure(ec, ep.where(), ssl());
    }
    WebSocketMessage msg;
    msg.binary = ws.got_binary();
    msg.data = beast::buffers_to_string(buffer.data());
    co_return msg;
}

}  // namespace ns::net::detail
