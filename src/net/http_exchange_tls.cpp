// Sending the request and reading the response head: TCP, TLS, then HTTP over TLS.
#include "net/http_exchange.hpp"

namespace ns::net::detail {

template awaitable<void> StreamImpl<TlsStream>::exchange(http::request<http::string_body>);

}  // namespace ns::net::detail
