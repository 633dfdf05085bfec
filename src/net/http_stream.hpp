#pragma once
// The Beast stream behind an HTTP response stream, over TLS or plain TCP. Its operations are
// defined and instantiated in files of their own (http_exchange_{tls,tcp}.cpp, http_read.cpp), so
// they compile side by side. Includes Beast: never include this from a public header.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "net/http_client.hpp"
#include "net/net_detail.hpp"

namespace ns::net {

struct HttpResponseStream::Impl {
    virtual ~Impl() = default;
    virtual awaitable<void> exchange(boost::beast::http::request<boost::beast::http::string_body> request) = 0;
    virtual awaitable<std::string> read_piece(std::size_t max_bytes) = 0;

    Endpoint ep;
    detail::Clock::time_point deadline;
    int status = 0;
    Headers headers;
};

namespace detail {

namespace http = beast::http;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using TcpStream = beast::tcp_stream;

template <class Stream>
struct StreamImpl final : HttpResponseStream::Impl {
    template <class... A>
    explicit StreamImpl(A&&... a) : stream(std::forward<A>(a)...) {
        parser.body_limit(boost::none);
    }

    SSL* ssl() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            return nullptr;
        } else {
            return stream.native_handle();
        }
    }

    // Defined and instantiated for TlsStream and TcpStream in http_exchange_{tls,tcp}.cpp
    // and http_read.cpp.
    awaitable<void> exchange(http::request<http::string_body> request) override;
    awaitable<std::string> read_piece(std::size_t max_bytes) override;

    Stream stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

}  // namespace detail
}  // namespace ns::net
