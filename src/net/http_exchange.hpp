#pragma once
// Sending an HTTP request and reading the response head (TCP, TLS, then HTTP), instantiated once per
// stream type in http_exchange_tls.cpp and http_exchange_tcp.cpp.
#include "net/http_stream.hpp"

namespace ns::net::detail {

template <class Stream>
awaitable<void> StreamImpl<Stream>::exchange(http::request<http::string_body> request) {
    co_await connect_tcp(beast::get_lowest_layer(stream), ep);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) co_await tls_handshake(stream, ep);
    boost::system::error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const bool cancelled = co_await cancelled_now();
        if (cancelled) throw_cancelled();
        throw_io_failure(ec, ep.where(), ssl());
    }
    const auto& msg = parser.get();
    status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace ns::net::detail
