#pragma once
// The start of a backend_server connection: the TLS handshake and the HTTP upgrade request, which
// is refused here when the options or the request say so.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "core/asio.hpp"
#include "net/transport.hpp"
#include "options.hpp"

namespace backend_server {

struct Upgrade {
    ns::net::Transport tls;
    boost::beast::http::request<boost::beast::http::string_body> request;
};

// The accepted upgrade request and its stream; nothing when it was refused (the refusal has been
// sent). Throws for a failed handshake or read.
ns::awaitable<std::optional<Upgrade>> read_upgrade(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ssl::context& ctx, const Options& opt);

}  // namespace backend_server
