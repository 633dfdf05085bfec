#pragma once
// Where a URL points: the one URL parser of every outside connection.
#include <string>

namespace ns::net {

struct Endpoint {
    bool secure = false;
    std::string host;    // without brackets for IPv6
    std::string port;    // decimal
    std::string target;  // path and query, at least "/"
    std::string host_header() const;  // host[:port] as the Host field wants it
    std::string where() const { return host_header(); }
};

// Throws NetError (kind other) for anything but `plain_scheme` / `secure_scheme` URLs with a host.
Endpoint parse_url(const std::string& url, const char* plain_scheme, const char* secure_scheme);

}  // namespace ns::net
