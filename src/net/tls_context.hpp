#pragma once
// TLS client contexts. Every context verifies the peer's chain and, per connection, its host name
// (or IP address); verification is never turned off. Contexts are cheap handles to a shared,
// immutable OpenSSL context: copy them freely, use them from the event-loop thread.
#include <memory>
#include <string>

namespace ns::net {

class TlsContext {
public:
    // Trusts OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured.
    static TlsContext system_default();
    // Trusts the CA certificates of a PEM bundle file, and OpenSSL's default paths as well when
    // also_system_store is set. Throws NetError (kind tls) when the bundle cannot be loaded.
    static TlsContext from_ca_file(const std::string& path, bool also_system_store = false);

    // The underlying asio::ssl::context (for the .cpp files of net/ only).
    void* native() const;

    struct Impl;

private:
    explicit TlsContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace ns::net
