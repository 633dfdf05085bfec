/*
 * Builds the back-end settings from the environment and connects the session manager, key relay
 * and chat service to the method table. Table entries decode their arguments and start small
 * coroutines that work on the module through plain pointers. Calls made by the relay take the same
 * road through call() to the session manager, so the module must outlive the table and every call
 * still running.
 */
#include "backend/backend_module.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ns {

namespace {

std::string executable_dir() {
#if defined(_WIN32)
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    // A result equal to the buffer size means the path was cut short, so it is treated as a
    // failure.
    if (n == 0 || n >= 32768) return ".";
    const std::wstring exe(path, n);
    const auto slash = exe.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0) return ".";
    const std::wstring dir = exe.substr(0, slash);
    // UTF-8, as OpenSSL takes file names on Windows.
    const int len = WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), nullptr, 0,
                                        nullptr, nullptr);
    // The source length is passed explicitly, so len counts no terminating zero and fits the
    // string exactly.
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), out.data(), len, nullptr,
                        nullptr);
    return out;
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
#endif
}

// A free function rather than a coroutine lambda: its parameters are kept in the coroutine frame,
// while a lambda's captures would be lost if the lambda died before the coroutine finished.
awaitable<Json> forward_call(WebSocketManager* m, std::string method, Json params) {
    co_return co_await m->call_method(std::move(method), std::move(params));
}

awaitable<Json> relay(BackendModule* b, Json data) {
    co_return co_await key_derive_sha512_handler(b->key_derive_cache, b->call(), std::move(data));
}

awaitable<Json> connect_websocket(WebSocketManager* m, std::optional<std::string> token) {
    co_return co_await m->connect(std::move(token));
}

awaitable<Json> disconnect_websocket(WebSocketManager* m, bool should_reconnect) {
    co_return co_await m->disconnect(should_reconnect);
}

}  // namespace

WebSocketManager::Settings backend_settings_from_env() {
    WebSocketManager::Settings s;
    const char* host = std::getenv("WS_SERVER_HOST");
    // A variable that is set but empty counts as unset, here and for the bundle below.
    s.url = std::string("wss://") + (host && *host ? host : "localhost:8765") + "/ws";
    const char* bundle = std::getenv("WS_CA_BUNDLE");
    s.ca_bundle = bundle && *bundle ? bundle : executable_dir() + "/cacert.pem";
    return s;
}

BackendModule::BackendModule(Executor ex, WebSocketManager::Settings settings,
                             std::shared_ptr<BackendConnector> connector)
    : ws_manager(ex, std::move(connector), key_derive_cache, std::move(settings)) {}

BackendCall BackendModule::call() {
    // Holds a bare pointer to ws_manager, so the returned function must not be used after the
    // module is gone.
    return [m = &ws_manager](std::string method, Json params) {
        return forward_call(m, std::move(method), std::move(params));
    };
}

void register_backend_methods(MethodTable& table, BackendModule& backend, ChatService& chat,
                              ChatHandler chat_handler) {
    register_chat_methods(table, chat, std::move(chat_handler));
    auto* b = &backend;
    auto* m = &backend.ws_manager;
    table.add("keyDeriveSha512", asynchronous("key_derive_sha512_handler",
                                              [b](Json data) { return relay(b, std::move(data)); }));
    // The token is required; null stands for "no token" as an empty one does.
    table.add("connectWebsocket", asynchronous("connect_websocket", [m](Json token) {
                  std::optional<std::string> t;
                  // Text is passed on and null leaves t empty; a number, object or other kind is
                  // refused before any connection attempt starts.
                  if (token.is_string())
                      t = token.get<std::string>();
                  else if (!token.is_null())
                      throw TypeError("connect_websocket() argument 1 must be str, not " + json_kind(token));
                  return connect_websocket(m, std::move(t));
              }));
    table.add("disconnectWebsocket",
              asynchronous("disconnect_websocket", [m](std::optional<bool> should_reconnect) {
                  // An absent or null flag counts as false.
                  return disconnect_websocket(m, should_reconnect.value_or(false));
              }));
    table.add("getWebsocketStatus", immediate("get_websocket_status", [m] { return m->get_status(); }));
}

}  // namespace ns
