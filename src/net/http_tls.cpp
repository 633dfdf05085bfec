// The HTTP response stream over TLS (https://), instantiated here only.
#include "net/http_stream.hpp"

namespace ns::net::detail {

std::shared_ptr<HttpResponseStream::Impl> make_tls_http_stream(const Executor& ex, asio::ssl::context& ctx) {
    return std::make_shared<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(ex, ctx);
}

}  // namespace ns::net::detail
