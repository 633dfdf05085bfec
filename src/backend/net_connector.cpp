#include "backend/net_connector.hpp"

#include <cerrno>
#include <fstream>

#include "net/endpoint.hpp"
#include "net/websocket_client.hpp"

namespace ns {

namespace {

// A message larger than this ends the connection as a protocol failure.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// The session's wording of a failed read or send: the net layer's cause, without where.
BackendConnectionClosed closed_by(const net::NetError& e) { return BackendConnectionClosed(e.cause()); }

class NetConnection final : public BackendConnection {
public:
    NetConnection(net::WebSocket ws, std::chrono::steady_clock::duration close_limit)
        : ws_(std::move(ws)), close_limit_(close_limit) {}

    awaitable<void> send_text(std::string text) override {
        // The stream is asked as well, since it may have ended before a call here recorded that in
        // closed_.
        if (closed_ || !ws_.is_open()) throw BackendConnectionClosed("WebSocket connection is closed");
        try {
            co_await ws_.send_text(std::move(text));
        } catch (const net::NetError& e) {
            // Makes later sends fail at once and lets close skip the handshake on a broken stream.
            closed_ = true;
            throw closed_by(e);
        }
    }

    awaitable<std::optional<BackendFrame>> read() override {
        std::optional<net::WebSocketMessage> message;
        try {
            message = co_await ws_.read();
        } catch (const net::NetError& e) {
            closed_ = true;
            // Our own closing handshake may end a pending read this way: still a clean close.
            if (closing_) co_return std::nullopt;
            throw closed_by(e);
        }
        if (message) co_return BackendFrame{std::move(message->data), message->binary};
        closed_ = true;
        const auto peer = ws_.peer_close();
        const int code = peer ? peer->code : 0;
        if (closing_ || code == 1000 || code == 1001) co_return std::nullopt;
        const std::string reason = peer ? peer->reason : std::string();
        throw BackendConnectionClosed("received " + std::to_string(code) +
                                      (reason.empty() ? "" : " (" + reason + ")"));
    }

    awaitable<void> close() override {
        if (closed_) co_return;
        // Set before the wait, so a read that ends during the handshake returns empty and a second
        // close returns at once.
        closed_ = closing_ = true;
        // The reader's pending read takes the peer's answer; the limit bounds the wait for it.
        co_await ws_.close(1000, {}, close_limit_);
    }

private:
    net::WebSocket ws_;
    std::chrono::steady_clock::duration close_limit_;
    bool closed_ = false;
    bool closing_ = false;
};

using TlsHandle = std::shared_ptr<const net::TlsContext>;

class NetConnector final : public BackendConnector {
public:
    explicit NetConnector(std::chrono::steady_clock::duration limit) : limit_(limit) {}

    Context bundle_context(const std::string& ca_file) override {
        // Tested before loading, so a file that cannot be opened gives a plain Error and not
        // BackendTlsError.
        if (!std::ifstream(ca_file)) throw Error(errno_text(ENOENT) + ": '" + ca_file + "'");
        try {
            return std::make_shared<const net::TlsContext>(net::TlsContext::from_ca_file(ca_file));
        } catch (const net::NetError& e) {
            throw BackendTlsError(e.cause());
        }
    }

    Context system_context() override {
        try {
            return std::make_shared<const net::TlsContext>(net::TlsContext::system_default());
        } catch (const net::NetError& e) {
            throw BackendTlsError(e.cause());
        }
    }

    awaitable<std::shared_ptr<BackendConnection>> connect(std::string url, Headers headers,
                                                          Context tls) override {
        net::Endpoint ep;
        try {
            ep = net::parse_url(url, "wss", "wss");
        } catch (const net::NetError&) {
            throw Error("invalid URI: " + net::redact_url(url));
        }
        net::WebSocketOptions options;
        options.url = std::move(url);
        options.headers = std::move(headers);
        options.connect_limit = limit_;
        options.tls = *std::static_pointer_cast<const net::TlsContext>(tls);
        options.max_message_size = kMaxMessage;
        try {
            auto ws = co_await net::WebSocket::connect(std::move(options));
            co_return std::make_shared<NetConnection>(std::move(ws), limit_);
        } catch (const net::NetError& e) {
            switch (e.kind()) {
                case net::ErrorKind::timeout:
                    throw Error("timed out during opening handshake");
                case net::ErrorKind::http_status:
                    throw BackendRefused(e.status(), "server rejected WebSocket connection: HTTP " +
                                                         std::to_string(e.status()));
                case net::ErrorKind::tls:
                    throw BackendTlsError(e.cause());
                default:
                    if (e.unreachable())
                        throw Error("Connect call failed (" + ep.host + ", " + ep.port + "): " + e.cause());
                    throw Error(e.cause());
            }
        }
    }

private:
    std::chrono::steady_clock::duration limit_;
};

}  // namespace

std::shared_ptr<BackendConnector> make_net_connector(std::chrono::steady_clock::duration open_limit) {
    return std::make_shared<NetConnector>(open_limit);
}

}  // namespace ns
