// The TCP and TLS streams' operations, instantiated once for the type-erased handlers.
#include "net/transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ns::net {

namespace beast = boost::beast;
using detail::Pieces;

Transport::Transport(const executor_type& ex) { tcp_.emplace(ex); }

Transport::Transport(const executor_type& ex, asio::ssl::context& ctx) { tls_.emplace(ex, ctx); }

Transport::Transport(asio::ip::tcp::socket socket, asio::ssl::context& ctx) {
    tls_.emplace(beast::tcp_stream(std::move(socket)), ctx);
}

awaitable<void> Transport::accept_tls() {
    co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

// Beast's operations post completions to the handler's executor, which this Asio cannot do with a
// type-erased handler's: each gets the stream's own, which is also what it stands for here (every
// operation of a connection runs on its loop).
void Transport::start_read(const Pieces<asio::mutable_buffer>& buffers, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_)
        tls_->async_read_some(buffers, std::move(bound));
    else
        tcp_->async_read_some(buffers, std::move(bound));
}

void Transport::start_write(const Pieces<asio::const_buffer>& buffers, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_)
        tls_->async_write_some(buffers, std::move(bound));
    else
        tcp_->async_write_some(buffers, std::move(bound));
}

void Transport::start_teardown(beast::role_type role, DoneHandler handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_)
        async_teardown(role, *tls_, std::move(bound));
    else
        async_teardown(role, *tcp_, std::move(bound));
}

void teardown(beast::role_type role, Transport& t, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    if (t.tls_)
        teardown(role, *t.tls_, ec);
    else
        teardown(role, *t.tcp_, ec);
}

}  // namespace ns::net
