#include "net/net_detail.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace ns::net {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

namespace detail {

asio::ssl::context& native_context(const TlsContext& ctx) {
    return *static_cast<asio::ssl::context*>(ctx.native());
}

awaitable<void> connect_tcp(beast::tcp_stream& stream, const Endpoint& ep) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::resolver::results_type results;
    try {
        results = co_await resolver.async_resolve(ep.host, ep.port, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw NetError(ErrorKind::other, "Cannot resolve " + ep.host + ": " + e.code().message(),
                       e.code().message(), true);
    }
    try {
        co_await stream.async_connect(results, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw NetError(ErrorKind::other, "Cannot connect to " + ep.where() + ": " + e.code().message(),
                       e.code().message(), true);
    }
    stream.socket().set_option(tcp::no_delay(true));
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        // The error code says only that verification failed; this adds why, such as an expired
        // certificate.
        if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return text;
}

std::string tls_cause(const boost::system::error_code& ec, SSL* ssl) {
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    return ec.message();
}

awaitable<void> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Endpoint& ep) {
    SSL* ssl = stream.native_handle();
    boost::system::error_code ec;
    (void)asio::ip::make_address(ep.host, ec);
    if (ec) {
        // Host names go out as SNI and are checked against the certificate's names.
        if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1 || SSL_set1_host(ssl, ep.host.c_str()) != 1)
            throw NetError(ErrorKind::tls, "Cannot set the TLS host name " + ep.host);
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
        throw NetError(ErrorKind::tls, "Cannot set the TLS peer address " + ep.host);
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw NetError(ErrorKind::tls,
                       "TLS handshake with " + ep.where() + " failed: " + tls_failure_text(e.code(), ssl),
                       tls_cause(e.code(), ssl));
    }
}

void throw_io_failure(const boost::system::error_code& ec, const std::string& where, SSL* ssl) {
    if (ec == asio::error::operation_aborted)
        throw NetError(ErrorKind::connection_lost, "Connection to " + where + " closed", ec.message());
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream ||
        ec == beast::http::error::partial_message || ec == asio::error::connection_aborted)
        throw NetError(ErrorKind::connection_lost, "Connection to " + where + " lost: " + ec.message(),
                       ec.message());
    if (ec.category() == asio::error::get_ssl_category())
        throw NetError(ErrorKind::tls, "TLS failure with " + where + ": " + tls_failure_text(ec, ssl),
                       ec.message());
    throw NetError(ErrorKind::other, "Connection to " + where + " failed: " + ec.message(), ec.message());
}

}  // namespace detail
}  // namespace ns::net
