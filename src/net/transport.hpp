#pragma once
// A TCP connection with or without TLS over it, as one stream type: the WebSocket and HTTP code is
// instantiated once over it instead of once per stream type (each instantiation cost 15-40 s of
// compile time). Reads, writes and the closing teardown reach the TCP or TLS stream through
// type-erased handlers, so those streams' operations are compiled once too, in transport.cpp.
// backend_server serves its connections over it too. Includes Beast: never include this from a
// public header.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/role.hpp>
#include <array>
#include <optional>

#include "net/net_detail.hpp"

namespace ns::net {

namespace detail {

// Up to kMax non-empty buffers of a sequence. A read or write may move fewer bytes than asked, so
// the pieces past kMax simply wait for the next call.
template <class Buffer>
struct Pieces {
    static constexpr std::size_t kMax = 16;
    using value_type = Buffer;
    using const_iterator = const Buffer*;

    template <class Sequence>
    explicit Pieces(const Sequence& seq) {
        const auto end = asio::buffer_sequence_end(seq);
        for (auto it = asio::buffer_sequence_begin(seq); it != end && n < kMax; ++it) {
            const Buffer b(*it);
            if (b.size() != 0) items[n++] = b;
        }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + n; }

    std::array<Buffer, kMax> items{};
    std::size_t n = 0;
};

}  // namespace detail

class Transport {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

    // Plain TCP.
    explicit Transport(const executor_type& ex);
    // TLS over TCP.
    Transport(const executor_type& ex, asio::ssl::context& ctx);
    // TLS over a connection accepted by a server; accept_tls() makes the handshake.
    Transport(asio::ip::tcp::socket socket, asio::ssl::context& ctx);

    // The server's end of the TLS handshake.
    awaitable<void> accept_tls();

    executor_type get_executor() noexcept { return next_layer().get_executor(); }
    // The TCP stream under everything (where Beast's get_lowest_layer ends).
    boost::beast::tcp_stream& next_layer() noexcept { return tls_ ? tls_->next_layer() : *tcp_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return tls_ ? tls_->next_layer() : *tcp_; }

    bool tls() const noexcept { return tls_.has_value(); }
    // Only when tls().
    boost::beast::ssl_stream<boost::beast::tcp_stream>& tls_stream() noexcept { return *tls_; }
    // Null without TLS.
    SSL* ssl() noexcept { return tls_ ? tls_->native_handle() : nullptr; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                start_read(detail::Pieces<asio::mutable_buffer>(b), IoHandler(std::move(handler)));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                start_write(detail::Pieces<asio::const_buffer>(b), IoHandler(std::move(handler)));
            },
            token, buffers);
    }

    // The end of a WebSocket connection, as for the stream underneath (TLS: its shutdown).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Transport& t, Handler&& handler) {
        t.start_teardown(role, DoneHandler(std::forward<Handler>(handler)));
    }
    friend void teardown(boost::beast::role_type role, Transport& t, boost::system::error_code& ec);

private:
    void start_read(const detail::Pieces<asio::mutable_buffer>& buffers, IoHandler handler);
    void start_write(const detail::Pieces<asio::const_buffer>& buffers, IoHandler handler);
    void start_teardown(boost::beast::role_type role, DoneHandler handler);

    std::optional<boost::beast::tcp_stream> tcp_;  // exactly one of the two
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace ns::net
