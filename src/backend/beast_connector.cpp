/*
 * Opens a verified WebSocket over TLS in a fixed order: parse the URL, resolve, connect, TLS
 * handshake, WebSocket upgrade. The network steps share one error code, and a failure is thrown as
 * the exception type that fits its stage. The two context methods differ only in where the trusted
 * roots come from; connect receives such a context as an opaque handle, and the finished
 * connection keeps it alive.
 */
#include "backend/beast_connector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/url/parse.hpp>
#include <fstream>

#include "backend/beast_connection.hpp"

namespace ns {

namespace {

using namespace backend_detail;
using tcp = asio::ip::tcp;

// TLS failures come under two categories: OpenSSL's own errors and the stream's errors, such as a
// truncated stream.
bool is_tls(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// The failure as a reader wants it; a verification failure says why the certificate was refused.
std::string tls_text(const boost::system::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        // OpenSSL keeps the verification result in the session, so a refused certificate gets its
        // specific cause instead of the general handshake message.
        const long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    return text;
}

class BeastConnector final : public BackendConnector {
public:
    explicit BeastConnector(std::chrono::steady_clock::duration limit) : limit_(limit) {}

    Context bundle_context(const std::string& ca_file) override {
        // Tested first so that a file that cannot be opened gives a plain Error, while one whose
        // content does not load gives BackendTlsError.
        if (!std::ifstream(ca_file)) throw Error("[Errno 2] No such file or directory: '" + ca_file + "'");
        auto ctx = base();
        boost::system::error_code ec;
        ctx->load_verify_file(ca_file, ec);
        if (ec) throw BackendTlsError(ec.message());
        return ctx;
    }

    Context system_context() override {
        auto ctx = base();
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) throw BackendTlsError(ec.message());
        return ctx;
    }

    awaitable<std::shared_ptr<BackendConnection>> connect(std::string url, Headers headers, Context tls) override {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed || (parsed->scheme() != "wss")) throw Error("invalid URI: " + url);
        const std::string host = parsed->host_address();
        const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
        const std::string target = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());
        // The Host header repeats the port only when the URL names one: host h with port 8443
        // gives h:8443, and h alone gives h, with 443 used for the connection.
        const std::string host_header = parsed->has_port() ? std::string(parsed->encoded_host_and_port()) : host;
        // The static cast is unchecked, so the handle must come from this connector's own context
        // methods. Constness is dropped because the stream is built from a mutable context.
        auto ctx = std::const_pointer_cast<ssl::context>(std::static_pointer_cast<const ssl::context>(tls));

        auto ex = co_await asio::this_coro::executor;
        WsStream ws(ex, *ctx);
        auto& tcp_layer = beast::get_lowest_layer(ws);
        // This one deadline runs on through the TCP connect and the TLS handshake.
        tcp_layer.expires_after(limit_);
        boost::system::error_code ec;
        tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
        // Skipped after a failed look-up, so ec still holds the first failure and one check serves
        // both steps.
        if (!ec) co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_await fail(ec, "Connect call failed (" + host + ", " + port + "): ");

        SSL* native = ws.next_layer().native_handle();
        boost::system::error_code addr_ec;
        asio::ip::make_address(host, addr_ec);
        // SNI carries names only, so a host that parses as an IP address goes without it. It must
        // be set before the handshake sends its first message.
        if (addr_ec && !SSL_set_tlsext_host_name(native, host.c_str())) throw BackendTlsError("cannot set SNI");
        // verify_peer checks the chain; this callback adds the match between the certificate and
        // the host.
        ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        // Handled here and not in fail, because the native session can explain a refused
        // certificate.
        if (ec) {
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            if (ec == beast::error::timeout) throw Error("timed out during opening handshake");
            throw BackendTlsError(tls_text(ec, native));
        }

        // The WebSocket stream brings its own timeouts. Left running, the TCP deadline would later
        // cut an established connection.
        tcp_layer.expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = limit_;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        // The decorator runs when the upgrade request is built; it owns a copy of the headers, and
        // set replaces a field of the same name.
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type res;
        co_await ws.async_handshake(res, host_header, target, asio::redirect_error(asio::use_awaitable, ec));
        // A declined upgrade leaves the server's answer in res, so its HTTP status can be passed
        // on.
        if (ec == websocket::error::upgrade_declined) {
            const int status = static_cast<int>(res.result_int());
            throw BackendRefused(status, "server rejected WebSocket connection: HTTP " + std::to_string(status));
        }
        if (ec) co_await fail(ec, "");
        co_return std::make_shared<BeastConnection>(ctx, std::move(ws));
    }

private:
    static std::shared_ptr<ssl::context> base() {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    }

    // Ends in a throw on every path, so callers need no return after it. Cancellation is tested
    // first because it also shows up as an ordinary error code.
    static awaitable<void> fail(const boost::system::error_code& ec, const std::string& prefix) {
        const bool cancelled = co_await cancelled_now();
        if (cancelled) throw_cancelled();
        if (ec == beast::error::timeout) throw Error("timed out during opening handshake");
        if (is_tls(ec)) throw BackendTlsError(ec.message());
        throw Error(prefix + ec.message());
    }

    std::chrono::steady_clock::duration limit_;
};

}  // namespace

std::shared_ptr<BackendConnector> make_beast_connector(std::chrono::steady_clock::duration open_limit) {
    return std::make_shared<BeastConnector>(open_limit);
}

}  // namespace ns
