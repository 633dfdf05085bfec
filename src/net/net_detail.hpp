#pragma once
// Shared pieces of the .cpp files of net/: TCP connect, the TLS handshake, deadlines.
// Includes Beast: never include this from a public header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <string>

#include "core/task.hpp"
#include "net/endpoint.hpp"
#include "net/net_error.hpp"
#include "net/tls_context.hpp"

namespace ns::net::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The context's asio::ssl::context.
asio::ssl::context& native_context(const TlsContext& ctx);

// Resolves and connects; failures become NetError with `where` in the text.
awaitable<void> connect_tcp(beast::tcp_stream& stream, const Endpoint& ep);

// SNI, host name or IP verification, ALPN http/1.1, then the client handshake.
awaitable<void> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Endpoint& ep);

// The text of a TLS failure, with the certificate verification result when that was the cause.
std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl);
// The same as a cause (NetError::cause()): "certificate verify failed: {why}" when that was it.
std::string tls_cause(const boost::system::error_code& ec, SSL* ssl);

// Runs `body` until `deadline`; time-outs become NetError kind timeout with `what` in the text.
template <class T>
awaitable<T> before(awaitable<T> body, Clock::time_point deadline, std::string what) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw NetError(ErrorKind::timeout, "Timed out: " + what);
    try {
        co_return co_await with_timeout(std::move(body), left);
    } catch (const TimeoutError&) {
        throw NetError(ErrorKind::timeout, "Timed out: " + what);
    }
}

// A failed read or write of a task that was not cancelled: a drop, a TLS fault or another fault.
[[noreturn]] void throw_io_failure(const boost::system::error_code& ec, const std::string& where,
                                   SSL* ssl = nullptr);

}  // namespace ns::net::detail
