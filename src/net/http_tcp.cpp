// The HTTP response stream over plain TCP (http://), instantiated here only.
#include "net/http_stream.hpp"

namespace ns::net::detail {

std::shared_ptr<HttpResponseStream::Impl> make_tcp_http_stream(const Executor& ex) {
    return std::make_shared<StreamImpl<beast::tcp_stream>>(ex);
}

}  // namespace ns::net::detail
