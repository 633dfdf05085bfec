// Sending the request and reading the response head: TCP, TLS, then HTTP over plain TCP.
#include "net/http_exchange.hpp"

namespace ns::net::detail {

template awaitable<void> StreamImpl<TcpStream>::exchange(http::request<http::string_body>);

}  // namespace ns::net::detail
