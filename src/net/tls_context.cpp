#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#endif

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

// The system's trust roots: OpenSSL's default locations, or on Windows the user's and machine's
// ROOT store (OpenSSL there has no store of its own).
void load_system_store(asio::ssl::context& ctx) {
#if defined(_WIN32)
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        const std::string why = "cannot open the ROOT store (error " + std::to_string(GetLastError()) + ")";
        throw NetError(ErrorKind::tls, "Cannot load the system trust store: " + why, why);
    }
    X509_STORE* roots = SSL_CTX_get_cert_store(ctx.native_handle());
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        // A root OpenSSL cannot read is one root fewer, not a failure of the store.
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(roots, x);
            X509_free(x);
        }
    }
    CertCloseStore(store, 0);
    ERR_clear_error();  // duplicates already present
#else
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec)
        throw NetError(ErrorKind::tls, "Cannot load the system trust store: " + ec.message(), ec.message());
#endif
}

}  // namespace

TlsContext TlsContext::system_default() {
    auto impl = make_base();
    load_system_store(impl->ctx);
    return TlsContext(std::move(impl));
}

TlsContext TlsContext::from_ca_file(const std::string& path, bool also_system_store) {
    auto impl = make_base();
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(impl->ctx.native_handle(), path.c_str(), nullptr) != 1) {
        // The cause is the first error OpenSSL queued, the text its last (the most specific).
        const boost::system::error_code first(static_cast<int>(ERR_peek_error()),
                                              asio::error::get_ssl_category());
        throw NetError(ErrorKind::tls, "Cannot load CA bundle " + path + ": " + last_openssl_error(),
                       first.message());
    }
    if (also_system_store) load_system_store(impl->ctx);
    return TlsContext(std::move(impl));
}

void* TlsContext::native() const { return &impl_->ctx; }

}  // namespace ns::net
