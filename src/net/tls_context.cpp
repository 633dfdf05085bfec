#include "net/tls_context.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>

#include "core/asio.hpp"
#include "net/net_error.hpp"

namespace ns::net {

namespace asio = boost::asio;

struct TlsContext::Impl {
    asio::ssl::context ctx{asio::ssl::context::tls_client};
};

namespace {

std::shared_ptr<TlsContext::Impl> make_base() {
    auto impl = std::make_shared<TlsContext::Impl>();
    auto& ctx = impl->ctx;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return impl;
}

std::string last_openssl_error() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

TlsContext TlsContext::system_default() {
    auto impl = make_base();
    boost::system::error_code ec;
    impl->ctx.set_default_verify_paths(ec);
    if (ec) throw NetError(ErrorKind::tls, "Cannot load the system trust store: " + ec.message(), ec.message());
    return TlsContext(std::move(impl));
}

TlsContext TlsContext::from_ca_file(const std::string& path, bool also_system_store) {
    auto impl = make_base();
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(impl->ctx.native_handle(), path.c_str(), nullptr) != 1) {
        // The cause is the first error OpenSSL queued, the text its last (the most specific).
        const boost::system::error_code first(static_cast<int>(ERR_peek_error()), asio::error::get_ssl_category());
        throw NetError(ErrorKind::tls, "Cannot load CA bundle " + path + ": " + last_openssl_error(), first.message());
    }
    if (also_system_store) {
        boost::system::error_code ec;
        impl->ctx.set_default_verify_paths(ec);
        if (ec) throw NetError(ErrorKind::tls, "Cannot load the system trust store: " + ec.message(), ec.message());
    }
    return TlsContext(std::move(impl));
}

void* TlsContext::native() const { return &impl_->ctx; }

}  // namespace ns::net
