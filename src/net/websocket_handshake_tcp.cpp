// The opening handshake: TCP, TLS, then the upgrade over plain TCP.
#include "net/websocket_handshake.hpp"

namespace ns::net::detail {

template awaitable<void> WsImpl<TcpNext>::handshake(const WebSocketOptions&);

}  // namespace ns::net::detail
