// The opening handshake: TCP, TLS, then the upgrade over TLS.
#include "net/websocket_handshake.hpp"

namespace ns::net::detail {

template awaitable<void> WsImpl<TlsNext>::handshake(const WebSocketOptions&);

}  // namespace ns::net::detail
