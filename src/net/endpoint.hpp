#pragma once
// Where a URL points: the one URL parser of every outside connection.
#include <string>
#include <string_view>

namespace ns::net {

struct Endpoint {
    bool secure = false;
    std::string host;                 // without brackets for IPv6
    std::string port;                 // decimal
    std::string target;               // path and query, at least "/"
    std::string host_header() const;  // host[:port] as the Host field wants it
    std::string where() const { return host_header(); }
};

// The URL as it may be shown: a user name and password in it ("http://user:pass@host/") become
// "****" ("http://****@host/"). Works on any text, also one that is no valid URL.
std::string redact_url(std::string_view url);

// Whether the URL names this machine (localhost, 127.0.0.0/8, ::1): plain http to it never
// crosses a network.
bool is_loopback_url(const std::string& url);

// Throws NetError (kind other) for anything but `plain_scheme` / `secure_scheme` URLs with a host.
Endpoint parse_url(const std::string& url, const char* plain_scheme, const char* secure_scheme);

}  // namespace ns::net
