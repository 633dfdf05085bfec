#pragma once
// The real connector: WebSocket over TLS with Beast and OpenSSL. The chain of trust and the host
// name are always verified. Event-loop thread only.
#include <chrono>
#include <memory>

#include "backend/backend_connection.hpp"

namespace ns {

// `open_limit` bounds the TCP connect, the TLS handshake and the opening handshake together;
// closing handshakes wait at most as long.
std::shared_ptr<BackendConnector> make_beast_connector(
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(10));

}  // namespace ns
