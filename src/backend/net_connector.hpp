#pragma once
// The real connector: the back-end session's connections over net/'s WebSocket client, with its
// TLS policy (chain and host name always verified, TLS 1.2 at least). Event-loop thread only.
#include <chrono>
#include <memory>

#include "backend/backend_connection.hpp"

namespace ns {

// `open_limit` bounds the TCP connect, the TLS handshake and the opening handshake together;
// closing handshakes wait at most as long.
std::shared_ptr<BackendConnector> make_net_connector(
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(10));

}  // namespace ns
