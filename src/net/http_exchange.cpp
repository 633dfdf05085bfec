// Sending the request and reading the response head: TCP, TLS, then HTTP.
#include "net/http_stream.hpp"

namespace ns::net::detail {

awaitable<void> StreamImpl::exchange(http::request<http::string_body> request) {
    co_await connect_tcp(beast::get_lowest_layer(stream), ep);
    if (stream.tls()) co_await tls_handshake(stream.tls_stream(), ep);
    boost::system::error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancel_requested(state)) throw_cancelled();
        throw_io_failure(ec, ep.where(), ssl());
    }
    const auto& msg = parser.get();
    status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace ns::net::detail
