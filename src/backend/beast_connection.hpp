#pragma once
// The back-end connection over Beast's WebSocket on TLS, opened by the connector
// (beast_connector.cpp). Its operations live in beast_connection.cpp, apart from the connector's
// handshakes, so that the two compile side by side. Includes Beast: backend/ internal only.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "backend/backend_connection.hpp"
#include "core/async_mutex.hpp"

namespace ns::backend_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Whether the calling coroutine has been cancelled (an aborted operation may also mean a closed
// socket, so the error code alone does not tell).
awaitable<bool> cancelled_now();

class BeastConnection final : public BackendConnection {
public:
    BeastConnection(std::shared_ptr<ssl::context> ctx, WsStream ws) : ctx_(std::move(ctx)), ws_(std::move(ws)) {}

    ~BeastConnection() override;

    awaitable<void> send_text(std::string text) override;
    awaitable<std::optional<BackendFrame>> read() override;
    awaitable<void> close() override;

private:
    std::shared_ptr<ssl::context> ctx_;
    WsStream ws_;
    AsyncMutex write_lock_;
    bool closed_ = false;
    bool closing_ = false;
};

}  // namespace ns::backend_detail
