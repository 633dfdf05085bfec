#pragma once
// The back-end subsystem as the service starts it: the key cache and the session manager
// `ws_manager` (created "disconnected"; nothing connects), the settings read from the environment,
// and the rows of the method table.
#include <functional>
#include <memory>
#include <string>

#include "backend/chat_service.hpp"
#include "backend/key_relay.hpp"
#include "backend/websocket_manager.hpp"
#include "link/rpc_handler.hpp"

namespace ns {

// WS_SERVER_HOST (host[:port], default localhost:8765) gives wss://{host}/ws; WS_CA_BUNDLE the CA
// bundle, by default cacert.pem beside the executable.
WebSocketManager::Settings backend_settings_from_env();

struct BackendModule {
    BackendModule(Executor ex, WebSocketManager::Settings settings,
                  std::shared_ptr<BackendConnector> connector);

    KeyDeriveCache key_derive_cache;
    WebSocketManager ws_manager;

    // _call_ws_method: what the chat service and the key relay call.
    BackendCall call();
};

// The back-end's rows of the method table: the chat service's ("chat" .. "getHistory"), then
// "keyDeriveSha512", "connectWebsocket", "disconnectWebsocket", "getWebsocketStatus".
void register_backend_methods(MethodTable& table, BackendModule& backend, ChatService& chat,
                              ChatHandler chat_handler);

}  // namespace ns
