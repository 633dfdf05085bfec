#pragma once
// One client connection of backend_server: the TLS handshake, the upgrade (or its refusal), then
// the WebSocket session until it ends.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/asio.hpp"
#include "options.hpp"

namespace backend_server {

// Serves `socket` until the connection ends, then counts it in `ended`.
ns::awaitable<void> serve(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx,
                          const Options& opt, std::atomic<long>& ended);

}  // namespace backend_server
