#pragma once
// The Beast stream behind an HTTP response stream, over TLS or plain TCP. Each of the two is
// instantiated in a file of its own (http_tls.cpp, http_tcp.cpp), so they compile side by side.
// Includes Beast: never include this from a public header.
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

    detail::Endpoint ep;
    detail::Clock::time_point deadline;
    int status = 0;
    Headers headers;
};

namespace detail {

namespace http = beast::http;

std::shared_ptr<HttpResponseStream::Impl> make_tls_http_stream(const Executor& ex, asio::ssl::context& ctx);
std::shared_ptr<HttpResponseStream::Impl> make_tcp_http_stream(const Executor& ex);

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

    awaitable<void> exchange(http::request<http::string_body> request) override {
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

    awaitable<std::string> read_piece(std::size_t max_bytes) override {
        std::string out(max_bytes, '\0');
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = out.data();
            body.size = out.size();
            boost::system::error_code ec;
            co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                const bool cancelled = co_await cancelled_now();
                if (cancelled) throw_cancelled();
                throw_io_failure(ec, ep.where(), ssl());
            }
            const std::size_t got = out.size() - parser.get().body().size;
            if (got > 0) {
                out.resize(got);
                co_return out;
            }
        }
        co_return std::string();
    }

    Stream stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

}  // namespace detail
}  // namespace ns::net
