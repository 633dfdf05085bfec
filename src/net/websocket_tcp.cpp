// The WebSocket stream over plain TCP (ws://), instantiated here only.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

std::shared_ptr<WebSocket::Impl> make_tcp_websocket(const Executor& ex) {
    return std::make_shared<WsImpl<beast::tcp_stream>>(ex);
}

}  // namespace ns::net::detail
