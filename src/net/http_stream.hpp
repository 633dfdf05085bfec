#pragma once
// The Beast stream behind an HTTP response stream, over TLS or plain TCP (one Transport type for
// both). Its operations are defined in files of their own (http_exchange.cpp, http_read.cpp), so
// they compile side by side. Includes Beast: never include this from a public header.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "net/http_client.hpp"
#include "net/net_detail.hpp"
#include "net/transport.hpp"

namespace ns::net {

struct HttpResponseStream::Impl {
    virtual ~Impl() = default;
    virtual awaitable<void> exchange(
        boost::beast::http::request<boost::beast::http::string_body> request) = 0;
    virtual awaitable<std::string> read_piece(std::size_t max_bytes) = 0;

    Endpoint ep;
    detail::Clock::time_point deadline;
    int status = 0;
    Headers headers;
};

namespace detail {

namespace http = beast::http;

struct StreamImpl final : HttpResponseStream::Impl {
    // Plain TCP with an executor alone, TLS with a context too.
    template <class... A>
    explicit StreamImpl(A&&... a) : stream(std::forward<A>(a)...) {
        parser.body_limit(boost::none);
    }

    SSL* ssl() { return stream.ssl(); }

    // Defined in http_exchange.cpp and http_read.cpp.
    awaitable<void> exchange(http::request<http::string_body> request) override;
    awaitable<std::string> read_piece(std::size_t max_bytes) override;

    Transport stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

}  // namespace detail
}  // namespace ns::net
