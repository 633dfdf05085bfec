/*
 * Runs one open WebSocket for the session, turning stream error codes into a frame, an empty
 * result for a clean close, a cancellation or BackendConnectionClosed. Sends and close take turns
 * on one lock, while read runs beside them without it. closed_ stops later sends, and closing_
 * lets read tell our own close from a broken link.
 */
#include "backend/beast_connection.hpp"

#include <boost/asio/redirect_error.hpp>

namespace ns::backend_detail {

awaitable<bool> cancelled_now() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

awaitable<void> BeastConnection::send_text(std::string text) {
    // The stream allows one write at a time, so senders queue here; closed_ is tested after the
    // wait because the connection may have ended meanwhile.
    auto guard = co_await write_lock_.scoped_lock();
    if (closed_) throw BackendConnectionClosed("WebSocket connection is closed");
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    // Asked before the error is recorded, so a cancelled send leaves closed_ as it was.
    const bool cancelled = co_await cancelled_now();
    if (cancelled) throw_cancelled();
    closed_ = true;
    throw BackendConnectionClosed(ec.message());
}

awaitable<std::optional<BackendFrame>> BeastConnection::read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return BackendFrame{beast::buffers_to_string(buf.data()), ws_.got_binary()};
    const bool cancelled = co_await cancelled_now();
    if (cancelled) throw_cancelled();
    closed_ = true;
    // Our own closing handshake ends a pending read with operation_aborted: a clean close.
    if (closing_ && (ec == asio::error::operation_aborted || ec == websocket::error::closed)) co_return std::nullopt;
    if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        const auto code = static_cast<int>(reason.code);
        if (code == 1000 || code == 1001) co_return std::nullopt;  // a clean close
        throw BackendConnectionClosed("received " + std::to_string(code) +
                                      (reason.reason.empty() ? "" : " (" + std::string(reason.reason.data(), reason.reason.size()) + ")"));
    }
    throw BackendConnectionClosed(ec.message());
}

awaitable<void> BeastConnection::close() {
    auto guard = co_await write_lock_.scoped_lock();
    if (closed_) co_return;
    // Both flags are set before the handshake suspends, so a read that ends during it sees
    // closing_.
    closed_ = true;
    closing_ = true;
    boost::system::error_code ec;
    // The pending read of the reader receives the peer's answer; the handshake timeout bounds it.
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    const bool cancelled = co_await cancelled_now();
    if (cancelled) throw_cancelled();
}

BeastConnection::~BeastConnection() {
    // Drops the socket without a handshake; taking an error code keeps the destructor from
    // throwing.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace ns::backend_detail
