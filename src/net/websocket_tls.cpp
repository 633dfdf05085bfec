// The WebSocket stream over TLS (wss://), instantiated here only.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

std::shared_ptr<WebSocket::Impl> make_tls_websocket(const Executor& ex, asio::ssl::context& ctx) {
    return std::make_shared<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(ex, ctx);
}

}  // namespace ns::net::detail
