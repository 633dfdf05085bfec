/*
 * Takes a fresh socket through the TLS handshake and reads one HTTP request from it. The request
 * then passes a chain of checks, and the first that fails sends its status through refuse and
 * yields nothing. If all pass, the stream and the request move to the caller, which completes the
 * WebSocket handshake.
 */
#include "upgrade.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

#include "core/encoding.hpp"

namespace backend_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using ns::awaitable;

awaitable<void> refuse(ns::net::Transport& stream, int status, const std::string& why) {
    // The 11 stands for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = why + "\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    beast::error_code ec;
    // The answer is already out, so an error in the shutdown is ignored.
    teardown(beast::role_type::server, stream, ec);  // the TLS shutdown
}

}  // namespace

awaitable<std::optional<Upgrade>> read_upgrade(asio::ip::tcp::socket socket, ssl::context& ctx,
                                               const Options& opt) {
    ns::net::Transport tls(std::move(socket), ctx);
    // One deadline spans the handshake and the request, so a silent client cannot hold the
    // connection open.
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(20));
    co_await tls.accept_tls();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(tls, buf, req, asio::use_awaitable);
    // The path is tested first, so a wrong path gets 404 even when a refuse status is set.
    if (req.target() != "/ws") {
        co_await refuse(tls, 404, "not found");
    } else if (opt.refuse_status > 0) {
        co_await refuse(tls, opt.refuse_status, "refused");
    } else if (opt.token && !ns::same_secret(req[http::field::authorization], "Bearer " + *opt.token)) {
        // A missing header reads as empty text, which never equals "Bearer ...", so it ends here
        // too.
        co_await refuse(tls, 401, "unauthorized");
    } else if (!beast::websocket::is_upgrade(req)) {
        co_await refuse(tls, 426, "upgrade required");
    } else {
        co_return Upgrade{std::move(tls), std::move(req)};
    }
    co_return std::nullopt;
}

}  // namespace backend_server
