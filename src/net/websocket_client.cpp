/*
 * Carries out a handle's calls on a shared Impl. connect() builds a plain or TLS stream to suit
 * the URL's scheme and returns a handle only once the whole handshake has succeeded in time.
 * Sending, reading and closing copy the shared_ptr first, so the Impl outlives a handle destroyed
 * while they wait; closing the socket is what makes them end.
 */
#include "net/websocket_client.hpp"

#include "net/websocket_stream.hpp"

namespace ns::net {

using namespace detail;

namespace {

// Takes options by value: the handshake holds them by reference, so they must live in this
// coroutine's frame.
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
    // One deadline spans all the steps: with the default 20 s, if TCP and TLS take 15 s, the
    // upgrade has 5 s left.
    const auto deadline = Clock::now() + options.connect_limit;
    Endpoint ep = parse_url(options.url, "ws", "wss");
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Impl> impl;
    if (ep.secure) {
        const TlsContext ctx = options.tls ? *options.tls : TlsContext::system_default();
        impl = std::make_shared<WsImpl>(ex, native_context(ctx));
    } else {
        impl = std::make_shared<WsImpl>(ex);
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
    // The body starts only when awaited, so the handle must still exist then.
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
        // The abandoned read may have taken part of a message, so reading cannot go on from there.
        // read_one() closes the socket itself for the errors it meets.
        if (e.kind() == ErrorKind::timeout) impl->close_socket();
        throw;
    }
}

awaitable<void> WebSocket::close(std::uint16_t code, std::string reason,
                                 std::chrono::steady_clock::duration limit) {
    auto impl = impl_;
    try {
        co_await with_timeout(run_close(impl, code, std::move(reason)), limit);
    } catch (...) {
        // A timeout or a failed closing handshake ends here silently; only cancellation reaches
        // the caller.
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
