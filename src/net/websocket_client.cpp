#include "net/websocket_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/async_mutex.hpp"
#include "net/net_detail.hpp"

namespace ns::net {

using namespace detail;
namespace websocket = beast::websocket;

struct WebSocket::Impl {
    virtual ~Impl() = default;
    virtual awaitable<void> handshake(const WebSocketOptions& options) = 0;
    virtual awaitable<std::optional<WebSocketMessage>> read_one() = 0;
    virtual awaitable<void> write(bool binary, std::string data) = 0;
    virtual awaitable<void> close_handshake(std::uint16_t code, std::string reason) = 0;
    virtual void close_socket() = 0;
    virtual bool is_open() const = 0;

    Endpoint ep;
    AsyncMutex write_lock;  // one write-type frame (message or close) in flight
    std::optional<CloseInfo> peer_close;
};

namespace {

template <class Next>
struct WsImpl final : WebSocket::Impl {
    template <class... A>
    explicit WsImpl(A&&... a) : ws(std::forward<A>(a)...) {}

    static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

    SSL* ssl() {
        if constexpr (kTls) {
            return ws.next_layer().native_handle();
        } else {
            return nullptr;
        }
    }

    awaitable<void> handshake(const WebSocketOptions& options) override {
        co_await connect_tcp(beast::get_lowest_layer(ws), ep);
        if constexpr (kTls) co_await tls_handshake(ws.next_layer(), ep);
        ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws.read_message_max(options.max_message_size);
        ws.auto_fragment(false);
        websocket::response_type res;
        boost::system::error_code ec;
        co_await ws.async_handshake(res, ep.host_header(), ep.target, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return;
        const bool cancelled = co_await cancelled_now();
        if (cancelled) throw_cancelled();
        if (ec == websocket::error::upgrade_declined) {
            Headers fields;
            for (const auto& f : res) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
            const int status = static_cast<int>(res.result_int());
            throw NetError(ErrorKind::http_status,
                           "Server rejected WebSocket connection: HTTP " + std::to_string(status), status,
                           std::move(fields));
        }
        if (ec.category() == asio::error::get_ssl_category())
            throw NetError(ErrorKind::tls, "TLS failure with " + ep.where() + ": " + tls_failure_text(ec, ssl()));
        throw NetError(ErrorKind::other, "WebSocket handshake with " + ep.where() + " failed: " + ec.message());
    }

    awaitable<std::optional<WebSocketMessage>> read_one() override {
        buffer.clear();
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) {
            peer_close = CloseInfo{static_cast<std::uint16_t>(ws.reason().code), std::string(ws.reason().reason.c_str())};
            close_socket();
            co_return std::nullopt;
        }
        if (ec) {
            close_socket();
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            throw_io_failure(ec, ep.where(), ssl());
        }
        WebSocketMessage msg;
        msg.binary = ws.got_binary();
        msg.data = beast::buffers_to_string(buffer.data());
        co_return msg;
    }

    awaitable<void> write(bool binary, std::string data) override {
        auto guard = co_await write_lock.scoped_lock();
        ws.binary(binary);
        boost::system::error_code ec;
        co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close_socket();
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            if (ec == websocket::error::closed)
                throw NetError(ErrorKind::connection_lost, "WebSocket connection to " + ep.where() + " is closed");
            throw_io_failure(ec, ep.where(), ssl());
        }
    }

    awaitable<void> close_handshake(std::uint16_t code, std::string reason) override {
        auto guard = co_await write_lock.scoped_lock();
        if (!ws.is_open()) co_return;
        websocket::close_reason cr(code);
        cr.reason = reason;
        boost::system::error_code ec;
        co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    }

    void close_socket() override {
        auto& lowest = beast::get_lowest_layer(ws);
        if (lowest.socket().is_open()) lowest.close();
    }

    bool is_open() const override { return ws.is_open() && beast::get_lowest_layer(ws).socket().is_open(); }

    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
};

awaitable<void> run_handshake(std::shared_ptr<WebSocket::Impl> impl, WebSocketOptions options) {
    co_await impl->handshake(options);
}

awaitable<std::optional<WebSocketMessage>> run_read(std::shared_ptr<WebSocket::Impl> impl) {
    co_return co_await impl->read_one();
}

awaitable<void> run_close(std::shared_ptr<WebSocket::Impl> impl, std::uint16_t code, std::string reason) {
    co_await impl->close_handshake(code, std::move(reason));
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
    if (this != &o) {
        if (impl_) impl_->close_socket();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
WebSocket::~WebSocket() {
    if (impl_) impl_->close_socket();
}

awaitable<WebSocket> WebSocket::connect(WebSocketOptions options) {
    const auto deadline = Clock::now() + options.connect_limit;
    Endpoint ep = parse_url(options.url, "ws", "wss");
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Impl> impl;
    if (ep.secure) {
        const TlsContext ctx = options.tls ? *options.tls : TlsContext::system_default();
        impl = std::make_shared<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(ex, native_context(ctx));
    } else {
        impl = std::make_shared<WsImpl<beast::tcp_stream>>(ex);
    }
    impl->ep = ep;
    const std::string what = "WebSocket connection to " + ep.where();
    try {
        co_await before(run_handshake(impl, std::move(options)), deadline, what);
    } catch (...) {
        impl->close_socket();
        throw;
    }
    co_return WebSocket(std::move(impl));
}

awaitable<void> WebSocket::send_text(std::string text) {
    auto impl = impl_;
    co_await impl->write(false, std::move(text));
}

awaitable<void> WebSocket::send_binary(std::string data) {
    auto impl = impl_;
    co_await impl->write(true, std::move(data));
}

awaitable<std::optional<WebSocketMessage>> WebSocket::read() {
    auto impl = impl_;
    co_return co_await impl->read_one();
}

awaitable<std::optional<WebSocketMessage>> WebSocket::read(std::chrono::steady_clock::duration limit) {
    auto impl = impl_;
    try {
        co_return co_await before(run_read(impl), Clock::now() + limit, "reading from " + impl->ep.where());
    } catch (const NetError& e) {
        if (e.kind() == ErrorKind::timeout) impl->close_socket();
        throw;
    }
}

awaitable<void> WebSocket::close(std::uint16_t code, std::string reason, std::chrono::steady_clock::duration limit) {
    auto impl = impl_;
    try {
        co_await with_timeout(run_close(impl, code, std::move(reason)), limit);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            impl->close_socket();
            throw;
        }
    }
    impl->close_socket();
}

std::optional<CloseInfo> WebSocket::peer_close() const { return impl_->peer_close; }
bool WebSocket::is_open() const { return impl_ && impl_->is_open(); }

}  // namespace ns::net
